#pragma once
// Counts calls to the global operator new, so that tests can prove that a hot path does not
// allocate: AllocationScope those of the current thread while it lives, process_allocations()
// those of every thread. The replacement operators live in allocation_counter.cpp (the
// arvex_test_allocation_counter library) and forward to malloc and free; only the test
// executables that link that library count.

#include <cstddef>
#include <cstdint>

namespace arvex::test {

class AllocationScope {
 public:
  AllocationScope() noexcept;
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

  // Allocations by this thread since the scope began.
  std::size_t count() const noexcept;

 private:
  std::size_t start_;
};

// Allocations by all threads since the program started. Relaxed: a count, read between runs.
std::uint64_t process_allocations() noexcept;

}  // namespace arvex::test
