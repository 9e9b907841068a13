// Stop signals against a run whose kernel is busy: a Python kernel that marks when it starts
// and ends and sleeps in between. One signal lets it finish before anything is written; a
// second ends the program at once; a signal the parent ignores stays ignored. Every wait is on
// an event (a marker file, a log line), bounded, and every process is bounded by `timeout`.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process_runner.hpp"
#include "common/scratch_dir.hpp"
#include "common/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using arvex::test_support::ProcessResult;
using arvex::test_support::read_text;
using arvex::test_support::SignalDisposition;

constexpr const char* kRunLimitSeconds = "90";
constexpr auto kWaitLimit = std::chrono::seconds(60);

constexpr const char* kStopperModule = R"(import pathlib
import time


def nap(marker, seconds):
    pathlib.Path(marker + ".started").touch()
    time.sleep(float(seconds))
    pathlib.Path(marker + ".done").touch()
)";

class ArvexCoreStopTest : public ::testing::Test {
 protected:
  ArvexCoreStopTest() { std::ofstream(dir() / "stopper.py") << kStopperModule; }
  // The run ends before the directory it writes into is removed.
  ~ArvexCoreStopTest() override {
    if (run_.valid()) run_.wait();
  }

  // Starts a one-frame run whose only kernel naps for `seconds`; with `ignore_sigint` the
  // program starts with SIGINT ignored, as a shell leaves it for a background job.
  void start(const std::string& seconds, bool ignore_sigint, std::vector<std::string> options = {}) {
    const nlohmann::json graph = {
        {"initializations",
         {{{"name", "napper"},
           {"function", "py_load_callable_cm"},
           {"args", {{{"type", "String"}, {"value", "stopper"}}, {{"type", "String"}, {"value", "nap"}}}}}}},
        {"nodes",
         {{{"name", "nap"},
           {"function", "py_call_any_cm"},
           {"args",
            {{{"type", "$ref"}, {"value", "napper"}},
             {{"type", "String"}, {"value", marker().string()}},
             {{"type", "String"}, {"value", seconds}}}}}}}};
    std::ofstream(graph_path()) << graph.dump();
    const fs::path& dir_ = dir();
    std::vector<std::string> args = {kRunLimitSeconds};
    if (ignore_sigint) args.insert(args.end(), {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""});
    args.insert(args.end(), {ARVEX_CORE_PATH, "--json", graph_path().string(), "--dylib", ARVEX_PYTHON_BRIDGE_LIB,
                             "--workers", "1", "--system-threads", "1", "--core-offset", "0", "--slots", "1",
                             "--max-frames", "1", "--output", (dir_ / "run.log").string()});
    args.insert(args.end(), options.begin(), options.end());
    run_ = std::async(std::launch::async, [args, path = dir_.string()] {
      return arvex::test_support::run_process("/usr/bin/timeout", args, {{"PYTHONPATH", path}});
    });
  }

  // Waits until `done` holds; false when the run ends first or the wait runs out.
  bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (run_.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return done();
    }
    return false;
  }

  // The running program, once its kernel has started.
  int kernel_running_pid() {
    if (!wait_for([this] { return fs::exists(marker().string() + ".started"); })) return -1;
    return arvex::test_support::find_process(ARVEX_CORE_PATH, graph_path().string());
  }

  bool kernel_done() const { return fs::exists(marker().string() + ".done"); }
  std::string log() const { return read_text(dir() / "run.log"); }
  fs::path marker() const { return dir() / "nap"; }
  fs::path graph_path() const { return dir() / "graph.json"; }
  const fs::path& dir() const { return scratch_.path(); }
  ProcessResult finish() { return run_.get(); }

 private:
  arvex::test_support::ScratchDir scratch_{"arvex_stop"};  // destroyed after the wait above
  std::future<ProcessResult> run_;
};

TEST_F(ArvexCoreStopTest, OneSignalLetsTheRunningKernelFinishBeforeTheFinalState) {
  const fs::path state = dir() / "state.json";
  start("1", false, {"--dump-state", state.string()});
  const int pid = kernel_running_pid();
  ASSERT_GT(pid, 0) << log();
  EXPECT_EQ(arvex::test_support::signal_disposition(pid, SIGINT), SignalDisposition::Caught);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const ProcessResult run = finish();
  EXPECT_EQ(run.exit_status, 130) << run.err << log();
  EXPECT_NE(run.err.find("Stopped by SIGINT: 0 of 1 frames completed\n"), std::string::npos) << run.err;
  EXPECT_TRUE(kernel_done()) << "the kernel was cut short";
  // The final state is written after the kernel returned: nothing is left in flight.
  const nlohmann::json final_state = nlohmann::json::parse(read_text(state));
  EXPECT_EQ(final_state["scheduler"]["total_spawned"], 1);
  EXPECT_EQ(final_state["scheduler"]["total_completed"], 1);
}

TEST_F(ArvexCoreStopTest, ASecondSignalEndsTheProgramAtOnce) {
  start("60", false);
  const int pid = kernel_running_pid();
  ASSERT_GT(pid, 0) << log();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // The first signal has been taken once the run winds down; the second one comes after it.
  ASSERT_TRUE(wait_for([this] { return log().find("Shutdown flag set") != std::string::npos; })) << log();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const ProcessResult run = finish();
  EXPECT_EQ(run.exit_status, 130) << run.err << log();
  EXPECT_EQ(run.err.find("Stopped by"), std::string::npos) << "the run was wound down, not ended: " << run.err;
  EXPECT_FALSE(kernel_done());
}

TEST_F(ArvexCoreStopTest, ASigintIgnoredByTheParentStaysIgnored) {
  start("1", true);
  const int pid = kernel_running_pid();
  ASSERT_GT(pid, 0) << log();
  ASSERT_EQ(arvex::test_support::signal_disposition(pid, SIGINT), SignalDisposition::Ignored);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const ProcessResult run = finish();
  EXPECT_EQ(run.exit_status, 0) << run.err << log();
  EXPECT_EQ(run.err.find("Stopped by"), std::string::npos) << run.err;
  EXPECT_TRUE(kernel_done());
  EXPECT_NE(log().find("max frames reached"), std::string::npos) << log();
}

}  // namespace
