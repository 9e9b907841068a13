// Bounded timing summaries: exact aggregates against a direct computation, and a sample that
// stays within its capacity without losing its shape.
#include "instrumentation/frame_summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "instrumentation/time_buffer.hpp"

namespace arvex {
namespace {

using std::chrono::nanoseconds;

// The figures the statistics printed before they were aggregated: straight from every value.
struct Direct {
  explicit Direct(const std::vector<nanoseconds>& values) {
    for (const nanoseconds v : values) total += v;
    mean = total / static_cast<nanoseconds::rep>(values.size());
    double squares = 0;
    for (const nanoseconds v : values) {
      const double diff = static_cast<double>(v.count() - mean.count());
      squares += diff * diff;
    }
    deviation = nanoseconds(static_cast<nanoseconds::rep>(std::sqrt(squares / static_cast<double>(values.size()))));
    min = *std::min_element(values.begin(), values.end());
    max = *std::max_element(values.begin(), values.end());
  }
  nanoseconds total{0}, mean{0}, deviation{0}, min{0}, max{0};
};

TEST(DurationSummaryTest, MatchesTheFiguresComputedFromEveryValue) {
  const std::vector<std::vector<nanoseconds>> cases = {
      {nanoseconds(7)},
      {nanoseconds(1), nanoseconds(2), nanoseconds(3), nanoseconds(4)},
      {nanoseconds(0), nanoseconds(0), nanoseconds(10)},
      {nanoseconds(5), nanoseconds(5), nanoseconds(5)},  // no spread
      // Hours-long durations whose squares overflow 64 bits.
      {nanoseconds(7'200'000'000'000), nanoseconds(3'600'000'000'000), nanoseconds(1)},
      // A small spread on a large mean, where sums of squares lose the spread in doubles.
      {nanoseconds(1'000'000'000'001), nanoseconds(1'000'000'000'003), nanoseconds(1'000'000'000'008)},
  };
  for (const auto& values : cases) {
    DurationSummary summary;
    for (const nanoseconds v : values) summary.add(v);
    const Direct direct(values);
    EXPECT_EQ(summary.count(), values.size());
    EXPECT_EQ(summary.total(), direct.total);
    EXPECT_EQ(summary.mean(), direct.mean);
    EXPECT_EQ(summary.min(), direct.min);
    EXPECT_EQ(summary.max(), direct.max);
    // Doubles round the direct spread; the 128-bit one is exact.
    EXPECT_NEAR(static_cast<double>(summary.deviation().count()), static_cast<double>(direct.deviation.count()),
                1.0 + 1e-12 * static_cast<double>(direct.mean.count()))
        << values.size() << " values from " << values.front().count();
  }
  // 1, 3, 8 around a mean of 4: squares 9 + 1 + 16 = 26, 26 / 3 = 8.67, sqrt = 2.94.
  DurationSummary wide;
  for (const auto v : {1'000'000'000'001, 1'000'000'000'003, 1'000'000'000'008}) wide.add(nanoseconds(v));
  EXPECT_EQ(wide.deviation(), nanoseconds(2));

  const DurationSummary empty;
  EXPECT_EQ(empty.count(), 0u);
  EXPECT_EQ(empty.mean(), nanoseconds(0));
  EXPECT_EQ(empty.deviation(), nanoseconds(0));
}

TEST(DurationSummaryTest, MergingEqualsAddingEveryValueToOne) {
  DurationSummary left, right, all;
  for (int i = 0; i < 50; ++i) {
    const nanoseconds v((i * 7919) % 1000);
    (i % 3 == 0 ? left : right).add(v);
    all.add(v);
  }
  DurationSummary merged = left;
  merged.merge(right);
  EXPECT_EQ(merged, all);
  DurationSummary from_empty;
  from_empty.merge(all);
  EXPECT_EQ(from_empty, all);
  merged.merge(DurationSummary{});
  EXPECT_EQ(merged, all);
}

TEST(BoundedSampleTest, KeepsEveryValueUpToItsCapacityThenAUniformSample) {
  BoundedSample small(100);
  for (int i = 0; i < 60; ++i) small.add(nanoseconds(i));
  EXPECT_EQ(small.values().size(), 60u);
  EXPECT_EQ(small.values().front(), nanoseconds(0));
  EXPECT_EQ(small.values().back(), nanoseconds(59));

  // 0 .. 99 999 in order: a sample that kept only the first or the last values would show it
  // in its median and its tails.
  constexpr int kValues = 100'000;
  BoundedSample sample(2'000);
  for (int i = 0; i < kValues; ++i) sample.add(nanoseconds(i));
  EXPECT_EQ(sample.offered(), static_cast<std::uint64_t>(kValues));
  ASSERT_EQ(sample.values().size(), 2'000u);
  std::vector<nanoseconds> sorted = sample.values();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NEAR(static_cast<double>(sorted[1'000].count()), kValues / 2.0, kValues * 0.05);
  EXPECT_NEAR(static_cast<double>(sorted[1'980].count()), kValues * 0.99, kValues * 0.01);
  EXPECT_LT(sorted.front().count(), kValues / 100);
}

TEST(FrameSummaryTest, FoldsFramesByTaskAndWorker) {
  FrameSummary summary;
  summary.add(SlotStats{0, 0, TaskTimes{{"a", {{0, nanoseconds(5)}, {1, nanoseconds(7)}}}, {"idle", {}}},
                        nanoseconds(100)});
  summary.add(SlotStats{1, 0, TaskTimes{{"a", {{0, nanoseconds(1)}}}, {"b", {{kNoWorker, nanoseconds(3)}}}},
                        nanoseconds(50)});
  EXPECT_EQ(summary.frames, 2u);
  EXPECT_EQ(summary.latency.total(), nanoseconds(150));
  ASSERT_EQ(summary.tasks.size(), 2u) << "a name without times is left out";
  const TaskSummary& a = summary.tasks.at("a");
  EXPECT_EQ(a.durations.count(), 3u);
  EXPECT_EQ(a.durations.total(), nanoseconds(13));
  EXPECT_EQ(a.workers.at(0), (WorkerShare{2, nanoseconds(6)}));
  EXPECT_EQ(a.workers.at(1), (WorkerShare{1, nanoseconds(7)}));
  EXPECT_EQ(summary.tasks.at("b").workers.at(kNoWorker), (WorkerShare{1, nanoseconds(3)}));

  FrameSummary twice = summary;
  twice.merge(summary);
  EXPECT_EQ(twice.frames, 4u);
  EXPECT_EQ(twice.tasks.at("a").workers.at(0), (WorkerShare{4, nanoseconds(12)}));
}

}  // namespace
}  // namespace arvex
