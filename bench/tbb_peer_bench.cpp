// The peer: the DAG shapes of dag_shapes.hpp on oneTBB's flow graph, measured the way the
// engine benchmark measures Arvex, so that the two can be compared row by row.
//
// Every instance of every node is one continue_node with empty work; an instance's
// predecessors are its edges. S copies of the DAG keep S frames in flight: the sink of a copy
// starts that copy's next frame (puts to its sources) until N frames have started. Two threads
// (a task_arena of two, the calling thread included), as Arvex's worker and resolution thread.
//
// Per configuration:
//   ns/task   (T(N) - T(1)) / ((N - 1) x tasks per frame); T(k) is the wall time of k frames
//             on a graph built beforehand (building is never timed), T(1) the median of 5.
//   p50/p99   frame latency: from the put to the copy's sources to the end of its sink.
//
//   arvex_tbb_peer_bench [--shape NAME] [--slots N] [--reps N] [--scale X] [--tsv]

#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "dag_shapes.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;
using arvex::bench::DagShape;

constexpr std::size_t kThreads = 2;

std::uint64_t now_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// One run: `copies` copies of the shape in one graph, `frames` frames in all.
class PeerRun {
 public:
  PeerRun(tbb::flow::graph& g, const DagShape& shape, std::size_t copies, std::size_t frames)
      : frames_(frames),
        first_frames_(std::min(copies, frames)),
        started_(first_frames_),
        start_ns_(copies),
        latency_ns_(frames, 0) {
    for (std::size_t k = 0; k < copies; ++k) copies_.push_back(build_copy(g, shape, k));
  }

  // Starts the first frames; the graph's wait_for_all() returns once every frame has ended.
  void start() {
    for (std::size_t k = 0; k < first_frames_; ++k) trigger(k);
  }

  std::vector<std::uint64_t> latencies() const {
    return std::vector<std::uint64_t>(latency_ns_.begin(),
                                      latency_ns_.begin() + static_cast<std::ptrdiff_t>(ended_.load()));
  }
  std::size_t ended() const { return ended_.load(); }

 private:
  struct Copy {
    std::vector<std::vector<std::unique_ptr<Node>>> nodes;  // [node][instance]
    std::vector<Node*> sources;
  };

  Copy build_copy(tbb::flow::graph& g, const DagShape& shape, std::size_t k) {
    Copy copy;
    const std::size_t last = shape.nodes.size() - 1;
    for (std::size_t n = 0; n < shape.nodes.size(); ++n) {
      std::vector<std::unique_ptr<Node>> instances;
      for (std::size_t i = 0; i < shape.nodes[n].factor; ++i) {
        if (n == last) {
          instances.push_back(std::make_unique<Node>(g, [this, k](const tbb::flow::continue_msg&) {
            sink_ended(k);
            return tbb::flow::continue_msg();
          }));
        } else {
          instances.push_back(std::make_unique<Node>(g, [](const tbb::flow::continue_msg& m) { return m; }));
        }
      }
      copy.nodes.push_back(std::move(instances));
    }
    for (std::size_t n = 0; n < shape.nodes.size(); ++n) {
      for (std::size_t i = 0; i < shape.nodes[n].factor; ++i) {
        const auto inputs = arvex::bench::instance_inputs(shape, n, i);
        if (inputs.empty()) copy.sources.push_back(copy.nodes[n][i].get());
        for (const auto& [pred, j] : inputs) tbb::flow::make_edge(*copy.nodes[pred][j], *copy.nodes[n][i]);
      }
    }
    return copy;
  }

  void trigger(std::size_t k) {
    start_ns_[k] = now_ns();
    for (Node* source : copies_[k].sources) source->try_put(tbb::flow::continue_msg());
  }

  // The sink of copy k ran: the frame ends, and the copy starts the next one if any is left.
  void sink_ended(std::size_t k) {
    const std::size_t at = ended_.fetch_add(1);
    if (at < latency_ns_.size()) latency_ns_[at] = now_ns() - start_ns_[k];
    if (started_.fetch_add(1) < frames_) trigger(k);
  }

