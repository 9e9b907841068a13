#pragma once
// The measurements of --timing: per time-buffer slot, the frame in progress (its start and the
// task times recorded so far) and the finished frames. Time-buffer slots 0 ..
// num_slots - system_threads - 1 are the runtime's frame slots; the last system_threads belong
// to the resolution threads, one each. Only the controller thread of TimeBufferManager changes
// a TimeBuffer during a run; the statistics and the report read it after the run.
//
// Memory stays bounded however long the run: each slot keeps its first frames in full (enough
// to leave the warm-up out of the figures) and folds every later frame into exact aggregates,
// plus bounded samples for the percentiles.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "arvex/expected.hpp"
#include "instrumentation/frame_summary.hpp"
#include "instrumentation/timing_point.hpp"

namespace arvex {

// The worker of work that ran on no scheduler worker (a resolution thread, packet admission).
inline constexpr std::uint64_t kNoWorker = std::numeric_limits<std::uint64_t>::max();

struct TaskTime {
  std::uint64_t worker = kNoWorker;  // WORKER_ID of the thread that ran the task
  std::chrono::nanoseconds duration{0};

  friend bool operator==(const TaskTime&, const TaskTime&) = default;
};

// Task name to the times recorded under it, in arrival order.
using TaskTimes = std::map<std::string, std::vector<TaskTime>>;

// One finished frame of a slot.
struct SlotStats {
  std::size_t slot = 0;
  std::size_t frame_seq = 0;  // frames this slot had finished before this one
  TaskTimes task_times;
  std::chrono::nanoseconds total_time{0};  // from the frame's start to its finish

  friend bool operator==(const SlotStats&, const SlotStats&) = default;
};

struct TimeBuffer {
  // Frames every slot keeps in full at least, whatever the warm-up.
  static constexpr std::size_t kMinKeptFrames = 16;

  // All slots idle, empty maps and histories. `warmup_frames` is the most frames the statistics
  // will leave out as warm-up; every slot keeps at least that many in full.
  TimeBuffer(std::size_t slots, std::size_t resolution_threads, bool rdtsc, std::size_t warmup_frames = 0)
      : slot_starts(slots), task_times(slots), slot_history(slots), later_frames(slots), num_slots(slots),
        system_threads(resolution_threads), kept_frames_per_slot(std::max(warmup_frames, kMinKeptFrames)),
        use_rdtsc(rdtsc) {}

  std::size_t worker_slots() const noexcept { return num_slots > system_threads ? num_slots - system_threads : 0; }

  // Records one task time in `slot` (in bounds). A frame slot keeps it with its frame in
  // progress; a resolution thread's slot, whose one "frame" lasts the whole run, folds it into
  // its aggregates at once.
  void add_task_time(std::size_t slot, std::string name, TaskTime time);

  // Closes the frame in progress in `slot` at `end`: keeps its SlotStats in the slot's history
  // or, once that holds kept_frames_per_slot frames, folds it into the slot's later frames,
  // clears its task times and returns it. Errors: "Slot ID {} out of bounds (max: {})",
  // "Slot {} processing was never started or was already finished", "Cannot mix Instant and
  // Rdtsc timing methods".
  Expected<SlotStats, std::string> finish_slot_processing_with_time(std::size_t slot, const TimingPoint& end);

  std::vector<std::optional<TimingPoint>> slot_starts;  // absent: no frame in progress
  std::vector<TaskTimes> task_times;                    // of the frame in progress
  std::vector<std::vector<SlotStats>> slot_history;     // a slot's first finished frames, in order
  std::vector<FrameSummary> later_frames;               // a slot's frames after those
  FrameSamples later_samples;                           // of the worker slots' later frames
  std::size_t num_slots = 0;
  std::size_t system_threads = 0;
  std::size_t kept_frames_per_slot = kMinKeptFrames;
  bool use_rdtsc = false;
};

}  // namespace arvex
