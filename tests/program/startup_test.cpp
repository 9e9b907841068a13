// Start-up of the real program: the bridge ABI check, loading and printing the graph, the
// strategy check, output redirection and the log filter, seen from outside the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process_runner.hpp"

namespace arvex {
namespace {

using test_support::ProcessResult;
using Environment = std::map<std::string, std::optional<std::string>>;

// The example pipeline that most tests load; the --inits test below shows its three nodes and
// three initialized objects.
const std::string kGraph = ARVEX_EXAMPLES_DIR "/pipeline.json";
// "major.minor" text of the Python version the binary was built against, used in the expected
// mismatch message.
const std::string kPythonVersion = std::to_string(ARVEX_PYTHON_MAJOR) + "." + std::to_string(ARVEX_PYTHON_MINOR);

// Runs arvex-core with RUST_LOG cleared unless the test sets it.
ProcessResult run(std::vector<std::string> args, Environment environment = {}) {
  // try_emplace adds the entry only when the caller passed none, so a test's own RUST_LOG value,
  // nullopt included, is left as given.
  environment.try_emplace("RUST_LOG", std::nullopt);
  return test_support::run_process(ARVEX_CORE_PATH, args, environment);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A temporary file path, removed at the end of the test.
class TempPath {
 public:
  // Appending the process id gives each test process its own file name under the shared temporary
  // directory.
  explicit TempPath(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()))) {}
  // A path that was never written has nothing to remove; the non-throwing result of remove is
  // ignored.
  ~TempPath() { std::filesystem::remove(path_); }
  std::string str() const { return path_.string(); }
  // Reads the whole file in one pass by streaming its buffer into a string stream.
  std::string read() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The temporary ofstream is destroyed at the end of the statement, which flushes and closes the
  // file before the program under test opens it.
  void write(const std::string& text) const { std::ofstream(path_) << text; }

 private:
  std::filesystem::path path_;
};

// One bridge library and what the run with it must show: exit status, the whole of standard error,
// and an optional piece of standard output.
struct AbiCase {
  const char* name;
  std::string library;
  int status;
  std::string err;       // exact standard error
  std::string out_part;  // part of standard output ("" for none checked)
};

TEST(StartupBridgeAbi, Table) {
  // Packs the major version into the top byte and the minor into the next; for example 3.12 gives
  // (3 << 24) | (12 << 16) = 0x030C0000.
  const std::string expected_stamp = [] {
    // "0x" plus eight hex digits plus the terminator needs 11 bytes, so 16 is enough.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", (ARVEX_PYTHON_MAJOR << 24) | (ARVEX_PYTHON_MINOR << 16));
    return std::string(text);
  }();
  // The mismatching library reports the same major version with the minor raised by one; the
  // message must match exactly, GIL flags included.
  const std::string mismatch = "arvex: Python bridge ABI mismatch!\n  Binary expects: Python " + kPythonVersion +
                               " (GIL_DISABLED=0)\n  Bridge reports: Python " + std::to_string(ARVEX_PYTHON_MAJOR) +
                               "." + std::to_string(ARVEX_PYTHON_MINOR + 1) +
                               " (GIL_DISABLED=0)\nRebuild the bridge with the same Python interpreter used to build "
                               "this binary,\nor pass python_interpreter= matching the bridge's Python version to "
                               "app.build().\n";
  // A library without a stamp goes through to the strategy line, a matching stamp is logged as
  // verified, and a mismatching stamp or a path that cannot be opened exits with status 1 and an
  // exact message.
  const AbiCase cases[] = {
      {"no stamp", ARVEX_NO_STAMP_LIB, 0, "", "Strategy: multi-slot-batch (default)"},
      {"matching stamp", ARVEX_MATCHING_STAMP_LIB, 0, "", "DEBUG arvex_core: Python bridge ABI verified abi=" + expected_stamp},
      {"mismatching stamp", ARVEX_MISMATCHING_STAMP_LIB, 1, mismatch, ""},
      {"unopenable library", "/nonexistent/libk.so", 1,
       "arvex: failed to pre-load bridge dylib for ABI check: /nonexistent/libk.so: cannot open shared object file: No "
       "such file or directory\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // --debug enables the debug lines, and --output /dev/stdout sends the log to the captured
    // standard output.
    const ProcessResult r = run({"--json", kGraph, "--dylib", c.library, "--debug", "--output", "/dev/stdout"});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (!c.out_part.empty()) {
      EXPECT_TRUE(contains(r.out, c.out_part)) << r.out;
    }
    // For a failing case the graph must never start loading, which shows that the ABI check runs
    // first.
    if (c.status != 0) {
      EXPECT_FALSE(contains(r.out, "starting graph initialization")) << "the check comes before loading";
    }
  }
  // A free-threaded stamp mismatches as well; only the status and the GIL_DISABLED=1 part of the
  // report are checked.
  const ProcessResult free_threaded = run({"--json", kGraph, "--dylib", ARVEX_FREE_THREADED_STAMP_LIB});
  EXPECT_EQ(free_threaded.exit_status, 1);
  EXPECT_TRUE(contains(free_threaded.err, "(GIL_DISABLED=1)\n")) << free_threaded.err;
}

TEST(StartupGraph, LoadFailureStopsWithStatus101) {
  TempPath graph("arvex-bad-graph.json");
  // The node has no "args" field, so the graph cannot be parsed.
  graph.write(R"({"nodes": [{"name": "a", "function": "noop"}]})");
  // The strategy is wrong too: loading comes first, so its failure is the one reported.
  const ProcessResult r = run({"--json", graph.str(), "--dylib", "", "--resolution-strategy", "other"});
  // Graph load failures end with status 101, unlike the status 1 used for the ABI and strategy
  // errors.
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_TRUE(contains(r.err, "Failed to parse graph from JSON file")) << r.err;
  // The parse error reports the missing field together with its position in the file.
  EXPECT_TRUE(contains(r.err, "missing field `args` at line 1 column 44")) << r.err;
}

// Graphs that load but could never finish a frame are graph problems too: refused before any
// frame starts, where they used to spin for ever or stop half way through the run.
TEST(StartupGraph, AGraphWhoseFramesCannotCompleteIsRefusedBeforeTheRun) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  };
  // Each graph parses but describes frames that cannot finish; the message names the node and the
  // instances involved.
  const Case cases[] = {
      {"barrier groups that never fill",
       R"({"nodes": [{"name": "r", "function": "noop", "factor": 8, "args": []},
                     {"name": "e", "function": "noop", "factor": 4, "args": [{"type": "$barrier",
                      "predecessor": {"name": "r", "indexes": "0-7", "group_by": 1}}]}]})",
       "frame cannot complete: node 'e' (factor 4) never runs instances 0-3"},
      {"grouped read beyond the predecessor",
       R"({"nodes": [{"name": "r", "function": "noop", "factor": 8, "args": []},
                     {"name": "e", "function": "noop", "factor": 8, "group_size": 4, "args": [{"type": "$res",
                      "predecessor": {"name": "r", "indexes": "0"}}]}]})",
       "node 'e' instance 7 reads instance 8 of node 'r'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempPath graph("arvex-stuck-graph.json");
    graph.write(c.json);
    // Frame and slot limits are given, yet the refusal still comes with status 101 and under the
    // same heading as a parse error, before any frame runs.
    const ProcessResult r = run({"--json", graph.str(), "--dylib", "", "--max-frames", "3", "--slots", "2"});
    EXPECT_EQ(r.exit_status, 101) << r.err;
    EXPECT_TRUE(contains(r.err, "Failed to parse graph from JSON file")) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
}

