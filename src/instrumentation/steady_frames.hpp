#pragma once
// The worker slots' finished frames as the statistics and the report see them: the first
// `exclude_frames` of them in slot-major order left out as warm-up, the rest (the steady
// frames) as exact aggregates and bounded samples.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "instrumentation/frame_summary.hpp"
#include "instrumentation/time_buffer.hpp"

namespace arvex {

struct WorkerFrames {
  std::vector<std::uint64_t> frames_per_slot;
  std::uint64_t all_frames = 0;
  std::uint64_t excluded = 0;
  DurationSummary all_latency;  // every frame, warm-up included
  FrameSummary steady;
  FrameSamples steady_samples;
};

// Warm-up frames are the earliest of the lowest slots, not the earliest in time. The buffer
// must keep at least `exclude_frames` frames per slot (its warm-up), or later frames count as
// steady.
WorkerFrames worker_frames(const TimeBuffer& buffer, std::size_t exclude_frames);

// Every frame of one slot (the resolution threads' slots), none left out.
FrameSummary all_frames_of(const TimeBuffer& buffer, std::size_t slot);

}  // namespace arvex
