#pragma once
// Building the runtime of one run. The program fills an ArvexRtBuilder (its RunConfig from the
// options, the scheduler it created, the compiled graph) and calls build() once, before any
// runtime thread exists. build() checks the slot and queue settings, adopts the scheduler's
// thread layout, and assembles the dependency counter, the result map, the batch queue, the
// bound UDP sockets, the per-slot state and the engine's resolution strategy into the run's one
// SharedData; with the custom scheduler it installs the engine's node executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "arvex/expected.hpp"
#include "compiler/graph_compiled.hpp"
#include "driver/arvex_rt.hpp"
#include "instrumentation/async_recorder.hpp"
#include "runtime/run_config.hpp"
#include "scheduling/scheduler.hpp"
#include "scheduling/scheduler_config.hpp"

namespace arvex {

// Set (to any value, even empty) to skip the unchecked-wrapper selection. Read once per build.
inline constexpr const char* kDisableUncheckedWrappersEnv = "ARVEX_DISABLE_UNCHECKED_WRAPPERS";

// Everything one run needs: its settings, and the parts the caller has already made.
struct ArvexRtBuilder {
  RunConfig config;
  // Already started, workers pinned; moved into the runtime. Must not be null.
  std::unique_ptr<SchedulerImpl> scheduler;
  GraphCompiled compiled;
  // Taken just before the scheduler was created; the run's start instant.
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  // Overrides the packet channel's capacity (tests provoke full channels with a small one).
  std::optional<std::size_t> packet_channel_capacity;
  // The scheduler's recorder, kept only with config.record; without one the builder makes its
  // own.
  std::shared_ptr<AsyncRecorder> recorder;
};

// The scheduler a run with `config` asks for: its thread requests and recording. The caller
// adds the worker affinity, the recorder and the epoch, which depend on the graph and the run.
SchedulerConfig scheduler_config_for(const RunConfig& config, SchedulerKind kind);

// Consumes the builder. Fails, before creating anything, with the first of: "slots must be >=
// 1 (got 0)", the kMaxSlots limit, "batch_queue_capacity must be > 0 (got 0)"; the builder (and
// with it the scheduler, whose workers are joined) is released. Faults past the checks (a
// port that cannot be bound, memory) stop the program where they happen.
Expected<ArvexRt, std::string> build(ArvexRtBuilder builder);

}  // namespace arvex
