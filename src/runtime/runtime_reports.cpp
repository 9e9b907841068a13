/*
 * Implements the post-run reports from the run's state: the latency line reads the frame latency
 * tally, the JSON report hands the timing buffer and an edge list to the instrumentation writer,
 * and the record note only logs. The edge list is rebuilt from the graph's node and successor
 * tables on each call to write_json_report.
 */
#include "runtime/runtime_reports.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "instrumentation/performance_report.hpp"
#include "instrumentation/time_buffer_manager.hpp"
#include "logging/log.hpp"
#include "runtime/shared_data.hpp"

namespace arvex {

namespace {

constexpr const char* kLogTarget = "arvex_core::runtime";

// Per node in id order, its name and its successors' names; a node without an entry in the
// successor lists has none.
std::vector<NodeEdges> report_edges(const Graph& graph) {
  std::vector<NodeEdges> edges;
  const std::vector<Node>& nodes = graph.nodes();
  const auto& successors = graph.successors();
  edges.reserve(nodes.size());
  for (std::size_t id = 0; id < nodes.size(); ++id) {
    NodeEdges entry{nodes[id].name, {}};
    // The successor table may be shorter than the node list; a node past its end gets an empty
    // successor list.
    if (id < successors.size()) {
      for (const std::uint16_t next : successors[id]) {
        // A successor id outside the node list is skipped rather than indexed.
        if (next < nodes.size()) entry.successors.push_back(nodes[next].name);
      }
    }
    edges.push_back(std::move(entry));
  }
  return edges;
}

}  // namespace

void log_frame_latency(const SharedData& shared) {
  const LatencyHistogram& tally = shared.telemetry.frame_latency.tally();
  const std::uint64_t frames = tally.count();
  if (frames == 0) return;
  // Rounds nanoseconds to tenths of a microsecond: 12345 ns / 100 = 123.45, rounded to 123, / 10 =
  // 12.3 us.
  const auto us = [](std::chrono::nanoseconds value) { return std::round(static_cast<double>(value.count()) / 100.0) / 10.0; };
  const std::string_view from = shared.graph.network_config() ? "first packet received" : "slot taken";
  ARVEX_LOG_INFO(kLogTarget, "frame latency", log::field("frames", frames), log::field("p50_us", us(tally.quantile(0.5))),
                 log::field("p99_us", us(tally.quantile(0.99))), log::field("max_us", us(tally.max())),
                 log::field_debug("from", from));
}

void write_json_report(const SharedData& shared, const std::string& path, std::size_t exclude_frames) {
  const std::shared_ptr<TimeBufferManager>& timing = shared.telemetry.time_buffers;
  // Without a time buffer manager (no --timing) there is nothing to report, and no file is
  // written.
  if (!timing) return;
  const std::vector<NodeEdges> edges = report_edges(shared.graph);
  // The report is written inside the callback, so the buffer is used only while with_buffer hands
  // it out.
  timing->with_buffer([&](const TimeBuffer& buffer) { arvex::write_json_report(buffer, edges, path, exclude_frames); });
}

void write_runtime_record(const SharedData& shared) {
  // Both branches only log; with a recorder the scheduler has already written its records.
  if (shared.telemetry.recorder) {
    ARVEX_LOG_DEBUG("arvex_core::runtime", "async_recorder records already written via scheduler");
  } else {
    ARVEX_LOG_DEBUG("arvex_core::runtime", "recorder not enabled");
  }
}

}  // namespace arvex
