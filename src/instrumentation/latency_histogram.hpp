#pragma once
// LatencyHistogram: a tally of durations in constant memory that several threads may add to
// at once, for percentiles of runs of any length. Log-linear buckets (128 per power of two
// above 256 ns, one per nanosecond below): a percentile is reported as the highest value of its
// bucket, at most 0.8 % above the true one, and never above the exact maximum. No C or C++
// high-dynamic-range histogram is packaged for Debian, hence this one.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace arvex {

class LatencyHistogram {
 public:
  // Durations up to 2^40 ns (about 18 minutes) have buckets; longer ones share the last, and
  // the maximum stays exact. A negative duration counts as zero.
  void add(std::chrono::nanoseconds value) noexcept;

  // Readers see every add that happened before (a join, a release store they acquired).
  std::uint64_t count() const noexcept;
  std::chrono::nanoseconds min() const noexcept;  // zero without values
  std::chrono::nanoseconds max() const noexcept;  // zero without values
  // Nearest rank round((n - 1) · q) + 1 of the n values, q in [0, 1]; zero without values.
  std::chrono::nanoseconds quantile(double q) const noexcept;

  static constexpr unsigned kPrecisionBits = 8;
  static constexpr unsigned kRangeBits = 40;
  static constexpr std::size_t kBuckets =
      (std::size_t{1} << kPrecisionBits) + (kRangeBits - kPrecisionBits) * (std::size_t{1} << (kPrecisionBits - 1));

  // Exposed for the tests: the bucket of a value and the highest value a bucket holds.
  static std::size_t bucket_of(std::uint64_t value) noexcept;
  static std::uint64_t highest_in(std::size_t bucket) noexcept;

 private:
  // Relaxed throughout: the counts publish nothing, and readers come after the writers joined.
  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
  std::atomic<std::uint64_t> min_{UINT64_MAX};
  std::atomic<std::uint64_t> max_{0};
};

}  // namespace arvex
