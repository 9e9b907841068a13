/*
 * Replaces every global operator new and delete with versions built on malloc, aligned_alloc and
 * free. Each new counts itself in a per-thread tally and in a process-wide atomic total.
 * AllocationScope records the calling thread's tally when it is constructed, and count() subtracts
 * that snapshot. A scope therefore sees only allocations made on the thread that created it. Every
 * delete form calls free, since both malloc and aligned_alloc memory are released that way.
 */
#include "common/allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, so reading them inside operator new never allocates itself.
thread_local std::size_t ALLOCATIONS = 0;
// Bumped with relaxed ordering because it serves only as a total and orders no other data.
std::atomic<std::uint64_t> PROCESS_ALLOCATIONS{0};

// Runs before the allocation is attempted, so an allocation that fails and throws is still
// counted.
void count_one() noexcept {
  ++ALLOCATIONS;
  PROCESS_ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
}

void* counted_allocate(std::size_t size) {
  count_one();
  // Asks malloc for at least one byte, so that a null return always means failure and becomes
  // bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* counted_allocate_aligned(std::size_t size, std::align_val_t align) {
  count_one();
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  // For example, size 10 at alignment 64 rounds to 64. A size of 0 also rounds to 0, so one
  // alignment unit is requested instead.
  if (void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form of the global operators, so that whatever allocates is counted and every delete
// matches its new.
void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_allocate_aligned(size, align); }
// The nothrow forms share the counting path and turn its bad_alloc into nullptr.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return counted_allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return operator new(size, align, tag);
}
// aligned_alloc memory is also released by free, so the aligned and sized deletes need no path of
// their own.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace arvex::test {

// The snapshot is taken from the constructing thread's tally.
AllocationScope::AllocationScope() noexcept : start_(ALLOCATIONS) {}
AllocationScope::~AllocationScope() = default;
std::size_t AllocationScope::count() const noexcept { return ALLOCATIONS - start_; }

std::uint64_t process_allocations() noexcept { return PROCESS_ALLOCATIONS.load(std::memory_order_relaxed); }

}  // namespace arvex::test
