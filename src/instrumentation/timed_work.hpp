#pragma once
// Timing of one piece of engine work for --timing and --trace: clock readings when it starts
// and when it is added. With neither on it reads no clock and sends nothing, so the hot paths
// pay two pointer tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "instrumentation/time_buffer_manager.hpp"
#include "instrumentation/timing_point.hpp"
#include "instrumentation/trace_recorder.hpp"

namespace arvex {

class TimedWork {
 public:
  explicit TimedWork(TimeBufferManager* timing, TraceRecorder* trace = nullptr) noexcept
      : timing_(timing), trace_(trace) {
    restart();
  }

  bool enabled() const noexcept { return timing_ != nullptr || trace_ != nullptr; }

  // Adds the time since the start (or the last add) under `name` to `slot`, then starts again.
  // `name` must outlive the run (a node name or a literal): the trace keeps it.
  void add(std::size_t slot, std::string_view name, std::uint64_t worker) {
    add_call(slot, name, worker, TraceRecorder::kNoFrame, 0);
  }

  // The same for a kernel call of instance `instance` of `frame`, which the trace shows.
  void add_call(std::size_t slot, std::string_view name, std::uint64_t worker, std::int64_t frame,
                std::size_t instance) {
    if (timing_ != nullptr) {
      const TimingPoint now = TimingPoint::now(timing_->use_rdtsc());
      if (const auto elapsed = now.since(*start_)) timing_->add_task_time(slot, name, worker, *elapsed);
      start_ = now;
    }
    if (trace_ != nullptr) {
      const std::uint64_t now = trace_->now_ns();
      trace_->complete(name, trace_start_, now, frame, slot, instance);
      trace_start_ = now;
    }
  }

  // Adds the time since the start (or the last add) as `parts` times under `name`, one per
  // instance `first_instance` .. of work done together (a range kernel), summing to the whole;
  // the trace shows them one after the other.
  void add_split(std::size_t slot, std::string_view name, std::uint64_t worker, std::size_t parts,
                 std::int64_t frame = TraceRecorder::kNoFrame, std::size_t first_instance = 0) {
    if (parts == 0) return;
    if (timing_ != nullptr) {
      const TimingPoint now = TimingPoint::now(timing_->use_rdtsc());
      if (const auto elapsed = now.since(*start_)) {
        const auto count = static_cast<std::chrono::nanoseconds::rep>(parts);
        const std::chrono::nanoseconds share = *elapsed / count;
        const auto remainder = static_cast<std::size_t>(elapsed->count() % count);
        for (std::size_t i = 0; i < parts; ++i) {
          timing_->add_task_time(slot, name, worker, share + std::chrono::nanoseconds(i < remainder ? 1 : 0));
        }
      }
      start_ = now;
    }
    if (trace_ != nullptr) {
      const std::uint64_t now = trace_->now_ns();
      const std::uint64_t span = now - trace_start_;
      for (std::size_t i = 0; i < parts; ++i) {
        trace_->complete(name, trace_start_ + span * i / parts, trace_start_ + span * (i + 1) / parts, frame, slot,
                         first_instance + i);
      }
      trace_start_ = now;
    }
  }

  // Starts again without adding anything.
  void restart() noexcept {
    if (timing_ != nullptr) start_ = TimingPoint::now(timing_->use_rdtsc());
    if (trace_ != nullptr) trace_start_ = trace_->now_ns();
  }

 private:
  TimeBufferManager* timing_;
  TraceRecorder* trace_;
  std::optional<TimingPoint> start_;
  std::uint64_t trace_start_ = 0;
};

}  // namespace arvex
