// CacheAlignedArray: storage on whole cache lines of its own, elements value-initialised, and
// ownership that moves without copying.
#include "support/cache_aligned_array.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace arvex {
namespace {

TEST(CacheAlignedArray, StartsOnACacheLineWithEveryElementZero) {
  // Both small and large sizes are tried, including three consecutive ones, in case alignment
  // depends on the element count.
  for (const std::size_t size : {1u, 7u, 8u, 9u, 100u}) {
    const CacheAlignedArray<std::atomic<std::uint64_t>> array(size);
    ASSERT_EQ(array.size(), size);
    // The first element's address is a multiple of kCacheLine.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&array[0]) % kCacheLine, 0u) << size;
    // Value-initialised atomics load 0 without any explicit store.
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(array[i].load(), 0u) << size << " at " << i;
  }
}

TEST(CacheAlignedArray, PaddedElementsEachFillALine) {
  const CacheAlignedArray<PaddedAtomic<std::size_t>> array(3);
  // Each PaddedAtomic occupies one whole line, so neighbouring elements are exactly kCacheLine
  // bytes apart.
  EXPECT_EQ(reinterpret_cast<const char*>(&array[1]) - reinterpret_cast<const char*>(&array[0]),
            static_cast<std::ptrdiff_t>(kCacheLine));
}

TEST(CacheAlignedArray, MovingHandsOverTheStorage) {
  CacheAlignedArray<std::atomic<std::uint32_t>> source(4);
  source[2].store(5);
  const std::atomic<std::uint32_t>* storage = &source[0];
  CacheAlignedArray<std::atomic<std::uint32_t>> target(std::move(source));
  // The same address shows the buffer was handed over, not copied.
  EXPECT_EQ(&target[0], storage);
  EXPECT_EQ(target[2].load(), 5u);
  EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  CacheAlignedArray<std::atomic<std::uint32_t>> assigned(1);
  assigned = std::move(target);
  // Move assignment takes over the same buffer and its size of 4, in place of the target's one
  // element.
  EXPECT_EQ(&assigned[0], storage);
  EXPECT_EQ(assigned.size(), 4u);
}

TEST(CacheAlignedArray, AnEmptyArrayHoldsNothing) {
  const CacheAlignedArray<std::atomic<std::uint64_t>> empty(0);
  EXPECT_EQ(empty.size(), 0u);
  // A size of 0 gives an empty span.
  EXPECT_TRUE(empty.span().empty());
}

}  // namespace
}  // namespace arvex
