/*
 * Builds a JSON performance report from a TimeBuffer. worker_frames supplies the steady frames'
 * summaries and samples, and from these come per-node statistics, a critical path over the given
 * graph edges, per-worker utilization, bottleneck hints, a scheduling-overhead diagnostic and
 * optimization suggestions. write_json_report calls build_json_report and writes the text to a
 * file. When the build, the file creation or the write fails, it logs the error instead of
 * throwing.
 */
#include "instrumentation/performance_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "instrumentation/steady_frames.hpp"
#include "logging/log.hpp"

namespace arvex {
namespace {

constexpr std::string_view kLogTarget = "arvex_core::performance_report";

// The default object is a std::map, which gives the keys in byte order.
using Json = nlohmann::json;

// Rounding half away from zero, as std::round does.
double r2(double x) {
  // r2 keeps two decimals and r1 one: r2(12.345678) = 12.35.
  return std::round(x * 100.0) / 100.0;
}
double r1(double x) {
  return std::round(x * 10.0) / 10.0;
}

double to_us(std::chrono::nanoseconds d) {
  return static_cast<double>(d.count()) / 1000.0;
}

// The value at the index nearest to (count - 1) * q, halves away from zero; `values` not empty.
double percentile_us(std::vector<std::chrono::nanoseconds> values, double q) {
  // The sample is taken by value, so sorting leaves the caller's reservoir in its own order.
  std::sort(values.begin(), values.end());
  const std::size_t last = values.size() - 1;
  // Example: 100 values and q = 0.99 give round(98.01) = index 98; the min guards against q above
  // 1.
  const auto index = static_cast<std::size_t>(std::round(static_cast<double>(last) * q));
  return to_us(values[std::min(index, last)]);
}

std::map<std::string, NodeStats> compute_node_stats(const FrameSummary& steady, const FrameSamples& samples,
                                                     double capacity_us) {
  std::map<std::string, NodeStats> stats;
  for (const auto& [name, task] : steady.tasks) {
    const DurationSummary& times = task.durations;
    if (times.count() == 0) continue;
    NodeStats s;
    s.invocations = times.count();
    s.total_exec_us = to_us(times.total());
    // The mean comes from the microsecond total, not from the truncated DurationSummary::mean, so
    // it keeps fractions of a nanosecond.
    s.mean_exec_us = s.total_exec_us / static_cast<double>(times.count());
    // at() expects a sample under each summarized task name; without one it throws
    // std::out_of_range.
    s.p99_exec_us = percentile_us(samples.tasks.at(name).values(), 0.99);
    // capacity_us is the summed frame latency times the worker count, so pct_of_total is the
    // node's share of all workers' time; 2,000 µs out of 10,000 µs on 4 workers is 5 %.
    s.pct_of_total = capacity_us > 0 ? s.total_exec_us / capacity_us * 100.0 : 0.0;
    stats.emplace(name, s);
  }
  return stats;
}

struct OverheadDiagnostic {
  double critical_path_exec_us = 0.0;
  double overhead_us = 0.0;
  double overhead_pct = 0.0;
  std::string interpretation;
};

OverheadDiagnostic diagnose_overhead(double mean_latency_us,
                                     const std::optional<ReportCriticalPath>& path) {
  OverheadDiagnostic d;
  const double a = mean_latency_us;
  // Without a critical path the whole mean latency counts as overhead, 100 % whenever the latency
  // is positive.
  if (!path) {
    d.overhead_us = std::max(a, 0.0);
    d.overhead_pct = a > 0 ? d.overhead_us / a * 100.0 : 0.0;
    d.interpretation = "critical path unavailable — pass graph edges to enable diagnostics";
    return d;
  }
  d.critical_path_exec_us = path->estimated_latency_us;
  // Overhead is the mean latency beyond the path's estimated execution, never below zero; 100 µs
  // against a 30 µs path gives 70 µs, 70 %, the second band.
  d.overhead_us = std::max(a - path->estimated_latency_us, 0.0);
  d.overhead_pct = a > 0 ? d.overhead_us / a * 100.0 : 0.0;
  const double pct = d.overhead_pct;
  if (pct >= 80) {
    d.interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead — reducing task count via graph coarsening will "
        "have high impact; try larger tile_size or group_size in your graph builder, or enable "
        "coalesce_barriers=True",
        pct);
  } else if (pct >= 50) {
    d.interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead — consider coalesce_barriers=True, "
        "batching_size tuning, or inline_continuation=True",
        pct);
  } else if (pct >= 20) {
    d.interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead — mixed profile; try both kernel optimization "
        "and scheduling knobs",
        pct);
  } else {
    d.interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead — compute-bound; focus on kernel optimization "
        "rather than graph structure",
        pct);
  }
  return d;
}

