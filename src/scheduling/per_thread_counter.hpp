#pragma once
// PerThreadCounter: a count that many threads add to and few read, such as a scheduler's jobs
// spawned and completed. Each thread the owner knows (its workers) adds to a counter on a
// cache line of its own with a plain load and store, so counting costs no read-modify-write
// and moves no line between cores; any other thread adds to one shared counter with a
// fetch_add. total() sums them.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/cache_aligned_array.hpp"
#include "support/cache_line.hpp"

namespace arvex {

class PerThreadCounter {
 public:
  explicit PerThreadCounter(std::size_t owned_threads) : counts_(owned_threads + 1) {}

  // Adds one for owned thread `index`, which must be the calling thread: only it writes that
  // counter. Release: a reader whose acquire load sees the new count sees what the thread did
  // before adding.
  void add_owned(std::size_t index) noexcept {
    std::atomic<std::uint64_t>& count = counts_[index];
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // Adds one from any thread; acq_rel like the owned adds.
  void add_shared() noexcept { counts_[counts_.size() - 1].fetch_add(1, std::memory_order_acq_rel); }

  // Acquire loads, one counter after the other: a concurrent reader may see counts from
  // slightly different moments, never one that was not reached.
  std::uint64_t total() const noexcept {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) sum += counts_[i].load(std::memory_order_acquire);
    return sum;
  }

 private:
  CacheAlignedArray<PaddedAtomic<std::uint64_t>> counts_;
};

}  // namespace arvex