// A Python init function whose module is missing used to abort the program (status 134).
TEST(StartupGraph, APythonInitFunctionThatFailsIsALoadErrorNamingItsObject) {
  TempPath graph("arvex-python-init-graph.json");
  // The init function asks to import a module that does not exist, while the only node is a plain
  // noop.
  graph.write(R"({"initializations": [{"name": "m", "function": "py_load_callable_cm",
                    "args": [{"type": "String", "value": "arvex_no_such_module"}, {"type": "String", "value": "f"}]}],
                  "nodes": [{"name": "a", "function": "noop", "args": []}]})");
  const ProcessResult r = run({"--json", graph.str(), "--dylib", "", "--max-frames", "1"});
  EXPECT_EQ(r.exit_status, 101) << r.err;
  // The report names the init function, the object 'm', the instance and the underlying Python
  // import error.
  EXPECT_TRUE(contains(r.err, "Failed to parse graph from JSON file: Init function 'py_load_callable_cm' of 'm' "
                              "failed at instance 0: py_load_callable: cannot import module 'arvex_no_such_module': "
                              "ModuleNotFoundError: No module named 'arvex_no_such_module'"))
      << r.err;
}

TEST(StartupGraph, UnknownStrategyIsRejectedAfterLoading) {
  // The graph loads first ("graph initialized" is logged), then the unknown strategy stops the run
  // with status 1 before any Strategy line.
  const ProcessResult r = run({"--json", kGraph, "--dylib", "", "--debug", "--resolution-strategy", "fastest"});
  EXPECT_EQ(r.exit_status, 1);
  // Standard error holds exactly one line, which lists the strategies that are available.
  EXPECT_EQ(r.err, "Unknown resolution strategy 'fastest'. Available: multi-slot-batch\n");
  EXPECT_TRUE(contains(r.out, "graph initialized")) << r.out;
  EXPECT_FALSE(contains(r.out, "Strategy:")) << r.out;
}

