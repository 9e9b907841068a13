// --timing measurements: timing points, the time buffer, and the manager's controller thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_capture.hpp"
#include "instrumentation/monotonic_epoch.hpp"
#include "instrumentation/time_buffer.hpp"
#include "instrumentation/time_buffer_manager.hpp"
#include "instrumentation/timing_point.hpp"

namespace arvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMixed = "Cannot mix Instant and Rdtsc timing methods";
constexpr std::string_view kSendFailed = "Failed to send request - controller may have shut down";
constexpr std::string_view kNoResponse = "Failed to receive response from controller";
constexpr std::string_view kSendWarning = "WARN arvex_core::timing: failed to send timing request - controller may have shut down";

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// ---- TimingPoint

TEST(TimingPointTest, SinceIsSaturatingDifference) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    TimingPoint later;
    TimingPoint earlier;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {"instant", TimingPoint::instant(t0 + 1'234'567ns), TimingPoint::instant(t0), 1'234'567ns},
      {"instant reversed", TimingPoint::instant(t0), TimingPoint::instant(t0 + 5ns), 0ns},
      {"instant equal", TimingPoint::instant(t0), TimingPoint::instant(t0), 0ns},
      // Whole nanoseconds: no rounding to micro- or milliseconds.
      {"rdtsc", TimingPoint::rdtsc(3'000'000'123), TimingPoint::rdtsc(1), 3'000'000'122ns},
      {"rdtsc reversed", TimingPoint::rdtsc(40), TimingPoint::rdtsc(100), 0ns},
      {"rdtsc large", TimingPoint::rdtsc(UINT64_MAX / 2), TimingPoint::rdtsc(0),
       std::chrono::nanoseconds(static_cast<std::int64_t>(UINT64_MAX / 2))},
  };
  for (const Case& c : cases) {
    const auto d = c.later.since(c.earlier);
    ASSERT_TRUE(d) << c.name << ": " << d.error();
    EXPECT_EQ(*d, c.expected) << c.name;
  }
}

TEST(TimingPointTest, MixedKindsAreRejectedEitherWay) {
  const TimingPoint instant = TimingPoint::instant(Clock::now());
  const TimingPoint rdtsc = TimingPoint::rdtsc(10);
  for (const auto& [later, earlier] : {std::pair{instant, rdtsc}, std::pair{rdtsc, instant}}) {
    const auto d = later.since(earlier);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), kMixed);
  }
}

TEST(TimingPointTest, NowTakesTheRequestedKind) {
  EXPECT_EQ(TimingPoint::now(false).kind(), TimingPoint::Kind::Instant);
  EXPECT_EQ(TimingPoint::now(true).kind(), TimingPoint::Kind::Rdtsc);

  // Rdtsc readings count nanoseconds from the monotonic epoch.
  const Clock::time_point epoch = monotonic_epoch();
  const auto before = Clock::now() - epoch;
  const TimingPoint point = TimingPoint::now(true);
  const auto after = Clock::now() - epoch;
  const auto since_epoch = point.since(TimingPoint::rdtsc(0));
  ASSERT_TRUE(since_epoch);
  EXPECT_GE(*since_epoch, before);
  EXPECT_LE(*since_epoch, after);
}

// ---- TimeBuffer

class TimeBufferTest : public ::testing::Test {
 protected:
  TimingPoint at(std::chrono::nanoseconds offset) const { return TimingPoint::instant(t0_ + offset); }

  const Clock::time_point t0_ = Clock::now();
  TimeBuffer buffer_{3, 1, false};
};

