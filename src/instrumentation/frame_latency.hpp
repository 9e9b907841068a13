#pragma once
// FrameLatency: how long each frame took, tallied in every run at the cost of a clock read when
// a frame starts and one when it ends, so that a run shows its latency as it runs in
// production, without --timing's record per kernel call. A frame's time runs from its first
// packet's reception (a network source) or from taking its slot (otherwise) to its completion,
// so a network frame's wait for a slot (parked packets) counts too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "instrumentation/latency_histogram.hpp"
#include "support/cache_line.hpp"

namespace arvex {

class FrameLatency {
 public:
  using Clock = std::chrono::steady_clock;

  // `warmup_frames`: frames with a lower id are timed but not tallied.
  FrameLatency(std::size_t slots, std::uint64_t warmup_frames);

  // A frame took `slot` at `at`. Called by the thread that placed it; the completing thread
  // reads it after the slot's claim, which orders the two.
  void frame_began(std::size_t slot, Clock::time_point at) noexcept;
  // A packet of the slot's frame was received at `at`: the frame began no later than that.
  // Packets may be admitted out of their reception order and on several threads.
  void packet_received(std::size_t slot, Clock::time_point at) noexcept;
  // The slot's frame `frame` completed at `at`.
  void frame_completed(std::size_t slot, std::uint64_t frame, Clock::time_point at) noexcept;

  const LatencyHistogram& tally() const noexcept { return tally_; }

 private:
  static std::int64_t ticks(Clock::time_point at) noexcept { return at.time_since_epoch().count(); }

  std::uint64_t warmup_frames_;
  std::vector<PaddedAtomic<std::int64_t>> began_;  // per slot, in Clock ticks
  LatencyHistogram tally_;
};

}  // namespace arvex