  std::size_t frames_;
  std::size_t first_frames_;  // one per copy, up to the frame count
  std::atomic<std::size_t> started_;
  std::atomic<std::size_t> ended_{0};
  std::vector<std::uint64_t> start_ns_;  // per copy; written by the thread that starts its frame
  std::vector<std::uint64_t> latency_ns_;
  std::vector<Copy> copies_;
};

struct Result {
  double wall_ns = 0;
  std::vector<std::uint64_t> latency;
  std::size_t ended = 0;
};

Result run_once(tbb::task_arena& arena, const DagShape& shape, std::size_t copies, std::size_t frames) {
  Result out;
  arena.execute([&] {
    tbb::flow::graph g;
    PeerRun run(g, shape, copies, frames);
    const auto start = Clock::now();
    run.start();
    g.wait_for_all();
    out.wall_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    out.latency = run.latencies();
    out.ended = run.ended();
  });
  return out;
}

using arvex::bench::median;
using arvex::bench::percentile;

struct Options {
  std::string only_shape;
  std::optional<std::size_t> only_slots;
  std::size_t reps = 3;
  double scale = 1.0;
  bool tsv = false;
};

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
    if (a == "--shape") {
      o.only_shape = value();
    } else if (a == "--slots") {
      o.only_slots = std::stoul(value());
    } else if (a == "--reps") {
      o.reps = std::max<std::size_t>(1, std::stoul(value()));
    } else if (a == "--scale") {
      o.scale = std::stod(value());
    } else if (a == "--tsv") {
      o.tsv = true;
    } else {
      std::fprintf(stderr, "usage: %s [--shape NAME] [--slots N] [--reps N] [--scale X] [--tsv]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  tbb::task_arena arena(static_cast<int>(kThreads));
  if (!options.tsv) {
    std::printf("oneTBB flow graph, %zu threads, %zu reps per configuration (median reported)\n", kThreads,
                options.reps);
    std::printf("%-22s %5s %7s %6s %9s %8s %8s %8s %9s  %s\n", "shape", "slots", "frames", "tasks", "frames/s",
                "ns/task", "p50 us", "p99 us", "max us", "checks");
  }
  bool all_ok = true;
  for (const DagShape& shape : arvex::bench::dag_shapes()) {
    if (!options.only_shape.empty() && shape.name != options.only_shape) continue;
    const std::size_t tasks = arvex::bench::tasks_of(shape);
    for (const std::size_t slots : {std::size_t{1}, std::size_t{4}, std::size_t{8}}) {
      if (options.only_slots && *options.only_slots != slots) continue;
      const auto frames =
          std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<double>(shape.frames) * options.scale));
      std::vector<double> fixed;
      for (int k = 0; k < 5; ++k) fixed.push_back(run_once(arena, shape, slots, 1).wall_ns);
      const double fixed_ns = median(fixed);
      std::vector<std::pair<double, std::vector<std::uint64_t>>> reps;
      std::string checks;
      for (std::size_t k = 0; k < options.reps; ++k) {
        Result r = run_once(arena, shape, slots, frames);
        if (r.ended != frames) checks = "frames ended " + std::to_string(r.ended) + " != " + std::to_string(frames);
        reps.emplace_back((r.wall_ns - fixed_ns) / static_cast<double>(frames - 1), std::move(r.latency));
      }
      std::sort(reps.begin(), reps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      const auto& mid = reps[reps.size() / 2];
      const double per_task = mid.first / static_cast<double>(tasks);
      const double p50 = percentile(mid.second, 0.50) / 1e3;
      const double p99 = percentile(mid.second, 0.99) / 1e3;
      const double worst = percentile(mid.second, 1.0) / 1e3;
      all_ok = all_ok && checks.empty();
      if (options.tsv) {
        std::printf("%s\t%zu\t%zu\t%zu\t%.1f\t%.1f\t%.1f\t%.0f\t%s\n", shape.name.c_str(), slots, frames, tasks, per_task,
                    p50, p99, worst, checks.empty() ? "ok" : checks.c_str());
      } else {
        std::printf("%-22s %5zu %7zu %6zu %9.0f %8.1f %8.1f %8.1f %9.0f  %s\n", shape.name.c_str(), slots, frames,
                    tasks, 1e9 / mid.first, per_task, p50, p99, worst, checks.empty() ? "ok" : checks.c_str());
      }
      std::fflush(stdout);
    }
  }
  return all_ok ? 0 : 1;
}
