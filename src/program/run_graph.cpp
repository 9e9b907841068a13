/*
 * Builds and runs the runtime from start-up's state, then writes whatever outputs the options ask
 * for. An optional AsyncRecorder sized to all threads is created, and a scheduler is configured
 * from the settings and from the worker ranges the nodes request. The main thread is pinned when
 * the scheduler names a core, the graph is compiled against the scheduler's worker groups and
 * rehearsed, and the runtime is built and run under the stop-signal handlers. After the run come
 * the final snapshot, timing statistics, scheduler and runtime records, the JSON report and the
 * trace. The result is the exit status: 0, 1 on an error, or 128 plus the stop signal.
 */
#include "program/run_graph.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "arvex/fatal.hpp"
#include "compiler/compile.hpp"
#include "driver/runtime_builder.hpp"
#include "engine/frame_rehearsal.hpp"
#include "instrumentation/async_recorder.hpp"
#include "instrumentation/stats_printout.hpp"
#include "instrumentation/time_buffer_manager.hpp"
#include "instrumentation/trace_recorder.hpp"
#include "logging/log.hpp"
#include "placement/cpu_pinning.hpp"
#include "placement/worker_affinity.hpp"
#include "program/state_dump_watcher.hpp"
#include "program/stop_signals.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/state_dumper.hpp"
#include "scheduling/scheduler.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core";
constexpr std::uint64_t kRecorderIntervalMs = 1000;
constexpr int kErrorStatus = 1;

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Gathers the ranges named by nodes and post nodes; the set drops duplicates, so two nodes asking
// for the same range count once.
std::set<WorkerRangeSpec> worker_specs(const Graph& graph) {
  std::set<WorkerRangeSpec> specs;
  for (const Node& node : graph.nodes()) {
    if (node.use_workers) specs.insert(*node.use_workers);
  }
  if (const auto& post = graph.post_nodes()) {
    for (const Node& node : *post) {
      if (node.use_workers) specs.insert(*node.use_workers);
    }
  }
  return specs;
}

// Where the scheduler records go: beside the timing file as <stem>_sched.csv, else
// scheduler_record.csv in the current directory.
std::string scheduler_csv_path(const Args& args) {
  // For example, timing "out/run.v2.csv" gives name "run.v2.csv", stem "run" (cut at the first
  // dot) and "out/run_sched.csv", while "t.csv" gives "t_sched.csv".
  if (!args.timing) return "scheduler_record.csv";
  const std::string& timing = *args.timing;
  const std::size_t slash = timing.rfind('/');
  const std::string name = slash == std::string::npos ? timing : timing.substr(slash + 1);
  const std::string stem = name.substr(0, name.find('.'));
  // A timing path without a parent directory puts the CSV in the current directory.
  const std::filesystem::path parent = std::filesystem::path(timing).parent_path();
  if (parent.empty()) return stem + "_sched.csv";
  return (parent / (stem + "_sched.csv")).string();
}

// The snapshot at shutdown, replacing any earlier file; a failure is reported, not fatal.
void write_final_snapshot(const ArvexRt& runtime, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string text = StateDumper::dump(*runtime.shared());
  if (out) out << text;
  if (out) out.close();
  // One check covers a failed open, write or close, since each leaves the stream in a failed
  // state.
  if (!out) {
    write_stderr(fmt::format("state dump to {} failed: {}\n", path, std::strerror(errno)));
    return;
  }
  ARVEX_LOG_INFO(kLogTarget, "runtime state dumped", log::field("path", path));
}

}  // namespace

