#pragma once
// Bounded summaries of finished frames for --timing: exact counts, sums, extremes and spreads
// that take constant memory however long the run, and bounded uniform samples for the
// percentiles. A run of hours keeps the same few kilobytes per task name as a run of seconds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace arvex {

struct SlotStats;
struct TaskTime;

// Count, sum, sum of squares and extremes of a set of durations, all exact. The sums are
// 128-bit, so nanosecond durations of up to hours over billions of frames do not overflow.
class DurationSummary {
 public:
  void add(std::chrono::nanoseconds value) noexcept;
  void merge(const DurationSummary& other) noexcept;

  std::uint64_t count() const noexcept { return count_; }
  std::chrono::nanoseconds total() const noexcept;
  // The mean truncated to whole nanoseconds; zero without values.
  std::chrono::nanoseconds mean() const noexcept;
  // The population standard deviation around the truncated mean, truncated to nanoseconds.
  std::chrono::nanoseconds deviation() const noexcept;
  std::chrono::nanoseconds min() const noexcept { return min_; }
  std::chrono::nanoseconds max() const noexcept { return max_; }

  friend bool operator==(const DurationSummary&, const DurationSummary&) = default;

 private:
  __extension__ using Wide = unsigned __int128;
  std::uint64_t count_ = 0;
  Wide sum_ = 0;
  Wide sum_squares_ = 0;
  std::chrono::nanoseconds min_{0};
  std::chrono::nanoseconds max_{0};
};

// A uniform sample of at most `capacity` of the values offered (reservoir sampling with a fixed
// seed, so a run's figures can be reproduced). Holds every value until the capacity is reached.
class BoundedSample {
 public:
  explicit BoundedSample(std::size_t capacity) : capacity_(capacity) {}

  void add(std::chrono::nanoseconds value);
  const std::vector<std::chrono::nanoseconds>& values() const noexcept { return values_; }
  std::uint64_t offered() const noexcept { return offered_; }

 private:
  std::size_t capacity_;
  std::uint64_t offered_ = 0;
  std::uint64_t random_state_ = 0x9e3779b97f4a7c15ULL;
  std::vector<std::chrono::nanoseconds> values_;
};

struct WorkerShare {
  std::uint64_t executions = 0;
  std::chrono::nanoseconds total{0};

  friend bool operator==(const WorkerShare&, const WorkerShare&) = default;
};

// Every time recorded under one task name, and how it divides between workers.
struct TaskSummary {
  DurationSummary durations;
  std::map<std::uint64_t, WorkerShare> workers;  // ascending by worker

  friend bool operator==(const TaskSummary&, const TaskSummary&) = default;
};

// Frames folded into aggregates: their number, their latencies and their task times by name.
struct FrameSummary {
  void add(const SlotStats& frame);
  // One task time, outside any frame (the resolution threads' work).
  void add_task_time(const std::string& name, const TaskTime& time);
  void merge(const FrameSummary& other);

  std::uint64_t frames = 0;
  DurationSummary latency;
  std::map<std::string, TaskSummary> tasks;

  friend bool operator==(const FrameSummary&, const FrameSummary&) = default;
};

// Bounded samples of frame latencies and of task times by name, for percentiles.
struct FrameSamples {
  static constexpr std::size_t kLatencyCapacity = 65'536;
  static constexpr std::size_t kTaskCapacity = 8'192;  // per task name

  void add(const SlotStats& frame);

  BoundedSample latency{kLatencyCapacity};
  std::map<std::string, BoundedSample> tasks;
};

}  // namespace arvex
