// The slot counters: saturating decrements, and the SlotHold rule that keeps a slot from
// completing while a holder works on its frame and never loses the check that completes it.
#include "runtime/slot_counters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace arvex {
namespace {

SlotData::Shape shape(std::size_t slots, std::size_t tasks_per_frame) {
  SlotData::Shape s;
  s.slots = slots;
  s.tasks_per_frame = tasks_per_frame;
  s.cond_spawn_initial = {0};
  return s;
}

// What the slot check reads before it completes a slot.
bool idle(const SlotData& sd, std::size_t slot) {
  return sd.pending_tasks[slot].load(std::memory_order_seq_cst) == 0 &&
         sd.pending_cond_tasks[slot].load(std::memory_order_seq_cst) == 0 &&
         sd.processing_count[slot].load(std::memory_order_seq_cst) == 0;
}

TEST(DecrementSaturating, StopsAtZeroAndReturnsThePreviousValue) {
  struct Case {
    std::size_t start;
    std::size_t by;
    std::size_t after;
  };
  for (const Case c : {Case{5, 2, 3}, Case{2, 2, 0}, Case{1, 3, 0}, Case{0, 1, 0}}) {
    std::atomic<std::size_t> counter{c.start};
    EXPECT_EQ(decrement_saturating(counter, c.by), c.start);
    EXPECT_EQ(counter.load(), c.after) << c.start << " - " << c.by;
  }
}

TEST(SlotHold, RaisesTheCheckOnlyWhenItLeavesADrainedSlot) {
  struct Case {
    const char* name;
    std::size_t pending;
    std::size_t pending_cond;
    bool raised;
  };
  const Case cases[] = {
      {"tasks left", 1, 0, false},
      {"condition tasks left", 0, 1, false},
      {"drained", 0, 0, true},
  };
  for (const Case& c : cases) {
    SlotData sd(shape(2, 0));
    sd.pending_tasks[1].store(c.pending);
    sd.pending_cond_tasks[1].store(c.pending_cond);
    {
      const SlotHold hold = SlotHold::slot(sd, 1);
      EXPECT_EQ(sd.processing_count[1].load(), 1u) << c.name;
      EXPECT_EQ(sd.processing_count[0].load(), 0u) << c.name;
    }
    EXPECT_EQ(sd.processing_count[1].load(), 0u) << c.name;
    EXPECT_EQ(sd.needs_check[1].load(), c.raised) << c.name;
    EXPECT_FALSE(sd.needs_check[0].load()) << c.name << ": only the held slot";
  }
}

TEST(SlotHold, HoldsEverySlotOfAMaskAndIgnoresSlotsTheRunLacks) {
  SlotData sd(shape(3, 0));
  {
    // Slots 0 and 2, and two bits past the run's three slots.
    const SlotHold hold = SlotHold::slots(sd, 0b101 | (std::uint64_t{1} << 3) | (std::uint64_t{1} << 63));
    EXPECT_EQ(sd.processing_count[0].load(), 1u);
    EXPECT_EQ(sd.processing_count[1].load(), 0u);
    EXPECT_EQ(sd.processing_count[2].load(), 1u);
  }
  for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(sd.processing_count[s].load(), 0u) << s;
  EXPECT_TRUE(sd.needs_check[0].load());
  EXPECT_FALSE(sd.needs_check[1].load());
  EXPECT_TRUE(sd.needs_check[2].load());
}

// Workers complete a frame's tasks one by one, each inside a hold, and write down (without
// atomics) that they finished the task only after counting it, as successor release does. One
// checker completes the frame the way the slot check does: consume needs_check, then require
// the counts and processing_count at zero. Every frame must be completed exactly once, never
// while a worker is still inside its hold (its last note would be missing), and never lost:
// once every worker has left its last hold, a consumed flag with the frame still open means no
// one will raise it again. Under ThreadSanitizer a hold whose release ordering is weakened also
// shows up as a race on the notes.
TEST(SlotHoldStress, NoFrameCompletesEarlyOrIsLostWhileWorkersHoldIt) {
  // Many short frames: the interesting moment is each frame's end, when the last holders leave
  // while the checker polls.
  constexpr std::size_t kWorkers = 2;
  constexpr std::size_t kTasksPerWorker = 2;
  constexpr std::uint64_t kFrames = 100'000;
  SlotData sd(shape(1, kWorkers * kTasksPerWorker));

  std::atomic<std::uint64_t> frame{0};  // published by the checker (release) when it may start
  std::atomic<std::size_t> workers_done{0};
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> last_task(kWorkers, 0);  // plain: published only through the hold
  // A loaded machine runs fewer frames: the budget ends the run between frames, never fails it.
  // Only a single frame that takes a minute counts as stuck.
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  constexpr auto kStuckFrame = std::chrono::seconds(60);

  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (std::uint64_t f = 1; f <= kFrames; ++f) {
        while (frame.load(std::memory_order_acquire) != f) {
          if (stop.load()) return;
          std::this_thread::yield();
        }
        for (std::size_t k = 0; k < kTasksPerWorker; ++k) {
          const SlotHold hold = SlotHold::slot(sd, 0);
          decrement_saturating(sd.pending_tasks[0], 1);
          last_task[w] = f * kTasksPerWorker + k;
        }
        workers_done.fetch_add(1, std::memory_order_release);
      }
    });
  }

  std::string failure;
  std::uint64_t frames_run = 0;
  for (std::uint64_t f = 1; f <= kFrames && failure.empty() && std::chrono::steady_clock::now() < budget_end; ++f) {
    const auto stuck_at = std::chrono::steady_clock::now() + kStuckFrame;
    frames_run = f;
    workers_done.store(0, std::memory_order_relaxed);
    sd.pending_tasks[0].store(kWorkers * kTasksPerWorker, std::memory_order_relaxed);
    frame.store(f, std::memory_order_release);
    for (std::uint64_t poll = 1;; ++poll) {
      if (sd.needs_check[0].load() && sd.needs_check[0].exchange(false) && idle(sd, 0)) {
        for (std::size_t w = 0; w < kWorkers; ++w) {
          if (last_task[w] != f * kTasksPerWorker + kTasksPerWorker - 1) {
            failure = "frame " + std::to_string(f) + " completed while worker " + std::to_string(w) + " held it";
          }
        }
        break;
      }
      // Every raise happened before its worker counted itself done, so a flag still clear now
      // was consumed without completing the frame, and nothing will raise it again.
      if (workers_done.load(std::memory_order_acquire) == kWorkers && !sd.needs_check[0].load() &&
          sd.pending_tasks[0].load() == 0) {
        failure = "the check of frame " + std::to_string(f) + " was lost";
        break;
      }
      // Polls hard to meet the holders' exits, but lets them run on a loaded machine.
      if (poll % 256 != 0) continue;
      if (std::chrono::steady_clock::now() > stuck_at) {
        failure = "frame " + std::to_string(f) + " never completed";
        break;
      }
      std::this_thread::yield();
    }
    // The next frame starts only once this one's holders have all left.
    while (failure.empty() && workers_done.load(std::memory_order_acquire) != kWorkers) std::this_thread::yield();
  }
  stop.store(true);
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(failure, "") << "after " << frames_run << " frames";
  EXPECT_EQ(sd.processing_count[0].load(), 0u);
}

}  // namespace
}  // namespace arvex
