// A frame's latency runs from the earliest of taking its slot and its packets' reception to its
// completion, per slot, and frames below the warm-up are left out.

#include "instrumentation/frame_latency.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace arvex {
namespace {

using namespace std::chrono_literals;
using Clock = FrameLatency::Clock;

TEST(FrameLatencyTest, AFrameTakesFromItsEarliestPacketOrItsSlotToItsCompletion) {
  const Clock::time_point t0 = Clock::now();
  FrameLatency latency(2, 0);

  latency.frame_began(0, t0);
  latency.packet_received(0, t0 - 300us);  // waited in the park before it had a slot
  latency.packet_received(0, t0 - 100us);  // later packets do not move the start back up
  latency.packet_received(0, t0 + 50us);
  latency.frame_began(1, t0);  // the other slot's frame is timed apart
  latency.frame_completed(0, 0, t0 + 1ms);
  latency.frame_completed(1, 1, t0 + 2ms);
  EXPECT_EQ(latency.tally().count(), 2U);
  EXPECT_EQ(latency.tally().min(), 1300us);
  EXPECT_EQ(latency.tally().max(), 2ms);

  // The slot's next frame starts afresh.
  latency.frame_began(0, t0 + 3ms);
  latency.frame_completed(0, 2, t0 + 3ms + 10us);
  EXPECT_EQ(latency.tally().min(), 10us);
}

TEST(FrameLatencyTest, WarmUpFramesAndUnknownSlotsAreNotTallied) {
  const Clock::time_point t0 = Clock::now();
  FrameLatency latency(1, 3);
  for (std::uint64_t frame = 0; frame < 5; ++frame) {
    latency.frame_began(0, t0);
    latency.frame_completed(0, frame, t0 + 1ms);
  }
  EXPECT_EQ(latency.tally().count(), 2U) << "frames 0 to 2 are the warm-up";
  latency.frame_began(7, t0);
  latency.packet_received(7, t0);
  latency.frame_completed(7, 9, t0 + 1ms);
  EXPECT_EQ(latency.tally().count(), 2U);
}

}  // namespace
}  // namespace arvex