TEST_F(TimeBufferTest, FinishClosesFrameAndAppendsHistory) {
  buffer_.slot_starts[1] = at(0ns);
  buffer_.task_times[1]["decode"] = {{2, 5ns}, {kNoWorker, 7ns}};
  buffer_.task_times[1]["encode"] = {{0, 9ns}};

  const auto first = buffer_.finish_slot_processing_with_time(1, at(100ns));
  ASSERT_TRUE(first) << first.error();
  const SlotStats expected{1, 0, TaskTimes{{"decode", {{2, 5ns}, {kNoWorker, 7ns}}}, {"encode", {{0, 9ns}}}}, 100ns};
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(buffer_.slot_history[1], std::vector<SlotStats>{expected});
  EXPECT_TRUE(buffer_.task_times[1].empty());
  EXPECT_FALSE(buffer_.slot_starts[1].has_value());

  // The next frame of the slot counts the first and, with no task times, has an empty map.
  buffer_.slot_starts[1] = at(200ns);
  const auto second = buffer_.finish_slot_processing_with_time(1, at(230ns));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (SlotStats{1, 1, {}, 30ns}));
  ASSERT_EQ(buffer_.slot_history[1].size(), 2u);
  EXPECT_EQ(buffer_.slot_history[1][1], *second);

  EXPECT_TRUE(buffer_.slot_history[0].empty());
  EXPECT_TRUE(buffer_.slot_history[2].empty());
}

// A resolution thread's slot has one "frame" for the whole run: its times must not pile up.
TEST_F(TimeBufferTest, AResolutionThreadsTimesAreFoldedAsTheyCome) {
  for (int i = 0; i < 1'000; ++i) buffer_.add_task_time(2, "Slot Check", TaskTime{kNoWorker, 3ns});
  buffer_.add_task_time(0, "decode", TaskTime{1, 4ns});
  EXPECT_TRUE(buffer_.task_times[2].empty());
  EXPECT_EQ(buffer_.later_frames[2].tasks.at("Slot Check").durations.count(), 1'000u);
  EXPECT_EQ(buffer_.later_frames[2].tasks.at("Slot Check").durations.total(), 3'000ns);
  // A frame slot keeps its times with the frame in progress.
  EXPECT_EQ(buffer_.task_times[0].at("decode"), (std::vector<TaskTime>{{1, 4ns}}));
}

TEST_F(TimeBufferTest, FinishRejectsBrokenPreconditions) {
  struct Case {
    const char* name;
    std::function<void(TimeBuffer&)> setup;
    std::size_t slot;
    TimingPoint end;
    std::string expected;
  };
  const Case cases[] = {
      {"slot out of bounds", [](TimeBuffer&) {}, 3, at(1ns), "Slot ID 3 out of bounds (max: 2)"},
      {"never started", [](TimeBuffer&) {}, 0, at(1ns), "Slot 0 processing was never started or was already finished"},
      {"already finished",
       [this](TimeBuffer& b) {
         b.slot_starts[2] = at(0ns);
         ASSERT_TRUE(b.finish_slot_processing_with_time(2, at(1ns)));
       },
       2, at(2ns), "Slot 2 processing was never started or was already finished"},
      {"mixed kinds", [](TimeBuffer& b) { b.slot_starts[0] = TimingPoint::rdtsc(5); }, 0, at(9ns), std::string(kMixed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeBuffer buffer(3, 1, false);
    c.setup(buffer);
    const auto history = buffer.slot_history;
    const auto result = buffer.finish_slot_processing_with_time(c.slot, c.end);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(buffer.slot_history, history);
  }
}

// ---- TimeBufferManager

class TimeBufferManagerTest : public test_support::LogCaptureTest {};

TEST_F(TimeBufferManagerTest, ConcurrentFramesCarryEachThreadsTaskTimes) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kFrames = 40;
  std::vector<std::vector<SlotStats>> returned(kThreads);
  {
    TimeBufferManager manager(kThreads + 1, 1, false);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t frame = 0; frame < kFrames; ++frame) {
          manager.start_slot_processing(t);
          TaskTimes expected;
          for (std::size_t i = 0; i < 5; ++i) {
            const std::string name = "task" + std::to_string(i % 3);
            const auto duration = std::chrono::nanoseconds(static_cast<std::int64_t>(frame * 100 + i));
            manager.add_task_time(t, name, t, duration);
            expected[name].push_back({t, duration});
          }
          auto stats = manager.finish_slot_processing(t);
          ASSERT_TRUE(stats) << stats.error();
          EXPECT_EQ(stats->slot, t);
          EXPECT_EQ(stats->frame_seq, frame);
          EXPECT_EQ(stats->task_times, expected) << "thread " << t << " frame " << frame;
          returned[t].push_back(*stats);
        }
      });
    }
    for (auto& thread : threads) thread.join();

    manager.with_buffer([&](const TimeBuffer& buffer) {
      // The first frames of a slot are kept as they were returned, the later ones are folded.
      const auto kept = static_cast<std::ptrdiff_t>(TimeBuffer::kMinKeptFrames);
      for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(buffer.slot_history[t], std::vector<SlotStats>(returned[t].begin(), returned[t].begin() + kept))
            << "slot " << t;
        FrameSummary later;
        for (auto it = returned[t].begin() + kept; it != returned[t].end(); ++it) later.add(*it);
        EXPECT_EQ(buffer.later_frames[t], later) << "slot " << t;
      }
      EXPECT_TRUE(buffer.slot_history[kThreads].empty());
    });
  }
  EXPECT_FALSE(logged("WARN")) << logged();
  EXPECT_FALSE(logged("ERROR")) << logged();
}