Json suggestion_json(const OptimizationSuggestion& s) {
  Json value;  // null unless the suggestion names a value
  // Only the uint64 and bool alternatives of suggested_value are written; any other leaves the
  // JSON value null.
  if (const auto* number = std::get_if<std::uint64_t>(&s.suggested_value)) value = *number;
  if (const auto* flag = std::get_if<bool>(&s.suggested_value)) value = *flag;
  return Json{{"action", s.action},
              {"category", s.category},
              {"confidence", s.confidence},
              {"description", s.description},
              {"estimated_speedup", s.estimated_speedup},
              {"knob", s.knob},
              {"priority", s.priority},
              {"suggested_value", std::move(value)}};
}

}  // namespace

std::optional<ReportCriticalPath> find_critical_path(
    const std::vector<NodeEdges>& edges, const std::map<std::string, NodeStats>& node_stats) {
  // No edges means no path; the report then writes critical_path as null.
  if (edges.empty()) return std::nullopt;
  const std::size_t n = edges.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i)
    index.insert_or_assign(edges[i].node, i);  // a repeated name: the later node

  std::vector<std::vector<std::size_t>> successors(n);
  std::vector<std::size_t> incoming(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string& name : edges[i].successors) {
      const auto it = index.find(name);
      // A successor name that matches no node is ignored, adding neither an edge nor an incoming
      // count.
      if (it == index.end()) continue;
      successors[i].push_back(it->second);
      ++incoming[it->second];
    }
  }

  std::vector<std::size_t> order;
  std::deque<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i) {
    // Kahn's topological order: a node is appended once all its predecessors are. Nodes on a
    // cycle, or reachable only through one, never reach zero incoming edges and stay out of order.
    if (incoming[i] == 0) ready.push_back(i);
  }
  while (!ready.empty()) {
    const std::size_t u = ready.front();
    ready.pop_front();
    order.push_back(u);
    for (std::size_t v : successors[u]) {
      if (--incoming[v] == 0) ready.push_back(v);
    }
  }

  std::vector<double> weight(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = node_stats.find(edges[i].node);
    if (it != node_stats.end()) weight[i] = it->second.mean_exec_us;
  }
  // Longest-path relaxation in topological order: distance[v] becomes the heaviest chain of mean
  // execution times ending at v, v included. Nodes outside order never relax their successors, and
  // a node absent from node_stats weighs zero.
  std::vector<double> distance = weight;
  std::vector<std::size_t> predecessor(n, kNone);
  for (std::size_t u : order) {
    for (std::size_t v : successors[u]) {
      if (distance[u] + weight[v] > distance[v]) {
        distance[v] = distance[u] + weight[v];
        predecessor[v] = u;
      }
    }
  }

  std::size_t end = 0;
  for (std::size_t i = 1; i < n; ++i) {
    // end starts at node 0, so a single node, or distances that are all zero, still yield a path.
    if (distance[i] >= distance[end]) end = i;  // ties go to the later node
  }
  ReportCriticalPath path;
  path.estimated_latency_us = distance[end];
  // Follows predecessors back from end to a node that has none, then reverses so the path lists
  // from its start.
  for (std::size_t i = end; i != kNone; i = predecessor[i]) path.nodes.push_back(edges[i].node);
  std::reverse(path.nodes.begin(), path.nodes.end());
  return path;
}