TEST(StartupGraph, InitsPrintsTheGraphAndItsObjects) {
  // --inits prints the node table, successors and initialized objects; the whole block must appear
  // exactly as written.
  const ProcessResult r = run({"--json", kGraph, "--dylib", "", "--inits", "--output", "/dev/stdout"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(contains(r.out,
                       "\nGraph:\n"
                       "  0: \"src\" (4)\n"
                       "  1: \"scale\" (4)\n"
                       "  2: \"sum\" (1)\n"
                       "No post nodes.\n"
                       "Initial Nodes: [0]\n"
                       "Successors: [[1], [2]]\n"
                       "\n"
                       "Initialized Objects:\n"
                       "  0: [Usize(0)]\n"
                       "  1: [Usize(1)]\n"
                       "  2: [F32(0.5)]\n"
                       "\n"))
      << r.out;
}

TEST(StartupOutput, FileGetsUncolouredLinesAndStandardErrorStays) {
  TempPath output("arvex-output.log");
  // With a file as output, standard output receives only the line announcing the file.
  const ProcessResult to_file = run({"--json", kGraph, "--dylib", "", "--debug", "--output", output.str()});
  EXPECT_EQ(to_file.exit_status, 0) << to_file.err;
  // The file is announced before the redirection; everything after it goes to the file.
  EXPECT_TRUE(to_file.out.ends_with(" DEBUG arvex_core: output file opened\n")) << to_file.out;
  // Exactly one newline means nothing else reached standard output after the redirection.
  EXPECT_EQ(std::count(to_file.out.begin(), to_file.out.end(), '\n'), 1) << to_file.out;
  const std::string log = output.read();
  EXPECT_TRUE(contains(log, " INFO arvex_core: Strategy: multi-slot-batch (default)")) << log;
  EXPECT_TRUE(contains(log, "DEBUG arvex_core: graph initialized")) << log;
  // Checks for the escape byte that starts colour codes.
  EXPECT_FALSE(contains(log, "\x1b")) << "no colour codes in a file";

  // Without --output, log lines go to standard output with colour escape sequences.
  const ProcessResult to_terminal = run({"--json", kGraph, "--dylib", ""});
  EXPECT_TRUE(contains(to_terminal.out, "\x1b[")) << "colour exactly when the output is \"stdout\"";

  // The strategy error still appears on standard error even though the log goes to a file.
  const ProcessResult failing = run({"--json", kGraph, "--dylib", "", "--output", output.str(), "--resolution-strategy", "x"});
  EXPECT_EQ(failing.exit_status, 1);
  EXPECT_EQ(failing.err, "Unknown resolution strategy 'x'. Available: multi-slot-batch\n") << "standard error is not redirected";

  // An output file that cannot be created is a status-101 failure, with the system error text
  // included.
  const ProcessResult uncreatable = run({"--json", kGraph, "--dylib", "", "--output", "/nonexistent/dir/out.log"});
  EXPECT_EQ(uncreatable.exit_status, 101);
  EXPECT_TRUE(contains(uncreatable.err, "Failed to create output file: No such file or directory")) << uncreatable.err;
}

// rust_log nullopt leaves RUST_LOG unset; present and absent are searched in standard output; an
// empty err_part means standard error must be empty.
struct FilterCase {
  const char* name;
  std::optional<std::string> rust_log;
  bool debug_flag;
  std::vector<std::string> present;
  std::vector<std::string> absent;
  std::string err_part;
};

// Without RUST_LOG, --debug decides the level. A set RUST_LOG overrides --debug, can give one
// target its own level, and when malformed is reported while the run falls back to the default.
TEST(StartupLogFilter, Table) {
  const std::string strategy = "INFO arvex_core: Strategy";
  const std::string graph_debug = "DEBUG arvex_core: graph initialized";
  const std::string loader_debug = "DEBUG arvex_core::debug: Initializing object: gain";
  const FilterCase cases[] = {
      {"default info", std::nullopt, false, {strategy}, {graph_debug, loader_debug}, ""},
      {"--debug", std::nullopt, true, {strategy, graph_debug, loader_debug}, {}, ""},
      {"RUST_LOG wins over --debug", "warn", true, {}, {strategy, graph_debug}, ""},
      {"RUST_LOG per target", "info,arvex_core::debug=debug", false, {strategy, loader_debug}, {graph_debug}, ""},
      {"malformed RUST_LOG falls back", "arvex_core=loud", false, {strategy}, {graph_debug},
       "malformed log directive 'arvex_core=loud'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--json", kGraph, "--dylib", "", "--output", "/dev/stdout"};
    if (c.debug_flag) args.push_back("--debug");
    // The explicit RUST_LOG entry overrides the default that run would add, so a nullopt case runs
    // with the variable unset.
    const ProcessResult r = run(args, {{"RUST_LOG", c.rust_log}});
    // Every case exits 0; even a malformed filter only adds a warning to standard error.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const auto& line : c.present) EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    for (const auto& line : c.absent) EXPECT_FALSE(contains(r.out, line)) << line << "\n" << r.out;
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(contains(r.err, c.err_part)) << r.err;
    }
  }
}

}  // namespace
}  // namespace arvex