TEST_F(TimeBufferManagerTest, AFrameEndSeesEveryTaskTimeOtherThreadsSentBeforeIt) {
  // As in a run: the resolution thread starts a frame and sends times of its own work, workers
  // send the frame's task times, and the resolution thread ends the frame and starts the next
  // one in the slot. Every time sent before the end belongs to that frame, however the
  // controller's queue interleaves the senders and whenever it drains.
  constexpr std::size_t kWorkers = 3;
  constexpr std::size_t kTimesPerWorker = 100;
  constexpr std::size_t kOwnTimes = 3000;
  constexpr std::size_t kFrames = 5;
  TimeBufferManager manager(2, 1, false);
  for (std::size_t frame = 0; frame < kFrames; ++frame) {
    manager.start_slot_processing(0);
    for (std::size_t i = 0; i < kOwnTimes; ++i) manager.add_task_time(1, "Batch Resolution", kNoWorker, 1ns);
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (std::size_t i = 0; i < kTimesPerWorker; ++i) manager.add_task_time(0, "kernel", w, 1ns);
      });
    }
    for (std::thread& worker : workers) worker.join();
    const auto stats = manager.finish_slot_processing(0);
    ASSERT_TRUE(stats) << stats.error();
    ASSERT_EQ(stats->task_times.count("kernel"), 1u);
    EXPECT_EQ(stats->task_times.at("kernel").size(), kWorkers * kTimesPerWorker) << "frame " << frame;
  }
}

// A resolution thread's own times travel in batches: the batch sends them when it fills and
// when it ends, nothing is lost or counted under another slot, and times for any other slot
// or manager go out at once (a frame's end may come from another thread).
TEST_F(TimeBufferManagerTest, ASlotBatchSendsItsTimesWhenFullAndWhenItEnds) {
  constexpr std::size_t kBatch = TimeBufferManager::SlotBatch::kBatchTimes;
  constexpr std::size_t kTimes = kBatch + 3;
  TimeBufferManager manager(2, 1, false);  // slot 0 a frame's, slot 1 the thread's own
  TimeBufferManager other(2, 1, false);
  const auto own_times = [](const TimeBuffer& buffer) {
    std::map<std::string, std::pair<std::uint64_t, std::chrono::nanoseconds>> seen;
    for (const auto& [name, task] : buffer.later_frames[1].tasks) {
      seen[name] = {task.durations.count(), task.durations.total()};
    }
    return seen;
  };
  // A frame of slot 0 whose end is waited for: it comes after every request sent before it.
  const auto frame = [](TimeBufferManager& m, bool with_task) {
    m.start_slot_processing(0);
    if (with_task) m.add_task_time(0, "kernel", 1, 5ns);
    return m.finish_slot_processing(0);
  };
  {
    TimeBufferManager::SlotBatch batch(&manager, 1);
    for (std::size_t i = 0; i < kTimes; ++i) {
      manager.add_task_time(1, i % 2 == 0 ? "Packet Processing" : "Slot Check", kNoWorker, 2ns);
    }
    other.add_task_time(1, "Slot Check", kNoWorker, 7ns);

    const auto stats = frame(manager, true);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->task_times, (TaskTimes{{"kernel", {{1, 5ns}}}})) << "a frame slot's time is not held back";
    manager.with_buffer([&](const TimeBuffer& buffer) {
      std::uint64_t sent = 0;
      for (const auto& [name, figures] : own_times(buffer)) sent += figures.first;
      EXPECT_EQ(sent, kBatch) << "a full batch goes out; the rest waits in it";
    });
    ASSERT_TRUE(frame(other, false));
    other.with_buffer([&](const TimeBuffer& buffer) {
      EXPECT_EQ(own_times(buffer), (decltype(own_times(buffer)){{"Slot Check", {1, 7ns}}}))
          << "another manager's time is sent at once";
    });
  }
  ASSERT_TRUE(frame(manager, false));
  manager.with_buffer([&](const TimeBuffer& buffer) {
    const std::uint64_t even = (kTimes + 1) / 2;
    const std::uint64_t odd = kTimes / 2;
    EXPECT_EQ(own_times(buffer),
              (decltype(own_times(buffer)){{"Packet Processing", {even, 2ns * static_cast<std::int64_t>(even)}},
                                           {"Slot Check", {odd, 2ns * static_cast<std::int64_t>(odd)}}}));
  });
  EXPECT_FALSE(logged("WARN")) << logged();
}

