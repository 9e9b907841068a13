/*
 * Builds the report's views of a TimeBuffer. worker_frames walks the worker slots in order and
 * counts every frame, but it passes the first exclude_frames frames over as warm-up, counting them
 * across slots. all_frames_of gathers one slot's frames with none excluded.
 */
#include "instrumentation/steady_frames.hpp"

#include <algorithm>

namespace arvex {

namespace {

// Tolerates a hand-built buffer whose vectors are shorter than num_slots.
template <class T>
const T* at_or_null(const std::vector<T>& items, std::size_t slot) {
  return slot < items.size() ? &items[slot] : nullptr;
}

}  // namespace

WorkerFrames worker_frames(const TimeBuffer& buffer, std::size_t exclude_frames) {
  WorkerFrames out;
  out.steady_samples = buffer.later_samples;
  std::uint64_t to_exclude = exclude_frames;
  for (std::size_t slot = 0; slot < buffer.worker_slots(); ++slot) {
    std::uint64_t in_slot = 0;
    if (const auto* kept = at_or_null(buffer.slot_history, slot)) {
      for (const SlotStats& frame : *kept) {
        ++in_slot;
        out.all_latency.add(frame.total_time);
        // The budget carries over between slots: with exclude_frames 3 and slot 0 keeping 2
        // frames, both of those and slot 1's first frame are excluded.
        if (to_exclude > 0) {
          --to_exclude;
          ++out.excluded;
          continue;
        }
        out.steady.add(frame);
        out.steady_samples.add(frame);
      }
    }
    if (const auto* later = at_or_null(buffer.later_frames, slot)) {
      in_slot += later->frames;
      out.all_latency.merge(later->latency);
      // Folded later frames never count as warm-up.
      out.steady.merge(*later);  // its samples are already in later_samples
    }
    out.frames_per_slot.push_back(in_slot);
    out.all_frames += in_slot;
  }
  return out;
}

FrameSummary all_frames_of(const TimeBuffer& buffer, std::size_t slot) {
  FrameSummary out;
  if (const auto* kept = at_or_null(buffer.slot_history, slot)) {
    for (const SlotStats& frame : *kept) out.add(frame);
  }
  if (const auto* later = at_or_null(buffer.later_frames, slot)) out.merge(*later);
  return out;
}

}  // namespace arvex
