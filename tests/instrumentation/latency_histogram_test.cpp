// The latency histogram: every value lands in a bucket whose highest value is at most 1/128
// above it, buckets tile the range without gaps, percentiles agree with the exact nearest rank
// within that bound, and adds from several threads are all counted.

#include "instrumentation/latency_histogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace arvex {
namespace {

using std::chrono::nanoseconds;

TEST(LatencyHistogramTest, BucketsTileTheRangeAndHoldTheirValuesWithinOnePartIn128) {
  for (std::size_t bucket = 0; bucket + 1 < LatencyHistogram::kBuckets; ++bucket) {
    const std::uint64_t highest = LatencyHistogram::highest_in(bucket);
    ASSERT_EQ(LatencyHistogram::bucket_of(highest), bucket);
    ASSERT_EQ(LatencyHistogram::bucket_of(highest + 1), bucket + 1) << "a gap or an overlap after bucket " << bucket;
  }
  const std::uint64_t values[] = {0, 1, 255, 256, 257, 511, 512, 1000, 123'456, 1'000'000'007, (1ULL << 40) - 1};
  for (const std::uint64_t value : values) {
    SCOPED_TRACE(value);
    const std::uint64_t highest = LatencyHistogram::highest_in(LatencyHistogram::bucket_of(value));
    EXPECT_GE(highest, value);
    EXPECT_LE(highest - value, value / 128);
  }
  // Beyond the range, everything shares the last bucket.
  EXPECT_EQ(LatencyHistogram::bucket_of(1ULL << 40), LatencyHistogram::kBuckets - 1);
  EXPECT_EQ(LatencyHistogram::bucket_of(UINT64_MAX), LatencyHistogram::kBuckets - 1);
}

TEST(LatencyHistogramTest, PercentilesMatchTheExactNearestRankWithinTheBucketWidth) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> exponent(0.0, 30.0);  // 1 ns to about a second
  std::vector<std::int64_t> values;
  LatencyHistogram histogram;
  for (int i = 0; i < 20'000; ++i) {
    values.push_back(static_cast<std::int64_t>(std::exp2(exponent(random))));
    histogram.add(nanoseconds{values.back()});
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(histogram.count(), values.size());
  EXPECT_EQ(histogram.min().count(), values.front());
  EXPECT_EQ(histogram.max().count(), values.back());
  for (const double q : {0.0, 0.01, 0.5, 0.9, 0.99, 0.999, 1.0}) {
    SCOPED_TRACE(q);
    const auto rank = static_cast<std::size_t>(std::llround(static_cast<double>(values.size() - 1) * q));
    const std::int64_t exact = values[rank];
    const std::int64_t reported = histogram.quantile(q).count();
    EXPECT_GE(reported, exact);
    EXPECT_LE(reported - exact, exact / 128);
  }
  EXPECT_EQ(histogram.quantile(1.0), histogram.max()) << "the top is the exact maximum, not its bucket's edge";
}

TEST(LatencyHistogramTest, EmptyNegativeAndOutOfRangeValues) {
  LatencyHistogram histogram;
  EXPECT_EQ(histogram.count(), 0U);
  EXPECT_EQ(histogram.quantile(0.5), nanoseconds{0});
  EXPECT_EQ(histogram.max(), nanoseconds{0});
  EXPECT_EQ(histogram.min(), nanoseconds{0});

  histogram.add(nanoseconds{-5});  // a clock that went backwards counts as no time
  EXPECT_EQ(histogram.min(), nanoseconds{0});
  const nanoseconds hour = std::chrono::hours{1};  // past the buckets' range
  histogram.add(hour);
  EXPECT_EQ(histogram.count(), 2U);
  EXPECT_EQ(histogram.max(), hour);
  EXPECT_EQ(histogram.quantile(1.0), hour);
  EXPECT_EQ(histogram.quantile(0.0), nanoseconds{0});
}

TEST(LatencyHistogramTest, AddsFromSeveralThreadsAreAllCounted) {
  LatencyHistogram histogram;
  constexpr int kPerThread = 50'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&histogram, t] {
      for (int i = 0; i < kPerThread; ++i) histogram.add(nanoseconds{1000 * t + i % 7});
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(histogram.count(), 3U * kPerThread);
  EXPECT_EQ(histogram.min(), nanoseconds{0});
  EXPECT_EQ(histogram.max(), nanoseconds{2006});
}

}  // namespace
}  // namespace arvex