// The controller shows as "timing" in top -H and perf, beside the runtime's other threads.
TEST_F(TimeBufferManagerTest, TheControllerThreadIsNamedTiming) {
  const auto named_timing = [] {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "timing") ++count;
    }
    return count;
  };
  {
    TimeBufferManager manager(2, 1, false);
    manager.start_slot_processing(0);
    ASSERT_TRUE(manager.finish_slot_processing(0));  // the controller has run
    EXPECT_EQ(named_timing(), 1u);
  }
  EXPECT_EQ(named_timing(), 0u) << "the thread is gone with its manager";
}

TEST_F(TimeBufferManagerTest, SecondStartWinsAndTaskTimesSurviveIt) {
  TimeBufferManager manager(2, 1, false);
  manager.add_task_time(0, "early", kNoWorker, 1ns);  // while idle: belongs to the next frame
  manager.start_slot_processing(0);
  manager.add_task_time(0, "between", 3, 2ns);
  std::this_thread::sleep_for(50ms);
  const Clock::time_point before_second = Clock::now();
  manager.start_slot_processing(0);
  const auto stats = manager.finish_slot_processing(0);
  const Clock::time_point after_finish = Clock::now();

  ASSERT_TRUE(stats) << stats.error();
  EXPECT_LE(stats->total_time, after_finish - before_second) << "measured from the first start";
  EXPECT_EQ(stats->task_times, (TaskTimes{{"between", {{3, 2ns}}}, {"early", {{kNoWorker, 1ns}}}}));
  EXPECT_EQ(manager.with_buffer([](const TimeBuffer& b) { return b.slot_history[0].size(); }), 1u);
}

TEST_F(TimeBufferManagerTest, UseRdtscSelectsThePointKind) {
  for (const bool use_rdtsc : {false, true}) {
    SCOPED_TRACE(use_rdtsc);
    TimeBufferManager manager(3, 1, use_rdtsc);
    EXPECT_EQ(manager.use_rdtsc(), use_rdtsc);
    manager.start_slot_processing(0);
    manager.start_slot_processing(1);
    // Answered only after this thread's earlier requests are applied.
    ASSERT_TRUE(manager.finish_slot_processing(0));
    manager.with_buffer([&](const TimeBuffer& buffer) {
      ASSERT_TRUE(buffer.slot_starts[1].has_value());
      EXPECT_EQ(buffer.slot_starts[1]->kind(), use_rdtsc ? TimingPoint::Kind::Rdtsc : TimingPoint::Kind::Instant);
      EXPECT_EQ(buffer.use_rdtsc, use_rdtsc);
    });
  }
}

