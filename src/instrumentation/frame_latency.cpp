#include "instrumentation/frame_latency.hpp"

namespace arvex {

FrameLatency::FrameLatency(std::size_t slots, std::uint64_t warmup_frames)
    : warmup_frames_(warmup_frames), began_(slots) {}

// Relaxed: a slot's start is ordered before its completion by the slot's own claim protocol;
// these words publish nothing else.
void FrameLatency::frame_began(std::size_t slot, Clock::time_point at) noexcept {
  if (slot < began_.size()) began_[slot].store(ticks(at), std::memory_order_relaxed);
}

void FrameLatency::packet_received(std::size_t slot, Clock::time_point at) noexcept {
  if (slot >= began_.size()) return;
  const std::int64_t received = ticks(at);
  std::int64_t began = began_[slot].load(std::memory_order_relaxed);
  while (received < began && !began_[slot].compare_exchange_weak(began, received, std::memory_order_relaxed)) {
  }
}

void FrameLatency::frame_completed(std::size_t slot, std::uint64_t frame, Clock::time_point at) noexcept {
  if (slot >= began_.size() || frame < warmup_frames_) return;
  const Clock::duration took{ticks(at) - began_[slot].load(std::memory_order_relaxed)};
  tally_.add(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
}

}  // namespace arvex
