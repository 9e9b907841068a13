/*
 * Maps each duration to one of kBuckets log-linear buckets held in relaxed atomic counters, keeps
 * the exact min and max with compare-exchange loops, and answers quantiles by walking the
 * cumulative counts to the requested rank. bucket_of and highest_in describe the same layout from
 * opposite sides.
 */
#include "instrumentation/latency_histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace arvex {

namespace {

constexpr unsigned kBits = LatencyHistogram::kPrecisionBits;
constexpr std::uint64_t kExact = std::uint64_t{1} << kBits;         // values below are their own bucket
constexpr std::uint64_t kHalf = std::uint64_t{1} << (kBits - 1);    // buckets per power of two above
constexpr std::uint64_t kLargest = (std::uint64_t{1} << LatencyHistogram::kRangeBits) - 1;

}  // namespace

std::size_t LatencyHistogram::bucket_of(std::uint64_t value) noexcept {
  // Values past 2^40 - 1 land in the last bucket, index kBuckets - 1.
  value = std::min(value, kLargest);
  if (value < kExact) return static_cast<std::size_t>(value);
  // Kept to its top kBits bits, the first of which is 1: top in [kHalf, kExact).
  const unsigned shift = static_cast<unsigned>(std::bit_width(value)) - kBits;
  const std::uint64_t top = value >> shift;
  // From 256 on, each shift owns kHalf buckets; example 1000: bit_width 10, shift 2, top 250,
  // bucket 256 + 128 + 122 = 506.
  return static_cast<std::size_t>(kExact + (shift - 1) * kHalf + (top - kHalf));
}

std::uint64_t LatencyHistogram::highest_in(std::size_t bucket) noexcept {
  if (bucket < kExact) return bucket;
  const std::uint64_t above = bucket - kExact;
  const unsigned shift = static_cast<unsigned>(above / kHalf) + 1;
  const std::uint64_t top = kHalf + above % kHalf;
  // Inverts bucket_of: bucket 506 gives shift 2 and top 250, so its highest value is 251 * 4 - 1 =
  // 1003, and it holds 1000 to 1003.
  return ((top + 1) << shift) - 1;
}

void LatencyHistogram::add(std::chrono::nanoseconds value) noexcept {
  const std::uint64_t ns = value.count() > 0 ? static_cast<std::uint64_t>(value.count()) : 0;
  counts_[bucket_of(ns)].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t seen = min_.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads seen, so the loop retries only while ns still lowers
  // the minimum; the maximum loop below mirrors it.
  while (ns < seen && !min_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
  seen = max_.load(std::memory_order_relaxed);
  while (ns > seen && !max_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
}

std::uint64_t LatencyHistogram::count() const noexcept {
  std::uint64_t total = 0;
  for (const auto& bucket : counts_) total += bucket.load(std::memory_order_relaxed);
  return total;
}

std::chrono::nanoseconds LatencyHistogram::min() const noexcept {
  return count() == 0 ? std::chrono::nanoseconds{0}
                      : std::chrono::nanoseconds{static_cast<std::int64_t>(min_.load(std::memory_order_relaxed))};
}

std::chrono::nanoseconds LatencyHistogram::max() const noexcept {
  return std::chrono::nanoseconds{static_cast<std::int64_t>(max_.load(std::memory_order_relaxed))};
}

std::chrono::nanoseconds LatencyHistogram::quantile(double q) const noexcept {
  const std::uint64_t n = count();
  if (n == 0) return std::chrono::nanoseconds{0};
  q = std::clamp(q, 0.0, 1.0);
  // Example: n = 100 and q = 0.99 give llround(98.01) + 1 = rank 99, met by the first bucket whose
  // running count reaches 99.
  const auto rank = static_cast<std::uint64_t>(std::llround(static_cast<double>(n - 1) * q)) + 1;
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
    seen += counts_[bucket].load(std::memory_order_relaxed);
    if (seen >= rank) {
      // The last bucket also holds everything beyond the range: its values reach the maximum.
      const std::uint64_t highest = bucket + 1 == kBuckets ? UINT64_MAX : highest_in(bucket);
      // Clamping to the exact extremes keeps a bucket's upper edge from exceeding the true maximum
      // or falling below the true minimum.
      const std::uint64_t value =
          std::clamp(highest, min_.load(std::memory_order_relaxed), max_.load(std::memory_order_relaxed));
      return std::chrono::nanoseconds{static_cast<std::int64_t>(value)};
    }
  }
  return max();
}

}  // namespace arvex
