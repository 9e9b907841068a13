// Bounded --timing history: a buffer that keeps only its first frames per slot gives the same
// statistics and report as one that keeps every frame, whatever the warm-up, and a long run
// keeps its memory and its percentiles in bounds.
#include "instrumentation/steady_frames.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "instrumentation/performance_report.hpp"
#include "instrumentation/stats_printout.hpp"
#include "instrumentation/time_buffer.hpp"

namespace arvex {
namespace {

using std::chrono::nanoseconds;

constexpr std::size_t kWorkerSlots = 3;

// Closes one frame in `slot` with `total` latency and the given task times.
void finish_frame(TimeBuffer& buffer, std::size_t slot, nanoseconds total, TaskTimes tasks) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  buffer.slot_starts[slot] = TimingPoint::instant(t0);
  buffer.task_times[slot] = std::move(tasks);
  const auto finished = buffer.finish_slot_processing_with_time(slot, TimingPoint::instant(t0 + total));
  ASSERT_TRUE(finished) << finished.error();
}

// The same irregular run into any buffer: slot 0 finishes only 10 frames, so a long warm-up
// spills into slot 1; node "b" runs on two workers and misses some frames; the resolution
// thread's slot finishes more frames than a slot keeps.
void record_run(TimeBuffer& buffer, std::size_t frames) {
  std::uint64_t noise = 12345;
  const auto next = [&noise] {
    noise = noise * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<nanoseconds::rep>(noise >> 40);
  };
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t slot = i < 10 ? 0 : 1 + i % (kWorkerSlots - 1);
    TaskTimes tasks{{"a", {{0, nanoseconds(1'000 + next() % 500)}}}};
    if (i % 4 != 3) tasks["b"] = {{i % 2, nanoseconds(next() % 9'000)}, {1, nanoseconds(next() % 9'000)}};
    finish_frame(buffer, slot, nanoseconds(20'000 + next() % 100'000), std::move(tasks));
  }
  for (std::size_t i = 0; i < 40; ++i) {
    finish_frame(buffer, kWorkerSlots, nanoseconds(next() % 1'000), {{"Slot Check", {{kNoWorker, nanoseconds(next() % 700)}}}});
  }
}

TEST(SteadyFramesTest, KeepingOnlyTheFirstFramesChangesNoFigure) {
  constexpr std::size_t kFrames = 600;
  const std::vector<NodeEdges> edges = {{"a", {"b"}}, {"b", {}}};
  for (const std::size_t warmup : {0, 1, 7, 16, 30, 200}) {
    TimeBuffer everything(kWorkerSlots + 1, 1, false, kFrames);
    TimeBuffer bounded(kWorkerSlots + 1, 1, false, warmup);
    record_run(everything, kFrames);
    record_run(bounded, kFrames);
    for (std::size_t slot = 0; slot <= kWorkerSlots; ++slot) {
      EXPECT_LE(bounded.slot_history[slot].size(), std::max(warmup, TimeBuffer::kMinKeptFrames));
    }
    EXPECT_GT(bounded.later_frames[1].frames, 0u) << "the run must go past what a slot keeps";

    EXPECT_EQ(format_stats(bounded, "run", warmup), format_stats(everything, "run", warmup)) << "warm-up " << warmup;
    // Fewer frames than the sample holds, so even the percentiles are exact.
    EXPECT_EQ(build_json_report(bounded, edges, warmup), build_json_report(everything, edges, warmup))
        << "warm-up " << warmup;
  }
}

TEST(SteadyFramesTest, LeavesOutTheWarmUpSlotMajor) {
  TimeBuffer buffer(kWorkerSlots + 1, 1, false, 16);
  record_run(buffer, 100);
  const WorkerFrames frames = worker_frames(buffer, 16);
  EXPECT_EQ(frames.frames_per_slot, (std::vector<std::uint64_t>{10, 45, 45}));
  EXPECT_EQ(frames.all_frames, 100u);
  EXPECT_EQ(frames.excluded, 16u);
  EXPECT_EQ(frames.steady.frames, 84u);
  EXPECT_EQ(frames.steady_samples.latency.offered(), 84u);
  // Slot 0's ten frames and the first six of slot 1 are the warm-up.
  DurationSummary expected;
  for (std::size_t slot = 1; slot < kWorkerSlots; ++slot) {
    const auto& kept = buffer.slot_history[slot];
    for (std::size_t i = slot == 1 ? 6 : 0; i < kept.size(); ++i) expected.add(kept[i].total_time);
    expected.merge(buffer.later_frames[slot].latency);
  }
  EXPECT_EQ(frames.steady.latency, expected);
  EXPECT_EQ(all_frames_of(buffer, kWorkerSlots).frames, 40u);
}

TEST(SteadyFramesTest, ALongRunStaysBoundedAndItsPercentilesClose) {
  // Latencies 0 .. 199 999 µs in a scrambled order, more frames than the latency sample holds.
  constexpr std::size_t kFrames = 200'000;
  TimeBuffer buffer(2, 1, false);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const std::size_t scrambled = (i * 7'919) % kFrames;
    finish_frame(buffer, 0, std::chrono::microseconds(scrambled), {{"a", {{0, nanoseconds(i % 1'000)}}}});
  }
  EXPECT_EQ(buffer.slot_history[0].size(), TimeBuffer::kMinKeptFrames);
  EXPECT_EQ(buffer.later_samples.latency.values().size(), FrameSamples::kLatencyCapacity);
  EXPECT_EQ(buffer.later_samples.tasks.at("a").values().size(), FrameSamples::kTaskCapacity);

  const auto text = build_json_report(buffer, {{"a", {}}}, 0);
  ASSERT_TRUE(text.has_value());
  const auto report = nlohmann::json::parse(*text);
  EXPECT_EQ(report["summary"]["total_frames"], kFrames);
  EXPECT_DOUBLE_EQ(report["summary"]["avg_latency_us"].get<double>(), 99'999.5);  // exact, not sampled
  EXPECT_NEAR(report["summary"]["p50_latency_us"].get<double>(), 100'000, 2'000);
  EXPECT_NEAR(report["summary"]["p99_latency_us"].get<double>(), 198'000, 1'000);
  EXPECT_EQ(report["per_node"][0]["invocations"], kFrames);
  EXPECT_NEAR(report["per_node"][0]["p99_exec_us"].get<double>(), 0.99, 0.02);
}

}  // namespace
}  // namespace arvex
