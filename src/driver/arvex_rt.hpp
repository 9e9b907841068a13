#pragma once
// ArvexRt: the runtime of one run, as build() returns it. A shared handle to the run's
// SharedData; every thread of the run holds a copy of the handle, and the state goes with the
// last one. A runtime runs once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "arvex/expected.hpp"
#include "driver/run_loop.hpp"
#include "runtime/runtime_reports.hpp"

namespace arvex {

class ArvexRt {
 public:
  explicit ArvexRt(std::shared_ptr<SharedData> shared) noexcept : shared_(std::move(shared)) {}

  const std::shared_ptr<SharedData>& shared() const noexcept { return shared_; }

  // One complete run, until the frame budget is spent or the time limit passes; see run_impl.
  Expected<void, std::string> run() const { return run_impl(shared_, std::nullopt); }
  // The same, also ending when `until` returns true at one of the 10 ms polls.
  Expected<void, std::string> run_until(RunPredicate until) const { return run_impl(shared_, std::move(until)); }

  // After the run: the JSON performance report (with --timing) and the note on scheduler
  // records; see runtime_reports.hpp.
  void write_json_report(const std::string& path, std::size_t exclude_frames) const {
    arvex::write_json_report(*shared_, path, exclude_frames);
  }
  void write_runtime_record() const { arvex::write_runtime_record(*shared_); }

 private:
  std::shared_ptr<SharedData> shared_;
};

}  // namespace arvex
