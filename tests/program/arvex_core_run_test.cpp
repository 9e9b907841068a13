// Runs the built arvex-core on the bundled example graphs and checks what a user sees: the
// exit status, the frame budget reached on every slot, the post nodes, the scheduler CSV, and
// the configuration errors of the run set-up. Every run is bounded by `timeout`, so a hang
// fails the test instead of stalling the suite.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process_runner.hpp"
#include "common/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using arvex::test_support::ProcessResult;

// Passed to /usr/bin/timeout as its first argument, so every run is killed after 60 seconds; GNU
// timeout then exits with status 124, which fails each exit-status assertion below instead of
// hanging the suite.
constexpr const char* kRunLimitSeconds = "60";

using arvex::test_support::occurrences;
using arvex::test_support::read_text;

// A fresh directory under the test's temporary directory, removed afterwards.
class RunDir {
 public:
  // The name joins the process id with a per-process counter, so two RunDirs in one test binary,
  // or two test binaries running at once, get different directories.
  RunDir() : path_(fs::temp_directory_path() / ("arvex_run_" + std::to_string(::getpid()) + "_" + std::to_string(next_++))) {
    // Clears whatever an earlier process with the same pid left behind, so each run starts from an
    // empty directory.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // Removes the log and every output with the directory, so failure messages print the log text
  // themselves rather than pointing at a file.
  ~RunDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  // Shared by all RunDirs in the process; it grows by one per construction and is never reset.
  static inline int next_ = 0;
  fs::path path_;
};

// Runs arvex-core on a 2-core layout (one resolution thread and one worker from core 0) with
// the log going to `log`.
ProcessResult run_core(const fs::path& log, std::vector<std::string> args) {
  // The fixed part of the command line: the time limit, the program, an empty --dylib, one worker,
  // one system thread from core 0, and the log path; the caller's arguments are appended after
  // these.
  std::vector<std::string> full = {kRunLimitSeconds, ARVEX_CORE_PATH, "--dylib", "", "--workers", "1",
                                   "--system-threads", "1", "--core-offset", "0", "--output", log.string()};
  full.insert(full.end(), args.begin(), args.end());
  // The time limit makes timeout the parent of arvex-core, so exit_status, out and err are those
  // timeout reports, which are the program's own unless the limit was hit.
  return arvex::test_support::run_process("/usr/bin/timeout", full);
}

struct ExampleRun {
  // Used both as the gtest parameter name and by PrintTo, so it must be unique in the table and
  // contain only letters, digits and underscores.
  const char* name;
  // A file name under ARVEX_EXAMPLES_DIR.
  const char* graph;
  // Appended after the fixed --json, --slots and --max-frames arguments.
  std::vector<std::string> options;
  // Slots that hold a frame when the budget runs out: all four, except with --slot-priority,
  // where frames without a network source follow each other in one slot.
  std::size_t slots_in_flight = 4;
};

// Lets gtest show the row's name in failure output instead of a byte dump of the struct.
void PrintTo(const ExampleRun& row, std::ostream* out) { *out << row.name; }

class ArvexCoreExampleRun : public ::testing::TestWithParam<ExampleRun> {};

TEST_P(ArvexCoreExampleRun, ReachesTheFrameBudgetOnEverySlotAndExitsZero) {
  const ExampleRun& row = GetParam();
  RunDir dir;
  const fs::path log = dir.path() / "run.log";
  // Four slots share a budget of 60 frames; the completion counts below depend on both numbers.
  std::vector<std::string> args = {"--json", std::string(ARVEX_EXAMPLES_DIR) + "/" + row.graph, "--slots", "4",
                                   "--max-frames", "60"};
  args.insert(args.end(), row.options.begin(), row.options.end());
  const ProcessResult result = run_core(log, args);
  const std::string text = read_text(log);
  // ASSERT, so the log checks are skipped when the process failed; the stderr and log are printed
  // to show why.
  ASSERT_EQ(result.exit_status, 0) << result.err << text;
  EXPECT_EQ(result.err, "");
  // Each frame ends with one of the two slot-completion lines; the last frame of each slot in
  // flight finds the budget spent.
  EXPECT_EQ(occurrences(text, "slot completed frame, starting new") + occurrences(text, "slot completed, max frames reached"),
            60u)
      << text;
  // Example: with four slots in flight, four frames find the budget spent and 56 start a new one;
  // with --slot-priority the row expects one and 59.
  EXPECT_EQ(occurrences(text, "slot completed, max frames reached"), row.slots_in_flight) << text;
  // The run must end through the normal shutdown path, not only stop producing frames.
  EXPECT_NE(text.find("Shutdown flag set - signaling resolution threads to exit"), std::string::npos) << text;
}

// Each row becomes one instance of the test above; rows without a fourth value expect all four
// slots in flight.
const ExampleRun kExampleRuns[] = {
    {"PipelineDefault", "pipeline.json", {}},
    {"PipelineFifo", "pipeline.json", {"--fifo"}},
    {"PipelineCustom", "pipeline.json", {"--custom"}},
    {"PipelineInlineContinuation", "pipeline.json", {"--inline-continuation"}},
    {"PipelineNoFanoutBulk", "pipeline.json", {"--no-fanout-bulk"}},
    {"PipelineSlotPriority", "pipeline.json", {"--slot-priority"}, 1},
    {"PipelineBatchingAll", "pipeline.json", {"--batching-size", "0", "--sched-flush-threshold", "1"}},
    {"FanoutBarrierDefault", "fanout_barrier.json", {}},
    {"FanoutBarrierCoalesced", "fanout_barrier.json", {"--coalesce-barriers"}},
    {"FanoutBarrierCustom", "fanout_barrier.json", {"--custom"}},
    {"WorkersAndPostNodes", "workers_and_post_nodes.json", {}},
    {"WorkersAndPostNodesFifo", "workers_and_post_nodes.json", {"--fifo"}},
};

// The name generator turns each row's name into the test's suffix, e.g.
// ArvexCore/ArvexCoreExampleRun.PipelineFifo.
INSTANTIATE_TEST_SUITE_P(ArvexCore, ArvexCoreExampleRun, ::testing::ValuesIn(kExampleRuns),
                         [](const ::testing::TestParamInfo<ExampleRun>& row) { return std::string(row.param.name); });

TEST(ArvexCoreRun, PostNodesRunOnceAfterTheLastFrame) {
  RunDir dir;
  const fs::path log = dir.path() / "run.log";
  // With two slots and six frames the post node has a known point to run after; --debug is passed
  // for the post-node lines the test searches for.
  const ProcessResult result = run_core(
      log, {"--json", ARVEX_EXAMPLES_DIR "/workers_and_post_nodes.json", "--slots", "2", "--max-frames", "6", "--debug"});
  const std::string text = read_text(log);
  ASSERT_EQ(result.exit_status, 0) << result.err << text;
  // The first addition of the post node is compared with the last slot completion.
  const std::size_t added = text.find("Added post node: flush");
  // rfind gives the final completion line; when none is found it is npos, the largest size_t, so
  // the EXPECT_LT below fails.
  const std::size_t last_frame = text.rfind("slot completed, max frames reached");
  ASSERT_NE(added, std::string::npos) << text;
  EXPECT_LT(last_frame, added) << "post nodes wait for the frames";
  // Exactly one addition: post nodes run once per run, not once per slot or frame.
  EXPECT_EQ(occurrences(text, "Added post node: flush"), 1u);
  // The search starts at the addition, so the completion line must come after it in the log.
  EXPECT_NE(text.find("All post-nodes completed", added), std::string::npos) << text;
}

TEST(ArvexCoreRun, WorkersZeroIsAConfigurationErrorBeforeAnythingStarts) {
  RunDir dir;
  const fs::path log = dir.path() / "run.log";
  // Calls run_process directly because run_core would pass --workers 1.
  const ProcessResult result = arvex::test_support::run_process(
      "/usr/bin/timeout", {kRunLimitSeconds, ARVEX_CORE_PATH, "--json", ARVEX_EXAMPLES_DIR "/pipeline.json", "--dylib",
                           "", "--workers", "0", "--output", log.string()});
  EXPECT_EQ(result.exit_status, 1);
  // The exact message with its newline, so no other output reaches stderr.
  EXPECT_EQ(result.err, "Config error: workers must be >= 1 (got 0)\n");
  EXPECT_EQ(result.out, "");
  // The check happens before the --output file would be opened.
  EXPECT_FALSE(fs::exists(log)) << "nothing is created, not even the output file";
}

TEST(ArvexCoreRun, SlotsZeroIsARuntimeBuildError) {
  RunDir dir;
  const ProcessResult result =
      run_core(dir.path() / "run.log", {"--json", ARVEX_EXAMPLES_DIR "/pipeline.json", "--slots", "0"});
  // Slots are checked in the same way as workers, with exit status 1 and a message naming the
  // value.
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Config error: slots must be >= 1 (got 0)\n");
}

TEST(ArvexCoreRun, RecordWritesTheSchedulerCsvBesideTheTimingFile) {
  RunDir dir;
  // The output directory must exist beforehand; a missing directory makes the statistics write
  // fail, as a later test shows.
  fs::create_directories(dir.path() / "out");
  const ProcessResult result =
      run_core(dir.path() / "run.log", {"--json", ARVEX_EXAMPLES_DIR "/pipeline.json", "--slots", "2", "--max-frames",
                                        "10", "--record", "--timing", (dir.path() / "out" / "stats.run.txt").string()});
  ASSERT_EQ(result.exit_status, 0) << result.err << read_text(dir.path() / "run.log");
  // The CSV path is derived from the timing path: stats.run.txt in out/ gives stats_sched.csv in
  // the same directory.
  const fs::path csv = dir.path() / "out" / "stats_sched.csv";
  ASSERT_TRUE(fs::exists(csv));
  const std::string text = read_text(csv);
  // More than one newline means at least two lines.
  EXPECT_GT(occurrences(text, "\n"), 1u) << "a header and at least one record:\n" << text;
}

TEST(ArvexCoreRun, TimingRecordAndReportWriteStatisticsCsvAndJson) {
  RunDir dir;
  fs::create_directories(dir.path() / "out");
  const fs::path stats = dir.path() / "out" / "stats.run.txt";
  const fs::path report = dir.path() / "report.json";
  const ProcessResult result =
      run_core(dir.path() / "run.log", {"--json", ARVEX_EXAMPLES_DIR "/pipeline.json", "--slots", "2", "--max-frames",
                                        "20", "--record", "--timing", stats.string(), "--report", report.string(),
                                        "--exclude-frames", "4"});
  ASSERT_EQ(result.exit_status, 0) << result.err << read_text(dir.path() / "run.log");

  const std::string text = read_text(stats);
  // rfind with position 0 only matches at the start, so this checks that the file begins with
  // these three header lines.
  EXPECT_EQ(text.rfind("Time Statistics for stats.run.txt\nTotal Slots: 3\nTiming Method: Instant\n", 0), 0u) << text;
  EXPECT_NE(text.find("  Total Frames Processed: 20\n"), std::string::npos) << text;
  // Twenty frames minus the four excluded warm-up frames leave 16 steady-state frames.
  EXPECT_NE(text.find("  Excluded Frames (warm-up): 4 (Steady-state: 16 frames)\n"), std::string::npos) << text;
  // The sum node runs once per steady-state frame with one worker, hence 16 executions.
  EXPECT_NE(text.find("  Task 'sum' - Workers: 1, Total Executions: 16\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Resolution Thread 0 (Slot 2):\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "stats_sched.csv"));

  const std::string json = read_text(report);
  ASSERT_FALSE(json.empty());
  // The report ends at its closing brace.
  EXPECT_NE(json.back(), '\n') << "no trailing newline";
  const nlohmann::json parsed = nlohmann::json::parse(json);
  for (const char* key : {"bottleneck_hints", "critical_path", "optimization_suggestions", "per_node",
                          "resource_utilization", "summary"}) {
    EXPECT_TRUE(parsed.contains(key)) << key << "\n" << json;
  }
  // The report counts only the 16 steady-state frames, like the statistics file.
  EXPECT_EQ(parsed["summary"]["total_frames"], 16);
  // The sample critical path of pipeline.json runs from src through scale to sum.
  EXPECT_EQ(parsed["critical_path"]["nodes_sample"], nlohmann::json::array({"src", "scale", "sum"})) << json;
}

TEST(ArvexCoreRun, StatisticsToAnUnwritablePathFailTheRunAfterItsWork) {
  RunDir dir;
  const ProcessResult result = run_core(dir.path() / "run.log", {"--json", ARVEX_EXAMPLES_DIR "/pipeline.json", "--max-frames",
                                                                 "3", "--timing", (dir.path() / "missing" / "t.txt").string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Unable to write file: No such file or directory\n");
  // The frames still completed: the write fails only after the run's work.
  EXPECT_NE(read_text(dir.path() / "run.log").find("slot completed, max frames reached"), std::string::npos);
}

// Under default options every frame node of every example is in the report, with one invocation
// per instance and frame, however its instances were dispatched.
TEST(ArvexCoreRun, TheReportListsEveryNodeOfEveryExample) {
  // Each node's expected invocations are its factor times this frame count, e.g. factor 4 gives
  // 32.
  constexpr int kFrames = 8;
  for (const char* example : {"pipeline.json", "fanout_barrier.json", "workers_and_post_nodes.json"}) {
    SCOPED_TRACE(example);
    RunDir dir;
    const fs::path graph = fs::path(ARVEX_EXAMPLES_DIR) / example;
    const fs::path report = dir.path() / "report.json";
    const ProcessResult run =
        run_core(dir.path() / "run.log", {"--json", graph.string(), "--slots", "2", "--max-frames", std::to_string(kFrames),
                                          "--timing", (dir.path() / "timing.txt").string(), "--report", report.string()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const nlohmann::json graph_file = nlohmann::json::parse(read_text(graph));
    const nlohmann::json listing = nlohmann::json::parse(read_text(report));
    std::map<std::string, int> expected;
    // A factor is a number, "$workers" (one worker here) or the name of an init object's value.
    const auto factor_of = [&graph_file](const nlohmann::json& node) {
      // A node without a factor runs as a single instance.
      if (!node.contains("factor")) return 1;
      if (node["factor"].is_number()) return node["factor"].get<int>();
      if (!graph_file.contains("initializations")) return 1;
      for (const auto& init : graph_file["initializations"]) {
        // Takes the first argument's value of the matching initialization as a string and converts
        // it; a value that is not a number makes std::stoi throw and the test fail.
        if (init["name"] == node["factor"]) return std::stoi(init["args"][0]["value"].get<std::string>());
      }
      return 1;
    };
    // Only "nodes" are counted, so post nodes must not appear under per_node either.
    for (const auto& node : graph_file["nodes"]) {
      const int factor = factor_of(node);
      expected[node["name"].get<std::string>()] = factor * kFrames;
    }
    std::map<std::string, int> listed;
    for (const auto& node : listing["per_node"]) {
      listed[node["name"].get<std::string>()] = node["invocations"].get<int>();
    }
    // Map equality also fails on extra or missing names, not only on wrong counts.
    EXPECT_EQ(listed, expected);
  }
}

// --dump-dot draws every example graph; Graphviz renders each drawing with one shape per node
// (and per post node) and one arrow per predecessor reference.
TEST(ArvexCoreRun, DumpDotDrawsEveryExampleSoThatGraphvizRendersIt) {
  for (const char* example : {"pipeline.json", "fanout_barrier.json", "workers_and_post_nodes.json",
                              "network_loopback.json"}) {
    SCOPED_TRACE(example);
    RunDir dir;
    const fs::path graph = fs::path(ARVEX_EXAMPLES_DIR) / example;
    const fs::path dot = dir.path() / "graph.dot";
    // The network example waits for packets that never come: its time limit ends it.
    const ProcessResult run = run_core(dir.path() / "run.log", {"--json", graph.string(), "--max-frames", "1",
                                                                "--max-runtime", "1", "--dump-dot", dot.string()});
    // A run ended by its runtime limit still exits with status 0.
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const fs::path svg = dir.path() / "graph.svg";
    const ProcessResult rendered =
        arvex::test_support::run_process("/usr/bin/dot", {"-Tsvg", dot.string(), "-o", svg.string()});
    ASSERT_EQ(rendered.exit_status, 0) << rendered.err << read_text(dot);
    const std::string drawing = read_text(svg);

    const nlohmann::json graph_file = nlohmann::json::parse(read_text(graph));
    // The network configuration adds one shape to the frame nodes.
    std::size_t nodes = graph_file["nodes"].size() + (graph_file.contains("network_config") ? 1 : 0);
    std::size_t edges = 0;
    for (const char* list : {"nodes", "post_nodes"}) {
      if (!graph_file.contains(list)) continue;
      for (const auto& node : graph_file[list]) {
        // Graphviz writes each node's label as the content of an SVG text element, so the name
        // appears between '>' and '</text>'.
        EXPECT_NE(drawing.find(fmt::format(">{}</text>", node["name"].get<std::string>())), std::string::npos)
            << node["name"] << " is not drawn";
        // Each argument that names a predecessor is one arrow, for frame nodes and post nodes
        // alike.
        for (const auto& arg : node["args"]) edges += arg.contains("predecessor") ? 1 : 0;
      }
      // Frame nodes were counted at the declaration; post nodes are added here.
      if (std::string(list) == "post_nodes") nodes += graph_file[list].size();
    }
    // Graphviz SVG output gives each node group the class "node" and each edge group the class
    // "edge", so counting the class attributes counts shapes and arrows.
    EXPECT_EQ(occurrences(drawing, "class=\"node\""), nodes) << drawing;
    EXPECT_EQ(occurrences(drawing, "class=\"edge\""), edges) << drawing;
  }
}

// --trace writes a Chrome trace-event file: every kernel call exactly once, on its worker's
// track, with its frame and instance; each frame's span; tracks in time order without partial
// overlaps (work may nest, never straddle).
TEST(ArvexCoreRun, TraceShowsEveryKernelCallOnceAndEachFramesLife) {
  // With pipeline.json, six frames give 24 src and scale calls and 6 sum calls.
  constexpr int kFrames = 6;
  RunDir dir;
  const fs::path trace_path = dir.path() / "trace.json";
  const ProcessResult run = run_core(dir.path() / "run.log",
                                     {"--json", ARVEX_EXAMPLES_DIR "/pipeline.json", "--max-frames", std::to_string(kFrames),
                                      "--slots", "2", "--trace", trace_path.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const nlohmann::json trace = nlohmann::json::parse(read_text(trace_path));

  // Thread ids mapped to the names given by the trace's thread_name metadata events.
  std::map<int, std::string> tracks;
  std::map<int, std::vector<std::pair<double, double>>> spans;  // per track: start, end
  std::map<std::string, int> calls;
  std::set<std::tuple<std::string, int, int>> seen;
  // Async begin ("b") and end ("e") events counted by their id, which is the frame number checked
  // below.
  std::map<int, int> begins, ends;
  for (const auto& e : trace["traceEvents"]) {
    const std::string ph = e["ph"];
    if (ph == "M" && e["name"] == "thread_name") tracks[e["tid"].get<int>()] = e["args"]["name"];
    if (ph == "b") ++begins[e["id"].get<int>()];
    if (ph == "e") ++ends[e["id"].get<int>()];
    // Only complete events ("X") carry a duration and take part in the ordering and call checks.
    if (ph != "X") continue;
    const double start = e["ts"].get<double>();
    spans[e["tid"].get<int>()].emplace_back(start, start + e["dur"].get<double>());
    // Complete events without args are still ordered on their track but are not counted as kernel
    // calls.
    if (!e.contains("args")) continue;
    const std::string node = e["name"];
    ++calls[node];
    // emplace returns false for a second identical node, frame and instance, which is a duplicate
    // call.
    EXPECT_TRUE(seen.emplace(node, e["args"]["frame"].get<int>(), e["args"]["instance"].get<int>()).second)
        << node << " frame " << e["args"]["frame"] << " instance " << e["args"]["instance"] << " twice";
    // operator[] inserts an empty name for a tid without metadata, which fails the worker- prefix
    // check.
    EXPECT_TRUE(tracks[e["tid"].get<int>()].starts_with("worker-")) << node << " off a worker track";
  }
  // src and scale run four instances per frame, sum one: 24, 24 and 6 for six frames.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"src", 4 * kFrames}, {"scale", 4 * kFrames}, {"sum", kFrames}}));
  // Each frame's span opens and closes exactly once.
  for (int frame = 0; frame < kFrames; ++frame) {
    EXPECT_EQ(begins[frame], 1) << "frame " << frame;
    EXPECT_EQ(ends[frame], 1) << "frame " << frame;
  }
  // At least one track is named resolution-0.
  EXPECT_NE(std::find_if(tracks.begin(), tracks.end(), [](const auto& t) { return t.second == "resolution-0"; }),
            tracks.end());
  // Stack check: (0,10), (2,5), (6,12) passes at (2,5) with stack [10], then at (6,12) pops 5 and
  // fails because 12 exceeds 10.
  for (const auto& [tid, list] : spans) {
    std::vector<double> open_ends;  // the spans the next one may nest in
    double last_start = 0;
    for (const auto& [start, end] : list) {
      // Spans must appear on their track in order of start time.
      EXPECT_GE(start, last_start) << tracks[tid] << " is out of time order";
      last_start = start;
      while (!open_ends.empty() && open_ends.back() <= start) open_ends.pop_back();
      if (!open_ends.empty()) {
        EXPECT_LE(end, open_ends.back()) << tracks[tid] << ": a span straddles another";
      }
      open_ends.push_back(end);
    }
  }
}

TEST(ArvexCoreRun, PythonExampleCallsItsFunctionsThroughTheBridgeLibrary) {
  RunDir dir;
  const fs::path log = dir.path() / "run.log";
  // Called directly to load the Python bridge library instead of run_core's empty --dylib.
  const ProcessResult result = arvex::test_support::run_process(
      "/usr/bin/timeout",
      {kRunLimitSeconds, ARVEX_CORE_PATH, "--json", ARVEX_EXAMPLES_DIR "/python/python_pipeline.json", "--dylib",
       ARVEX_PYTHON_BRIDGE_LIB, "--workers", "1", "--system-threads", "1", "--core-offset", "0", "--slots", "2",
       "--max-frames", "6", "--output", log.string(), "--debug"},
      {{"PYTHONPATH", ARVEX_EXAMPLES_DIR "/python"}});
  const std::string text = read_text(log);
  ASSERT_EQ(result.exit_status, 0) << result.err << text;
  EXPECT_NE(text.find("Python bridge ABI verified"), std::string::npos) << "the library's stamp was checked";
  // Each frame's report sees the four antenna values computed in Python.
  EXPECT_EQ(occurrences(text, "first=antennas powers=[10.0, 10.5, 11.0, 11.5]"), 6u) << text;
  // The sixth report line is present in the log.
  EXPECT_NE(text.find("python report 6:"), std::string::npos) << text;
  // The bridge prints its tier line to stderr exactly once per run.
  EXPECT_EQ(occurrences(result.err, "arvex-python-bridge: tier 1"), 1u) << result.err;
}

}  // namespace
