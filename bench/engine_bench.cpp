// Whole-graph engine figures: frames pushed through complete graphs by the real runtime (one
// pinned worker, one pinned resolution thread), for the shapes of dag_shapes.hpp (and the chain
// once more with inline continuation) at several slot counts.
//
// Per configuration (columns in printed order):
//   frames/s   (N - 1) / (T(N) - T(1)): T(k) is the wall time of ArvexRt::run() for k frames on
//              a freshly built runtime, so resolution-thread spawn/join and the first frame's
//              start-up cancel out. Building the runtime is never timed.
//   ns/task    the same time per frame divided by the tasks of a frame (sum of node factors);
//              "range" is the fastest and slowest of the repetitions, the figure their median.
//   p50/p99    frame latency: from the first kernel call of the frame's source node to the
//              return of its sink kernel (see the kernels below for how frames are told apart).
//   max        the slowest frame's latency: frames of one slot that sit behind newer frames show
//              up here long before they move p99.
//   gap        one slot only: time per frame minus the mean latency, i.e. what the engine spends
//              between a sink's return and the next frame's first source call (noticing the
//              completed frame, resetting the slot, dispatching the next frame across cores).
//   fixed      T(1), median of a few runs: thread start, one frame, join.
//   s2s ns/t   cross-check of ns/task from the sink kernel's own clock: (last sink end - first
//              sink end) / (N - 1) / tasks, which excludes start-up and shut-down entirely.
//   other%     CPU time other processes took while the configuration ran; a configuration above
//              3 % is measured again (--retries times) and the least disturbed attempt printed.
//   trip ns    core-to-core cache-line round trip just before / just after (see ping_pong_ns).
//
// A plain program rather than a Google Benchmark one: each measurement is a whole run with its
// own threads, and the figures need the per-frame samples the kernels collect.
//
//   arvex_engine_bench [--scheduler pool|fifo|custom] [--shape NAME] [--slots N] [--reps N]
//                      [--scale X] [--retries N] [--inline-continuation] [--coalesce-barriers]
//                      [--no-fanout-bulk] [--tsv]
//   arvex_engine_bench --graph-json SHAPE   prints the shape as a graph file of "noop" kernels

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_stats.hpp"
#include "arvex/register_kernel.hpp"
#include "dag_shapes.hpp"
#include "compiler/compile.hpp"
#include "driver/runtime_builder.hpp"
#include "graph/graph_loader.hpp"
#include "placement/core_allocation.hpp"
#include "placement/cpu_pinning.hpp"
#include "runtime/shared_data.hpp"
#include "scheduling/scheduler.hpp"

namespace arvex {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t now_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// ---------------------------------------------------------------------------------------------
// Kernels. Frames are not visible to kernels, so the frame's start time travels with the data:
// the source returns its call time as a U64, every intermediate node returns a copy of its
// first argument, and the sink subtracts the value it receives from the current time. That
// pairs each sink call with its own frame's source even when several slots interleave. The
// work per call stays trivial: one clock read at each end, one scalar copy in between.
//
// The barrier shape cannot carry the value (a "$barrier" argument delivers nothing to the
// kernel), so there the source marks the first call after the previous sink and the sink closes
// it. That is exact only when frames run strictly one after another, i.e. with one slot; with
// more slots the barrier shape reports throughput only.

struct Samples {
  std::vector<std::uint64_t> latency_ns;
  std::vector<std::uint64_t> end_ns;
  std::atomic<std::size_t> count{0};
  // Sequential marking for the barrier shape.
  std::atomic<std::uint64_t> open_start{0};
  std::atomic<bool> open{false};

