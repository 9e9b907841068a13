/*
 * Records timings into a TimeBuffer. Task times wait with a worker slot's frame in progress.
 * Finishing a frame moves its start and task times into a SlotStats, which is kept in the slot's
 * history or folded into its aggregates.
 */
#include "instrumentation/time_buffer.hpp"

#include <fmt/format.h>

#include <utility>

namespace arvex {

void TimeBuffer::add_task_time(std::size_t slot, std::string name, TaskTime time) {
  if (slot < worker_slots()) {
    task_times[slot][std::move(name)].push_back(time);
  } else {
    later_frames[slot].add_task_time(name, time);
  }
}

Expected<SlotStats, std::string> TimeBuffer::finish_slot_processing_with_time(std::size_t slot, const TimingPoint& end) {
  if (slot >= num_slots) return Unexpected{fmt::format("Slot ID {} out of bounds (max: {})", slot, num_slots - 1)};
  std::optional<TimingPoint> start;
  // Swapping takes the start out and leaves the slot idle, so a second finish of the same frame
  // fails.
  start.swap(slot_starts[slot]);
  if (!start) return Unexpected{fmt::format("Slot {} processing was never started or was already finished", slot)};
  auto total = end.since(*start);
  if (!total) return Unexpected{std::move(total).error()};

  // Kept and folded frames count alike: 16 kept and 4 folded give frame_seq 20.
  const std::size_t finished_before = slot_history[slot].size() + later_frames[slot].frames;
  SlotStats stats{slot, finished_before, std::move(task_times[slot]), *total};
  task_times[slot].clear();  // a moved-from map is valid but unspecified
  if (slot_history[slot].size() < kept_frames_per_slot) {
    slot_history[slot].push_back(stats);
  } else {
    later_frames[slot].add(stats);
    if (slot < worker_slots()) later_samples.add(stats);
  }
  return stats;
}

}  // namespace arvex
