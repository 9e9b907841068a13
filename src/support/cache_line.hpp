#pragma once
// The cache-line size every layout decision of the tree assumes, and an atomic padded to fill
// one line. x86-64 and 64-bit Arm both move 64-byte lines; the size is fixed rather than taken
// from the compiler (std::hardware_destructive_interference_size), so that the layout does not
// change with compiler flags.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace arvex {

inline constexpr std::size_t kCacheLine = 64;

// One atomic alone on a cache line: a counter that other threads hammer never shares its line
// with a neighbour that someone else reads.
template <class T>
struct alignas(kCacheLine) PaddedAtomic : std::atomic<T> {
  using std::atomic<T>::atomic;
  using std::atomic<T>::operator=;
};
static_assert(sizeof(PaddedAtomic<std::uint64_t>) == kCacheLine && sizeof(PaddedAtomic<bool>) == kCacheLine,
              "a padded atomic fills exactly one cache line");

}  // namespace arvex
