#pragma once
// DispatchCtx: the parts of the run's state that dispatch and successor release read, named
// once per calling thread instead of through SharedData on every task.

#include "runtime/shared_data.hpp"

namespace arvex {

struct DispatchCtx {
  ExecCtx& exec;
  Telemetry& telemetry;
  const RunConfig& config;
  const GraphCache& cache;
  SlotData& slots;

  static DispatchCtx of(SharedData& shared) noexcept {
    return DispatchCtx{shared.exec, shared.telemetry, shared.config, shared.cache, shared.slots};
  }
};

}  // namespace arvex
