/*
 * Folds finished frames' SlotStats into exact aggregates (a DurationSummary for latency and one
 * per task name, with per-worker shares) and into reservoir samples for percentiles. merge
 * combines summaries built separately, and its result equals adding the same values to one
 * summary.
 */
#include "instrumentation/frame_summary.hpp"

#include <algorithm>
#include <cmath>

#include "instrumentation/time_buffer.hpp"

namespace arvex {

using std::chrono::nanoseconds;

namespace {

// Measured durations are never negative; a negative one would wrap the unsigned sums.
std::uint64_t magnitude(nanoseconds value) {
  return value.count() > 0 ? static_cast<std::uint64_t>(value.count()) : 0;
}

// splitmix64: small, fast and good enough to pick reservoir positions.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void DurationSummary::add(nanoseconds value) noexcept {
  const std::uint64_t v = magnitude(value);
  // The first value seeds both extremes, replacing the zero defaults; min_ and max_ keep the
  // signed value while the sums use its clamped magnitude.
  min_ = count_ == 0 ? value : std::min(min_, value);
  max_ = count_ == 0 ? value : std::max(max_, value);
  ++count_;
  sum_ += v;
  sum_squares_ += static_cast<Wide>(v) * v;
}

void DurationSummary::merge(const DurationSummary& other) noexcept {
  // An empty summary is skipped so that its zero min_ and max_ cannot pull the extremes.
  if (other.count_ == 0) return;
  min_ = count_ == 0 ? other.min_ : std::min(min_, other.min_);
  max_ = count_ == 0 ? other.max_ : std::max(max_, other.max_);
  count_ += other.count_;
  sum_ += other.sum_;
  sum_squares_ += other.sum_squares_;
}

nanoseconds DurationSummary::total() const noexcept {
  return nanoseconds(static_cast<nanoseconds::rep>(sum_));
}

nanoseconds DurationSummary::mean() const noexcept {
  if (count_ == 0) return nanoseconds(0);
  return nanoseconds(static_cast<nanoseconds::rep>(sum_ / count_));
}

nanoseconds DurationSummary::deviation() const noexcept {
  if (count_ == 0) return nanoseconds(0);
  // Sum of (v - m)^2 = S2 - 2 m S1 + n m^2. Unsigned arithmetic wraps, and the true result is
  // a non-negative number that fits, so the wrapped intermediate steps cancel out exactly.
  const Wide m = sum_ / count_;
  // Example: values 1, 2, 3 and 4 give m = 2 (2.5 truncated), S1 = 10 and S2 = 30, so squares = 30
  // - 40 + 16 = 6, a variance of 1.5 and a deviation of 1 ns.
  const Wide squares = sum_squares_ - 2 * m * sum_ + static_cast<Wide>(count_) * m * m;
  const long double variance = static_cast<long double>(squares) / static_cast<long double>(count_);
  return nanoseconds(static_cast<nanoseconds::rep>(std::sqrt(variance)));
}

void BoundedSample::add(nanoseconds value) {
  ++offered_;
  if (values_.size() < capacity_) {
    values_.push_back(value);
    return;
  }
  // Reservoir replacement: position is uniform in [0, offered_), so the new value enters with
  // probability capacity_ / offered_ and displaces a random kept one; with capacity 2, the third
  // value replaces one with probability 2/3.
  const std::uint64_t position = next_random(random_state_) % offered_;
  if (position < capacity_) values_[static_cast<std::size_t>(position)] = value;
}

void FrameSummary::add(const SlotStats& frame) {
  ++frames;
  latency.add(frame.total_time);
  for (const auto& [name, times] : frame.task_times) {
    for (const TaskTime& time : times) add_task_time(name, time);  // a name without times adds nothing
  }
}

void FrameSummary::add_task_time(const std::string& name, const TaskTime& time) {
  // operator[] creates the task's entry on first use, so a name appears only once it has a time;
  // the worker id keys its share the same way.
  TaskSummary& task = tasks[name];
  task.durations.add(time.duration);
  WorkerShare& share = task.workers[time.worker];
  ++share.executions;
  share.total += time.duration;
}

void FrameSummary::merge(const FrameSummary& other) {
  frames += other.frames;
  latency.merge(other.latency);
  for (const auto& [name, theirs] : other.tasks) {
    TaskSummary& task = tasks[name];
    task.durations.merge(theirs.durations);
    for (const auto& [worker, share] : theirs.workers) {
      WorkerShare& mine = task.workers[worker];
      mine.executions += share.executions;
      mine.total += share.total;
    }
  }
}

void FrameSamples::add(const SlotStats& frame) {
  latency.add(frame.total_time);
  for (const auto& [name, times] : frame.task_times) {
    if (times.empty()) continue;
    // try_emplace builds the BoundedSample with kTaskCapacity only when the name is new; later
    // frames add to the existing reservoir.
    BoundedSample& sample = tasks.try_emplace(name, kTaskCapacity).first->second;
    for (const TaskTime& time : times) sample.add(time.duration);
  }
}

}  // namespace arvex