int run_graph(StartupState& state) {
  const Args& args = state.args;
  const RunConfig& settings = state.config;

  std::shared_ptr<AsyncRecorder> recorder;
  if (settings.record) {
    // One slot per thread of the run: 4 workers, 1 system thread and 2 receivers give 7.
    recorder = AsyncRecorder::create(settings.workers + settings.system_threads + settings.receiver_threads,
                                     kRecorderIntervalMs);
  }
  // Taken once and handed to both the scheduler and the builder, so their timestamps share one
  // reference point.
  const auto epoch = std::chrono::steady_clock::now();

  SchedulerConfig config = scheduler_config_for(settings, scheduler_kind(args.fifo, args.custom));
  const std::set<WorkerRangeSpec> specs = worker_specs(state.graph.graph);
  if (!specs.empty()) {
    ARVEX_LOG_INFO(kLogTarget, "detected unique worker specs", log::field("count", specs.size()));
    for (const WorkerRangeSpec& range_spec : specs) {
      ARVEX_LOG_DEBUG(kLogTarget, "worker spec", log::field("ws", range_spec.debug_string()));
    }
    // Affinity is set only when some node requests a worker range; otherwise the configuration
    // keeps what scheduler_config_for gave it.
    config.affinity = WorkerAffinityConfig::from_worker_specs(specs, settings.workers);
  }
  config.epoch = epoch;
  config.recorder = recorder;
  std::unique_ptr<SchedulerImpl> scheduler = create_scheduler(config);

  if (const std::optional<std::size_t> core = scheduler->main_core()) {
    (void)pin_current_thread(*core);  // refused pinning leaves the main thread where it is
    ARVEX_LOG_INFO(kLogTarget, "pinned main thread", log::field("core", *core));
  }

  const SchedulerImpl& lookup = *scheduler;
  // The lambda refers to the scheduler through `lookup`; compilation happens while `scheduler`
  // still owns that object, and the move into the builder comes after.
  GraphCompiled compiled = compile(std::move(state.graph), [&lookup](const std::optional<WorkerRangeSpec>& range_spec) {
    return lookup.worker_group(range_spec);
  });

  // A graph whose frames cannot complete would spin for ever; it is a graph problem, reported
  // like the loader's.
  if (const std::optional<std::string> fault = rehearse_frame(compiled)) {
    // fatal_stop ends the process here, with the same heading the graph loader's failure uses.
    fatal_stop("Failed to parse graph from JSON file", *fault);
  }

  ArvexRtBuilder builder;
  builder.config = settings;
  builder.scheduler = std::move(scheduler);
  builder.compiled = std::move(compiled);
  builder.epoch = epoch;
  builder.recorder = recorder;
  // build consumes the builder; its failure is a configuration error with status 1.
  auto runtime = build(std::move(builder));
  if (!runtime) {
    write_stderr(fmt::format("Config error: {}\n", runtime.error()));
    return kErrorStatus;
  }

  if (args.dump_state) {
    // The SIGUSR1 handler goes in before the watcher thread that polls the flag it sets.
    install_dump_request_handler();
    spawn_state_dump_watcher(*args.dump_state, runtime->shared());
  }

  // Handlers point at this runtime only for the length of run(); the target is cleared before the
  // result is checked, so it is cleared on a failed run too.
  install_stop_signal_handlers(runtime->shared());
  auto ran = runtime->run();
  clear_stop_signal_target();
  if (!ran) {
    write_stderr(fmt::format("Runtime error: {}\n", ran.error()));
    return kErrorStatus;
  }

  // Only after a successful run, replacing the file the watcher's numbered snapshots were named
  // after.
  if (args.dump_state) write_final_snapshot(*runtime, *args.dump_state);

  if (args.timing) {
    // The statistics are labelled with the timing file's name.
    const std::string& path = *args.timing;
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Without time buffers nothing is printed and no error is raised.
    if (const auto& timing = runtime->shared()->telemetry.time_buffers) {
      const auto printed = timing->with_buffer([&](const TimeBuffer& buffer) {
        // The first exclude_frames frames are left out of the statistics.
        return print_stats(buffer, name, std::filesystem::path(path), static_cast<std::size_t>(args.exclude_frames));
      });
      if (!printed) {
        write_stderr(printed.error() + "\n");
        return kErrorStatus;
      }
    }
  }
  if (args.record) {
    runtime->shared()->exec.scheduler->write_record(scheduler_csv_path(args));
    runtime->write_runtime_record();
  }
  if (args.report) runtime->write_json_report(*args.report, static_cast<std::size_t>(args.exclude_frames));
  if (args.trace) {
    if (const auto& trace = runtime->shared()->telemetry.trace) {
      if (const auto written = trace->write(*args.trace); !written) {
        write_stderr(written.error() + "\n");
        return kErrorStatus;
      }
      // Dropped events are reported but do not change the exit status.
      if (trace->dropped() > 0) {
        write_stderr(fmt::format("Trace: {} events dropped when a thread's buffer was full; --record-frame keeps one frame\n",
                                 trace->dropped()));
      }
    }
  }
  // A stop signal turns the status into 128 plus its number, so SIGINT (2) gives 130; any other
  // signal is labelled SIGTERM, since only those two have handlers.
  if (const std::optional<int> signal = stop_signal_received()) {
    write_stderr(fmt::format("Stopped by {}: {} of {} frames completed\n", signal == SIGINT ? "SIGINT" : "SIGTERM",
                             runtime->shared()->telemetry.frames_completed.load(), settings.max_frames));
    return 128 + *signal;
  }
  return 0;
}

}  // namespace arvex