TEST_F(TimeBufferManagerTest, AnEndNobodyWaitsForIsFoldedInOrderAndReportsItsOwnFailure) {
  {
    TimeBufferManager manager(3, 1, false);
    manager.start_slot_processing(0);
    manager.add_task_time(0, "decode", 1, 5ns);
    ASSERT_TRUE(manager.end_slot_processing(0));
    manager.start_slot_processing(0);  // the slot's next frame, started at once
    // A reply that is waited for comes after every request sent before it.
    manager.start_slot_processing(1);
    ASSERT_TRUE(manager.finish_slot_processing(1));
    manager.with_buffer([](const TimeBuffer& buffer) {
      ASSERT_EQ(buffer.slot_history[0].size(), 1u);
      EXPECT_EQ(buffer.slot_history[0][0].task_times, (TaskTimes{{"decode", {{1, 5ns}}}}));
    });
    EXPECT_FALSE(logged("WARN")) << logged();

    // Ending an idle slot breaks the controller's precondition: it says so and stops.
    ASSERT_TRUE(manager.end_slot_processing(2));
    const auto give_up = Clock::now() + 60s;
    while (!manager.stopped() && Clock::now() < give_up) std::this_thread::yield();
    EXPECT_TRUE(manager.stopped());
    EXPECT_TRUE(logged("WARN arvex_core::runtime: Failed to finish slot 2 timing: Slot 2 processing was never started"))
        << logged();
    EXPECT_FALSE(manager.end_slot_processing(0)) << "refused once the controller has stopped";
  }
}

TEST_F(TimeBufferManagerTest, FinishOfIdleSlotEndsTheController) {
  {
    TimeBufferManager manager(3, 1, false);
    const auto failed = manager.finish_slot_processing(2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kNoResponse);
    EXPECT_TRUE(logged("Slot 2 processing was never started or was already finished")) << logged();
    EXPECT_TRUE(logged("ERROR arvex_core::timing")) << logged();

    // The controller closes the channel before it drops the failing reply, so every later send
    // is refused rather than queued, and the run is told once.
    EXPECT_TRUE(manager.stopped());
    manager.start_slot_processing(0);
    manager.add_task_time(0, "decode", 1, 5ns);
    EXPECT_EQ(occurrences(logged(), kSendWarning), 1u) << logged();
    const auto later = manager.finish_slot_processing(0);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), kSendFailed);

    // The run goes on: the buffer is still readable, just without these frames.
    manager.with_buffer([](const TimeBuffer& buffer) {
      for (const auto& history : buffer.slot_history) EXPECT_TRUE(history.empty());
    });
  }
  EXPECT_TRUE(logged("WARN arvex_core::timing: failed to send shutdown request")) << logged();
  EXPECT_TRUE(logged("WARN arvex_core::timing: controller thread panicked during shutdown")) << logged();
}

TEST_F(TimeBufferManagerTest, OutOfBoundsSlotEndsTheController) {
  struct Case {
    const char* name;
    std::function<void(TimeBufferManager&)> send;
  };
  const Case cases[] = {
      {"start", [](TimeBufferManager& m) { m.start_slot_processing(5); }},
      {"task time", [](TimeBufferManager& m) { m.add_task_time(7, "decode", 0, 1ns); }},
      {"finish", [](TimeBufferManager& m) { EXPECT_EQ(m.finish_slot_processing(5).error(), kNoResponse); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    TimeBufferManager manager(5, 1, false);
    c.send(manager);
    manager.start_slot_processing(0);
    // Queued behind the faulty request or refused after it: never answered either way.
    const auto later = manager.finish_slot_processing(0);
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error() == kNoResponse || later.error() == kSendFailed) << later.error();
    EXPECT_TRUE(logged("out of bounds (max: 4)")) << logged();
  }
}

TEST_F(TimeBufferManagerTest, QueuedFinishesAreReleasedWhenTheControllerEnds) {
  constexpr std::size_t kWaiters = 4;
  TimeBufferManager manager(kWaiters, 1, false);
  std::vector<std::string> errors(kWaiters);
  std::vector<std::thread> waiters;
  // Every waiter finishes a slot that was never started. Holding the buffer lock parks the
  // controller on the first of them while the others queue behind it; they must be released,
  // not left waiting, when that first one ends the controller.
  manager.with_buffer([&](const TimeBuffer&) {
    for (std::size_t w = 0; w < kWaiters; ++w) {
      waiters.emplace_back([&, w] {
        const auto result = manager.finish_slot_processing(w);
        errors[w] = result ? "answered" : result.error();
      });
    }
    std::this_thread::sleep_for(100ms);
    return 0;
  });
  for (auto& waiter : waiters) waiter.join();
  for (const std::string& error : errors) EXPECT_TRUE(error == kNoResponse || error == kSendFailed) << error;
  EXPECT_EQ(occurrences(logged(), "ERROR arvex_core::timing"), 1u) << logged();
}

}  // namespace
}  // namespace arvex