std::optional<std::string> build_json_report(const TimeBuffer& buffer,
                                             const std::vector<NodeEdges>& edges,
                                             std::size_t exclude_frames) {
  const WorkerFrames frames = worker_frames(buffer, exclude_frames);
  // No steady frames, whether all were excluded or none were recorded, gives no report.
  if (frames.steady.frames == 0) return std::nullopt;
  const std::uint64_t s_u64 = frames.steady.frames;
  const auto s_double = static_cast<double>(s_u64);

  const double latency_sum = to_us(frames.steady.latency.total());
  const double mean_latency = latency_sum / s_double;
  // Throughput divides frames by their summed latency in seconds, not by wall time: 1,000 frames
  // over 50,000 µs give 20,000 frames per second.
  const double throughput = latency_sum > 0 ? r1(s_double / (latency_sum / 1e6)) : 0.0;

  std::map<std::uint64_t, double> busy_us;
  for (const auto& [name, task] : frames.steady.tasks) {
    for (const auto& [worker, share] : task.workers) {
      // Times recorded under kNoWorker belong to no worker and are left out of utilization.
      if (worker != kNoWorker) busy_us[worker] += to_us(share.total);
    }
  }
  const std::uint64_t largest_worker = busy_us.empty() ? 0 : busy_us.rbegin()->first;
  // Workers count up to the highest id seen, so an idle worker with a lower id still counts; with
  // no worker times the count is 1.
  const double worker_count = busy_us.empty() ? 1.0 : static_cast<double>(largest_worker) + 1.0;
  const std::map<std::string, NodeStats> stats =
      compute_node_stats(frames.steady, frames.steady_samples, latency_sum * worker_count);

  const std::optional<ReportCriticalPath> path = find_critical_path(edges, stats);
  std::unordered_set<std::string_view> path_names;
  if (path) path_names.insert(path->nodes.begin(), path->nodes.end());
  const auto on_path = [&path_names](const std::string& name) { return path_names.contains(name); };

  std::vector<double> busy_pct(static_cast<std::size_t>(largest_worker) + 1, 0.0);
  // The denominator equals the summed latency, so a worker busy 40,000 µs out of 50,000 µs shows
  // 80 %; a worker without times stays at 0.
  const double busy_denominator = mean_latency * s_double;
  if (busy_denominator > 0) {
    for (const auto& [worker, time] : busy_us)
      busy_pct[static_cast<std::size_t>(worker)] = time / busy_denominator * 100.0;
  }

  // Nodes by total time, largest first; the stable sort keeps equal totals in name order.
  std::vector<std::pair<std::string, NodeStats>> per_node(stats.begin(), stats.end());
  std::stable_sort(per_node.begin(), per_node.end(), [](const auto& a, const auto& b) {
    return a.second.total_exec_us > b.second.total_exec_us;
  });

  std::vector<std::string> hints;
  for (const auto& [name, st] : per_node) {
    if (on_path(name) && st.pct_of_total > 20) {
      hints.push_back(fmt::format(
          "node '{}' is on the critical path and accounts for {:.1f}% of total compute time", name,
          st.pct_of_total));
    }
  }
  // busy_pct holds at least one element, so max_element never returns end.
  const double busy_max = *std::max_element(busy_pct.begin(), busy_pct.end());
  double busy_mean = 0.0;
  for (double b : busy_pct) busy_mean += b;
  busy_mean /= static_cast<double>(busy_pct.size());
  for (std::size_t w = 0; w < busy_pct.size(); ++w) {
    // Triggered by the gap to the busiest worker but reported against the mean.
    if (busy_max - busy_pct[w] > 10) {
      // Example: busy 90 % and 75 % give a mean of 82.5; worker 1 trails the busiest by 15 and is
      // reported 7.5 % below average.
      hints.push_back(fmt::format(
          "worker {} utilization ({:.1f}%) is {:.1f}% below average — possible load imbalance", w,
          busy_pct[w], busy_mean - busy_pct[w]));
    }
  }
  if (mean_latency > 0 && path && path->estimated_latency_us / mean_latency > 0.8) {
    hints.push_back(
        fmt::format("critical path accounts for {:.1f}% of average frame latency — limited "
                    "parallelism gains from adding workers",
                    path->estimated_latency_us / mean_latency * 100.0));
  }

  std::uint64_t tasks_per_frame = 0;
  // Per-frame counts are truncated: 250 invocations over 100 frames count as 2.
  for (const auto& [name, st] : stats) tasks_per_frame += st.invocations / s_u64;
  std::uint64_t max_node_factor = 0;
  if (path) {
    for (const std::string& name : path->nodes) {
      const auto it = stats.find(name);
      if (it != stats.end())
        max_node_factor = std::max(max_node_factor, it->second.invocations / s_u64);
    }
  }
  const OverheadDiagnostic overhead = diagnose_overhead(mean_latency, path);
  const std::vector<OptimizationSuggestion> suggestions = generate_optimization_suggestions(
      max_node_factor, tasks_per_frame, path, busy_pct, overhead.overhead_pct);

  Json report = Json::object();
  report["bottleneck_hints"] = hints;
  if (path) {
    constexpr std::size_t kSampleNodes = 5;
    // At most five path nodes are listed; 8 nodes give five names followed by "... (3 more)".
    std::vector<std::string> sample(
        path->nodes.begin(), path->nodes.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(path->nodes.size(), kSampleNodes)));
    if (path->nodes.size() > kSampleNodes)
      sample.push_back(fmt::format("... ({} more)", path->nodes.size() - kSampleNodes));
    report["critical_path"] =
        Json{{"estimated_latency_us", r2(path->estimated_latency_us)},
             {"length_nodes", static_cast<std::uint64_t>(path->length_nodes())},
             {"max_node_factor", max_node_factor},
             {"nodes_sample", sample}};
  } else {
    report["critical_path"] = nullptr;
  }
  Json suggestion_list = Json::array();
  for (const OptimizationSuggestion& suggestion : suggestions)
    suggestion_list.push_back(suggestion_json(suggestion));
  report["optimization_suggestions"] = std::move(suggestion_list);
  Json nodes = Json::array();
  for (const auto& [name, st] : per_node) {
    // factor is the node's invocations per frame, truncated as in tasks_per_frame.
    nodes.push_back(Json{{"factor", st.invocations / s_u64},
                         {"invocations", st.invocations},
                         {"mean_exec_us", r2(st.mean_exec_us)},
                         {"name", name},
                         {"on_critical_path", on_path(name)},
                         {"p99_exec_us", r2(st.p99_exec_us)},
                         {"pct_of_total", r1(st.pct_of_total)},
                         {"total_exec_us", r2(st.total_exec_us)}});
  }
  report["per_node"] = std::move(nodes);
  Json busy_rounded = Json::array();
  for (double b : busy_pct) busy_rounded.push_back(r1(b));
  report["resource_utilization"] = Json{{"worker_busy_pct", std::move(busy_rounded)}};
  report["summary"] = Json{{"avg_latency_us", r2(mean_latency)},
                           {"p50_latency_us", r2(percentile_us(frames.steady_samples.latency.values(), 0.5))},
                           {"p99_latency_us", r2(percentile_us(frames.steady_samples.latency.values(), 0.99))},
                           {"scheduling_overhead_diagnostic",
                            Json{{"critical_path_exec_us", r2(overhead.critical_path_exec_us)},
                                 {"interpretation", overhead.interpretation},
                                 {"overhead_pct", r1(overhead.overhead_pct)},
                                 {"overhead_us", r2(overhead.overhead_us)}}},
                           {"throughput_frames_per_sec", throughput},
                           {"total_frames", s_u64},
                           {"total_tasks_per_frame", tasks_per_frame}};
  // Task names are not guaranteed UTF-8; a bad byte becomes U+FFFD instead of losing the report.
  return report.dump(2, ' ', false, Json::error_handler_t::replace);
}