  void reset(std::size_t capacity) {
    latency_ns.assign(capacity, 0);
    end_ns.assign(capacity, 0);
    count.store(0);
    open.store(false);
  }
  void add(std::uint64_t start, std::uint64_t end) noexcept {
    const std::size_t at = count.fetch_add(1, std::memory_order_relaxed);
    if (at < latency_ns.size()) {
      latency_ns[at] = end - start;
      end_ns[at] = end;
    }
  }
};

Samples g_samples;

void bench_source(const CmTypes*, std::size_t, CmTypes* result) noexcept {
  *result = CmTypes::make_u64(now_ns());
}

void bench_pass(const CmTypes* args, std::size_t count, CmTypes* result) noexcept {
  *result = count > 0 ? args[0] : CmTypes::none();
}

void bench_sink(const CmTypes* args, std::size_t count, CmTypes* result) noexcept {
  const std::uint64_t end = now_ns();
  if (count > 0 && args[0].is(CmTag::U64)) g_samples.add(args[0].get_u64(), end);
  *result = CmTypes::none();
}

void bench_seq_source(const CmTypes*, std::size_t, CmTypes* result) noexcept {
  if (!g_samples.open.load(std::memory_order_relaxed)) {
    g_samples.open_start.store(now_ns(), std::memory_order_relaxed);
    g_samples.open.store(true, std::memory_order_relaxed);
  }
  *result = CmTypes::none();
}

void bench_seq_sink(const CmTypes*, std::size_t, CmTypes* result) noexcept {
  const std::uint64_t end = now_ns();
  g_samples.add(g_samples.open_start.load(std::memory_order_relaxed), end);
  g_samples.open.store(false, std::memory_order_relaxed);
  *result = CmTypes::none();
}

ARVEX_REGISTER_KERNEL("bench_source", bench_source);
ARVEX_REGISTER_KERNEL("bench_pass", bench_pass);
ARVEX_REGISTER_KERNEL("bench_sink", bench_sink);
ARVEX_REGISTER_KERNEL("bench_seq_source", bench_seq_source);
ARVEX_REGISTER_KERNEL("bench_seq_sink", bench_seq_sink);

// ---------------------------------------------------------------------------------------------
// Graph pieces, built the way the loader produces them.

std::vector<std::int64_t> offsets(std::size_t count) {
  std::vector<std::int64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int64_t>(i);
  return out;
}

Arg edge(CmTypes kind, std::uint16_t from, std::vector<std::int64_t> offs,
         std::optional<std::size_t> group_by) {
  Arg arg;
  arg.pred = PredRef{from, std::move(offs), group_by};
  arg.value = std::move(kind);
  return arg;
}
Arg res(std::uint16_t from, std::vector<std::int64_t> offs = {0}) {
  return edge(CmTypes::make_res(from), from, std::move(offs), std::nullopt);
}
Arg barrier(std::uint16_t from, std::vector<std::int64_t> offs,
            std::optional<std::size_t> group_by) {
  return edge(CmTypes::make_barrier(std::to_string(from)), from, std::move(offs), group_by);
}

Node node(std::uint16_t id, std::string name, std::string function, std::size_t factor,
          std::vector<Arg> args = {}) {
  Node n;
  n.id = id;
  n.name = std::move(name);
  n.function = std::move(function);
  n.factor = factor;
  n.args = std::move(args);
  return n;
}

GraphCompiled compile_nodes(const std::vector<Node>& nodes) {
  GraphSpec loaded;
  for (const Node& n : nodes) loaded.graph.add_node(n);
  // Init objects 0 and 1 stand for "$index" and "$workers", as the loader lays them out.
  loaded.init_objects = {{CmTypes::make_usize(0)}, {CmTypes::make_usize(1)}};
  // One worker group: no node names a worker range.
  return compile(std::move(loaded), [](const auto&) { return kGlobalWorkerGroup; });
}

// The Arvex nodes of a shape: the source returns its call time, every other node a copy of
// its first argument, and the sink turns what it receives into the frame's latency. Shapes
// whose start cannot travel with the data mark frames sequentially instead.
std::vector<Node> nodes_of(const bench::DagShape& shape) {
  std::vector<Node> nodes;
  for (std::size_t id = 0; id < shape.nodes.size(); ++id) {
    const bench::DagNode& n = shape.nodes[id];
    std::vector<Arg> args;
    for (const bench::DagInput& in : n.inputs) {
      const auto pred = static_cast<std::uint16_t>(in.pred);
      const std::size_t f = shape.nodes[in.pred].factor;
      switch (in.kind) {
        case bench::InputKind::Same: args.push_back(res(pred)); break;
        case bench::InputKind::All: args.push_back(res(pred, offsets(f))); break;
        case bench::InputKind::Barrier: args.push_back(barrier(pred, offsets(f), in.group_by)); break;
      }
    }
    const char* function = n.inputs.empty()                 ? (shape.carries_start ? "bench_source" : "bench_seq_source")
                           : id + 1 == shape.nodes.size() ? (shape.carries_start ? "bench_sink" : "bench_seq_sink")
                                                            : "bench_pass";
    nodes.push_back(node(static_cast<std::uint16_t>(id), n.name, function, n.factor, std::move(args)));
  }
  return nodes;
}

// ---------------------------------------------------------------------------------------------
// Running.

// The engine switches a whole benchmark run uses.
struct Switches {
  bool inline_continuation = false;
  bool coalesce_barriers = false;
  bool no_fanout_bulk = false;
};

// A measured row: a DAG shape, and whether it runs with inline continuation whatever the switches.
struct Shape {
  std::string name;
  bench::DagShape dag;
  bool inline_continuation = false;
};

struct RunResult {
  double wall_ns = 0;
  std::size_t frames_completed = 0;
  std::size_t sink_calls = 0;
  bool ok = true;
  std::string error;
};

// Prints a notice when a run takes far longer than it should, so that a hang can be attached to
// with gdb; gives up on the process after a minute.
class Watchdog {
 public:
  Watchdog() : thread_([this] { loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void arm(std::string what) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    armed_at_ = Clock::now();
    armed_ = true;
    ++epoch_;
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    std::uint64_t warned_epoch = 0;
    while (!stop_) {
      cv_.wait_for(lock, std::chrono::seconds(1));
      if (!armed_) continue;
      const auto waited = Clock::now() - armed_at_;
      if (waited > std::chrono::seconds(10) && warned_epoch != epoch_) {
        warned_epoch = epoch_;
        std::fprintf(stderr, "WATCHDOG: %s still running after 10 s (pid %d)\n", what_.c_str(),
                     ::getpid());
      }
      if (waited > std::chrono::seconds(60)) {
        std::fprintf(stderr, "WATCHDOG: %s hung for 60 s, aborting\n", what_.c_str());
        std::abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::string what_;
  Clock::time_point armed_at_;
  bool armed_ = false;
  bool stop_ = false;
  std::uint64_t epoch_ = 0;
  std::thread thread_;  // last: starts once the members above exist
};

RunResult run_once(const Shape& shape, std::size_t slots, std::size_t frames, SchedulerKind kind,
                   const Switches& switches, Watchdog& dog) {
  RunResult out;
  ArvexRtBuilder builder;
  builder.config.core_offset = 0;  // resolution thread on core 0, the worker on core 1
  builder.config.receiver_threads = 0;
  builder.config.slots = slots;
  builder.config.max_frames = frames;
  builder.config.inline_continuation = shape.inline_continuation || switches.inline_continuation;
  builder.config.coalesce_barriers = switches.coalesce_barriers;
  builder.config.no_fanout_bulk = switches.no_fanout_bulk;
  builder.epoch = Clock::now();
  builder.scheduler = create_scheduler(scheduler_config_for(builder.config, kind));
  builder.compiled = compile_nodes(nodes_of(shape.dag));
  Expected<ArvexRt, std::string> rt = build(std::move(builder));
  if (!rt) {
    out.ok = false;
    out.error = rt.error();
    return out;
  }
  g_samples.reset(frames + 16);
  dog.arm(shape.name + " slots=" + std::to_string(slots) + " frames=" + std::to_string(frames));
  const auto start = Clock::now();
  const Expected<void, std::string> ran = rt->run();
  const auto end = Clock::now();
  dog.disarm();
  out.wall_ns = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  out.frames_completed = rt->shared()->telemetry.frames_completed.load();
  out.sink_calls = g_samples.count.load();
  if (!ran) {
    out.ok = false;
    out.error = ran.error();
  }
  return out;
}

using bench::median;
using bench::percentile;

// CPU time the rest of the machine took while a configuration ran, from /proc: all busy and
// stolen ticks minus this process's own. Both cores are ours for the run (the worker and the
// resolution thread spin), so anything here was taken from the measurement.
struct CpuTicks {
  std::uint64_t busy = 0;  // every CPU, including steal
  std::uint64_t total = 0;
  std::uint64_t self = 0;

  static CpuTicks now() {
    CpuTicks t;
    if (std::FILE* f = std::fopen("/proc/stat", "r")) {
      unsigned long long v[8] = {};
      if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                      &v[4], &v[5], &v[6], &v[7]) == 8) {
        for (const unsigned long long x : v) t.total += x;
        t.busy = t.total - v[3] - v[4];
      }
      std::fclose(f);
    }
    if (std::FILE* f = std::fopen("/proc/self/stat", "r")) {
      char buf[1024] = {};
      const std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
      buf[n] = 0;
      // Fields after the command name, which ends at the last ')': utime and stime are 14 and 15.
      if (const char* p = std::strrchr(buf, ')')) {
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) == 2) {
          t.self = utime + stime;
        }
      }
      std::fclose(f);
    }
    return t;
  }
  // Percent of all CPU time in [a, b] used by other processes (or stolen by the host).
  static double foreign_percent(const CpuTicks& a, const CpuTicks& b) {
    const double total = static_cast<double>(b.total - a.total);
    if (total <= 0) return 0;
    const double foreign =
        static_cast<double>(b.busy - a.busy) - static_cast<double>(b.self - a.self);
    return std::max(0.0, 100.0 * foreign / total);
  }
};

// Round trip of one cache line between the two engine cores, in ns: the floor under every
// hand-over between the worker and the resolution thread. Measured before and after each
// configuration because the host moves this machine's two virtual CPUs around (about 110 ns
// when they share a physical core's caches, about 460 ns when they do not) and the engine's
// per-task cost follows it; rows are only comparable at similar values.
double ping_pong_ns() {
  const std::vector<std::size_t> cores = usable_cores();
  if (cores.size() < 2) return 0;
  // Rounds are capped by time too: with another process on one of the cores, each round can
  // wait for a scheduler time slice.
  constexpr std::int64_t kMaxRounds = 200000;
  constexpr auto kMaxTime = std::chrono::milliseconds(100);
  constexpr std::int64_t kStop = -1;
  alignas(64) std::atomic<std::int64_t> ball{0};
  std::thread other([&] {
    pin_current_thread(cores[1]);
    for (std::int64_t seen = 0;;) {
      while ((seen = ball.load(std::memory_order_acquire)) % 2 == 0) {
      }
      if (seen == kStop) return;
      ball.store(seen + 1, std::memory_order_release);
    }
  });
  double result = 0;
  std::thread self([&] {
    pin_current_thread(cores[0]);
    const auto start = Clock::now();
    std::int64_t rounds = 0;
    while (rounds < kMaxRounds && (rounds % 1024 != 0 || Clock::now() - start < kMaxTime)) {
      ball.store(2 * rounds + 1, std::memory_order_release);
      while (ball.load(std::memory_order_acquire) != 2 * rounds + 2) {
      }
      ++rounds;
    }
    const auto elapsed = Clock::now() - start;
    ball.store(kStop, std::memory_order_release);
    result =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        static_cast<double>(rounds);
  });
  self.join();
  other.join();
  return result;
}

struct Options {
  SchedulerKind kind = SchedulerKind::Pool;
  Switches switches;
  bool tsv = false;                       // tab-separated rows, for scripts
  std::optional<std::string> graph_json;  // print this shape as an arvex-core graph file
  std::string only_shape;
  std::optional<std::size_t> only_slots;
  std::size_t reps = 3;
  double scale = 1.0;
  std::size_t retries = 2;  // re-measurements of a configuration that other processes disturbed
};

const char* kind_name(SchedulerKind kind) {
  switch (kind) {
    case SchedulerKind::PoolFifo:
      return "fifo";
    case SchedulerKind::Custom:
      return "custom";
    case SchedulerKind::Pool:
      break;
  }
  return "pool";
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--scheduler") {
      const std::string v = value();
      o.kind = v == "fifo"     ? SchedulerKind::PoolFifo
               : v == "custom" ? SchedulerKind::Custom
                               : SchedulerKind::Pool;
    } else if (a == "--shape") {
      o.only_shape = value();
    } else if (a == "--slots") {
      o.only_slots = std::stoul(value());
    } else if (a == "--reps") {
      o.reps = std::max<std::size_t>(1, std::stoul(value()));
    } else if (a == "--scale") {
      o.scale = std::stod(value());
    } else if (a == "--retries") {
      o.retries = std::stoul(value());
    } else if (a == "--inline-continuation") {
      o.switches.inline_continuation = true;
    } else if (a == "--coalesce-barriers") {
      o.switches.coalesce_barriers = true;
    } else if (a == "--no-fanout-bulk") {
      o.switches.no_fanout_bulk = true;
    } else if (a == "--tsv") {
      o.tsv = true;
    } else if (a == "--graph-json") {
      o.graph_json = value();
    } else {
      std::fprintf(stderr,
                   "usage: %s [--scheduler pool|fifo|custom] [--shape NAME] [--slots N] [--reps N] "
                   "[--scale X] [--retries N] [--inline-continuation] [--coalesce-barriers] "
                   "[--no-fanout-bulk] [--tsv] [--graph-json SHAPE]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// One printed row: a configuration measured over options.reps runs.
struct Row {
  std::size_t frames = 0;
  double per_frame_ns = 0;  // the median run's
  double min_per_frame_ns = 0;
  double max_per_frame_ns = 0;
  double s2s_per_frame_ns = 0;
  double fixed_ns = 0;
  double foreign = 0;
  double round_trip_before = 0;
  double round_trip_after = 0;
  std::vector<std::uint64_t> latency;  // the median run's
  std::string checks;
};

// Configurations disturbed by more than this much foreign CPU time are measured again.
constexpr double kNoisyPercent = 3.0;

Row measure(const Shape& shape, std::size_t slots, std::size_t frames, const Options& options,
            Watchdog& dog) {
  constexpr std::size_t kFixedRuns = 5;
  Row row;
  row.frames = frames;
  const auto check = [&](const RunResult& r, std::size_t want) {
    if (!r.ok) row.checks += " run failed: " + r.error + ";";
    if (r.frames_completed != want) {
      row.checks += " frames_completed " + std::to_string(r.frames_completed) +
                    " != " + std::to_string(want) + ";";
    }
    if (r.sink_calls != want) {
      row.checks +=
          " sink calls " + std::to_string(r.sink_calls) + " != " + std::to_string(want) + ";";
    }
  };
  row.round_trip_before = ping_pong_ns();
  const CpuTicks before = CpuTicks::now();

  // One frame: the fixed cost of a run (thread start and join plus one frame).
  std::vector<double> fixed;
  for (std::size_t k = 0; k < kFixedRuns; ++k) {
    const RunResult r = run_once(shape, slots, 1, options.kind, options.switches, dog);
    check(r, 1);
    fixed.push_back(r.wall_ns);
  }
  row.fixed_ns = median(fixed);

  struct Rep {
    double per_frame_ns;
    double s2s_per_frame_ns;
    std::vector<std::uint64_t> latency;
  };
  std::vector<Rep> reps;
  for (std::size_t k = 0; k < options.reps; ++k) {
    const RunResult r = run_once(shape, slots, frames, options.kind, options.switches, dog);
    check(r, frames);
    const std::size_t n = std::min(r.sink_calls, g_samples.latency_ns.size());
    Rep rep;
    rep.per_frame_ns = (r.wall_ns - row.fixed_ns) / static_cast<double>(frames - 1);
    std::vector<std::uint64_t> ends(g_samples.end_ns.begin(),
                                    g_samples.end_ns.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(ends.begin(), ends.end());
    rep.s2s_per_frame_ns =
        n > 1 ? static_cast<double>(ends.back() - ends.front()) / static_cast<double>(n - 1) : 0;
    rep.latency.assign(g_samples.latency_ns.begin(),
                       g_samples.latency_ns.begin() + static_cast<std::ptrdiff_t>(n));
    reps.push_back(std::move(rep));
  }
  row.foreign = CpuTicks::foreign_percent(before, CpuTicks::now());
  row.round_trip_after = ping_pong_ns();
  std::sort(reps.begin(), reps.end(),
            [](const Rep& a, const Rep& b) { return a.per_frame_ns < b.per_frame_ns; });
  Rep& mid = reps[reps.size() / 2];
  row.per_frame_ns = mid.per_frame_ns;
  row.min_per_frame_ns = reps.front().per_frame_ns;
  row.max_per_frame_ns = reps.back().per_frame_ns;
  row.s2s_per_frame_ns = mid.s2s_per_frame_ns;
  row.latency = std::move(mid.latency);
  return row;
}

void print_row(const Shape& shape, std::size_t slots, std::size_t tasks, const Row& row, bool tsv) {
  const bool has_latency = (shape.dag.carries_start || slots == 1) && !row.latency.empty();
  const auto per_task = [&](double per_frame) { return per_frame / static_cast<double>(tasks); };
  char range[48];
  std::snprintf(range, sizeof(range), "%.0f-%.0f", per_task(row.min_per_frame_ns),
                per_task(row.max_per_frame_ns));
  char p50[32] = "-";
  char p99[32] = "-";
  char worst[32] = "-";
  char gap[32] = "-";
  char trip[48];
  std::snprintf(trip, sizeof(trip), "%.0f/%.0f", row.round_trip_before, row.round_trip_after);
  if (has_latency) {
    std::snprintf(p50, sizeof(p50), "%.1f", percentile(row.latency, 0.50) / 1e3);
    std::snprintf(p99, sizeof(p99), "%.1f", percentile(row.latency, 0.99) / 1e3);
    std::snprintf(worst, sizeof(worst), "%.0f", percentile(row.latency, 1.0) / 1e3);
    if (slots == 1) {
      double sum = 0;
      for (const std::uint64_t v : row.latency) sum += static_cast<double>(v);
      std::snprintf(gap, sizeof(gap), "%.1f",
                    (row.per_frame_ns - sum / static_cast<double>(row.latency.size())) / 1e3);
    }
  }
  if (tsv) {
    std::printf("%s\t%zu\t%zu\t%zu\t%.1f\t%s\t%s\t%s\t%.0f\t%.0f\t%s\n", shape.name.c_str(), slots, row.frames,
                tasks, per_task(row.per_frame_ns), p50, p99, worst, row.round_trip_before, row.round_trip_after,
                row.checks.empty() ? "ok" : row.checks.c_str());
    std::fflush(stdout);
    return;
  }
  std::printf("%-22s %5zu %7zu %6zu %9.0f %8.1f %9s %8s %8s %9s %7s %8.0f %8.1f %6.1f %9s  %s\n",
              shape.name.c_str(), slots, row.frames, tasks, 1e9 / row.per_frame_ns,
              per_task(row.per_frame_ns), range, p50, p99, worst, gap, row.fixed_ns / 1e3,
              per_task(row.s2s_per_frame_ns), row.foreign, trip,
              row.checks.empty() ? "ok" : row.checks.c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace arvex

int main(int argc, char** argv) {
  using namespace arvex;
  const Options options = parse(argc, argv);
  std::vector<Shape> shapes;
  for (const bench::DagShape& dag : bench::dag_shapes()) {
    shapes.push_back({dag.name, dag, false});
    // The chain is where inline continuation matters most: a row of its own with it on.
    if (dag.name == "chain 32") shapes.push_back({"chain 32 inline", dag, true});
  }
  if (options.graph_json) {
    for (const Shape& shape : shapes) {
      if (shape.name != *options.graph_json) continue;
      std::fputs(bench::graph_json(shape.dag, "noop").c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "no shape named '%s'\n", options.graph_json->c_str());
    return 2;
  }
  const std::vector<std::size_t> slot_counts = {1, 4, 8};
  Watchdog dog;

  if (!options.tsv) {
    std::printf(
        "scheduler %s%s%s%s, 1 worker + 1 resolution thread, %zu reps per configuration (median "
        "reported)\n",
        kind_name(options.kind), options.switches.inline_continuation ? " --inline-continuation" : "",
        options.switches.coalesce_barriers ? " --coalesce-barriers" : "",
        options.switches.no_fanout_bulk ? " --no-fanout-bulk" : "", options.reps);
  }
  if (!options.tsv) std::printf("%-22s %5s %7s %6s %9s %8s %9s %8s %8s %9s %7s %8s %8s %6s %9s  %s\n", "shape",
              "slots", "frames", "tasks", "frames/s", "ns/task", "range", "p50 us", "p99 us",
              "max us", "gap us", "fixed us", "s2s ns/t", "other%", "trip ns", "checks");
  // --shape picks the shape of exactly that name, else every shape whose name contains it.
  const bool exact = std::any_of(shapes.begin(), shapes.end(),
                                 [&](const Shape& s) { return s.name == options.only_shape; });
  const auto selected = [&](const Shape& s) {
    if (options.only_shape.empty()) return true;
    return exact ? s.name == options.only_shape
                 : s.name.find(options.only_shape) != std::string::npos;
  };
  bool all_ok = true;
  for (const Shape& shape : shapes) {
    if (!selected(shape)) continue;
    const std::size_t tasks = bench::tasks_of(shape.dag);
    for (const std::size_t slots : slot_counts) {
      if (options.only_slots && *options.only_slots != slots) continue;
      const auto frames = std::max<std::size_t>(
          16, static_cast<std::size_t>(static_cast<double>(shape.dag.frames) * options.scale));
      Row row = measure(shape, slots, frames, options, dog);
      for (std::size_t attempt = 0; attempt < options.retries && row.foreign > kNoisyPercent;
           ++attempt) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Row again = measure(shape, slots, frames, options, dog);
        if (again.foreign < row.foreign) row = std::move(again);
      }
      all_ok = all_ok && row.checks.empty();
      print_row(shape, slots, tasks, row, options.tsv);
    }
  }
  return all_ok ? 0 : 1;
}