void write_json_report(const TimeBuffer& buffer, const std::vector<NodeEdges>& edges,
                       const std::string& path, std::size_t exclude_frames) {
  std::optional<std::string> text;
  // Any exception from the build, such as a missing sample or a JSON error, is logged, and no file
  // is created.
  try {
    text = build_json_report(buffer, edges, exclude_frames);
  } catch (const std::exception& e) {
    ARVEX_LOG_ERROR(kLogTarget, "failed to write JSON report",
                    log::field("error", std::string_view(e.what())));
    return;
  }
  if (!text) {
    ARVEX_LOG_WARN(kLogTarget, "no frames to report after exclusion");
    return;
  }

  // The unique_ptr closes the file on each early return.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!file) {
    const std::string error = std::strerror(errno);
    ARVEX_LOG_ERROR(kLogTarget, "failed to create report file", log::field("path", path),
                    log::field("error", error));
    return;
  }
  // Closing flushes, so its failure is a write failure too.
  const bool written = std::fwrite(text->data(), 1, text->size(), file.get()) == text->size() &&
                       std::fclose(file.release()) == 0;
  // A short fwrite skips the explicit fclose; the unique_ptr, not yet released, then closes the
  // file on return.
  if (!written) {
    const std::string error = std::strerror(errno);
    ARVEX_LOG_ERROR(kLogTarget, "failed to write JSON report", log::field("error", error));
    return;
  }
  ARVEX_LOG_INFO(kLogTarget, "report written", log::field("path", path));
}

}  // namespace arvex
