// The state snapshot of a runtime: its picture before a run, after one, and its text form.

#include "runtime/state_dumper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <fstream>
#include <string>
#include <utility>

#include "common/log_capture.hpp"
#include "common/runtime_fixture.hpp"
#include "runtime/slot_management.hpp"

namespace arvex {
namespace {

using namespace arvex::test;

// Log capture comes from the base fixture; the report test below reads the lines it captured
// through clear_log and logged.
class StateDumperTest : public test_support::LogCaptureTest {};

// Reports a non-fatal test failure carrying the builder's error text when building fails, then
// moves the runtime out of the result.
ArvexRt built(ArvexRtBuilder builder) {
  auto runtime = build(std::move(builder));
  EXPECT_TRUE(runtime.has_value()) << runtime.error();
  return std::move(runtime).value();
}

// The expected numbers come from diamond_graph: 4 nodes giving 6 tasks and 2 conditional tasks per
// frame. Each idle slot already shows those full per-frame counts as pending, with no frame id and
// generation 0.
TEST_F(StateDumperTest, ARuntimeThatNeverRanShowsIdleSlotsAndNoNetworkActivity) {
  ArvexRtBuilder builder = builder_for(diamond_graph());
  builder.config.slots = 2;
  builder.config.max_frames = 7;
  const ArvexRt rt = built(std::move(builder));
  // dump yields the formatted text; the checks after it pin down its exact shape, including that
  // no newline follows the closing brace.
  const std::string text = StateDumper::dump(*rt.shared());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}') << "no newline after the closing brace";

  const nlohmann::json expected = nlohmann::json::parse(R"({
    "config": {"max_frames": 7, "slots": 2, "system_threads": 1, "workers": 1},
    "graph": {"nodes": 4, "total_cond_tasks_per_frame": 2, "total_tasks_per_frame": 6},
    "network": {"dropped_frames": 0, "frames_received": 0, "parked_frames": [], "parked_packets": 0,
                "receive_finished": false},
    "progress": {"frames_completed": 0, "jobs_recorded": 0, "shutdown": false},
    "scheduler": {"batch_queue_len": 0, "total_completed": 0, "total_spawned": 0},
    "slot_data": {"active_bitmap": "0x0", "last_assigned": 0, "running_frames": [], "slots": [
      {"frame_id": null, "generation": 0, "needs_check": false, "packet_complete": false, "packet_count": 0,
       "pending_cond_tasks": 2, "pending_tasks": 6, "processing_count": 0, "slot": 0, "state": "inactive"},
      {"frame_id": null, "generation": 0, "needs_check": false, "packet_complete": false, "packet_count": 0,
       "pending_cond_tasks": 2, "pending_tasks": 6, "processing_count": 0, "slot": 1, "state": "inactive"}]}
  })");
  // Comparing parsed JSON checks content regardless of layout, so key order and indentation are
  // checked separately on the raw text below.
  EXPECT_EQ(nlohmann::json::parse(text), expected) << text;
  // Keys in byte order, two-space indentation.
  EXPECT_EQ(text.rfind("{\n  \"config\": {\n    \"max_frames\": 7,", 0), 0u) << text;
  // Sections appear in byte order of their keys: "config" before "graph", "scheduler" before
  // "slot_data".
  EXPECT_LT(text.find("\"config\""), text.find("\"graph\""));
  EXPECT_LT(text.find("\"scheduler\""), text.find("\"slot_data\""));
}

// After a completed run of 5 frames, frames_completed equals max_frames, shutdown is set and the
// bitmap is back to 0x0, so no slot stays active.
TEST_F(StateDumperTest, AfterARunTheBudgetIsSpentAndShutdownSet) {
  ArvexRtBuilder builder = builder_for(diamond_graph());
  builder.config.slots = 2;
  builder.config.max_frames = 5;
  const ArvexRt rt = built(std::move(builder));
  ASSERT_TRUE(rt.run().has_value());
  // dump_value returns the JSON value directly, so no parsing step is needed here.
  const nlohmann::json state = StateDumper::dump_value(*rt.shared());
  EXPECT_EQ(state["progress"]["frames_completed"], 5);
  EXPECT_EQ(state["progress"]["shutdown"], true);
  EXPECT_GT(state["scheduler"]["total_spawned"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(state["slot_data"]["active_bitmap"], "0x0");
}

// Assigning frame 4 by hand takes slot 0: bit 0 sets the bitmap to 0x1, running_frames lists the
// pair [4, 0], and the slot's generation moves from 0 to 1.
TEST_F(StateDumperTest, ActiveSlotsShowTheirFramesAndBitmap) {
  ArvexRtBuilder builder = builder_for(diamond_graph());
  builder.config.slots = 2;
  builder.config.max_frames = 7;
  const ArvexRt rt = built(std::move(builder));
  SlotHooks hooks;
  assign_frame_to_available_slot(*rt.shared(), 4, hooks);
  const nlohmann::json state = StateDumper::dump_value(*rt.shared());
  EXPECT_EQ(state["slot_data"]["active_bitmap"], "0x1");
  EXPECT_EQ(state["slot_data"]["running_frames"], nlohmann::json::parse("[[4, 0]]"));
  EXPECT_EQ(state["slot_data"]["slots"][0]["frame_id"], 4);
  EXPECT_EQ(state["slot_data"]["slots"][0]["state"], "active");
  EXPECT_EQ(state["slot_data"]["slots"][0]["generation"], 1);
}

TEST_F(StateDumperTest, RuntimeReportsWithoutTimingOrRecordingWriteNothing) {
  // Both record settings must leave no report file; each pass clears the log first so the expected
  // message comes from this pass's runtime.
  for (const bool record : {false, true}) {
    clear_log();
    ArvexRtBuilder builder = builder_for(diamond_graph());
    builder.config.record = record;
    const ArvexRt rt = built(std::move(builder));
    rt.write_runtime_record();
    EXPECT_TRUE(logged(record ? "async_recorder records already written via scheduler" : "recorder not enabled"))
        << logged();
    // No time buffers without --timing: the report writes no file.
    const std::string path = ::testing::TempDir() + "arvex_report_without_timing.json";
    // Any file left by an earlier run is removed first, so the existence check below can only fail
    // if this call writes one.
    std::remove(path.c_str());
    rt.write_json_report(path, 0);
    EXPECT_FALSE(std::ifstream(path).good());
  }
}

// Snapshots are taken on the test thread while the run proceeds on another; 300 frames keep the
// run going long enough for several polls.
TEST_F(StateDumperTest, SnapshotsCanBeTakenWhileTheRunGoesOn) {
  ArvexRtBuilder builder = builder_for(diamond_graph());
  builder.config.slots = 3;
  builder.config.max_frames = 300;
  const ArvexRt rt = built(std::move(builder));
  auto run = std::async(std::launch::async, [&] { return rt.run(); });
  std::uint64_t last = 0;
  // Polls roughly every millisecond until the run finishes; each snapshot must show non-decreasing
  // progress and all 3 slots.
  while (run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    const nlohmann::json state = StateDumper::dump_value(*rt.shared());
    const auto completed = state["progress"]["frames_completed"].get<std::uint64_t>();
    EXPECT_GE(completed, last) << "progress never goes back";
    last = completed;
    EXPECT_EQ(state["slot_data"]["slots"].size(), 3u);
  }
  // get waits for the run thread and checks that the run itself succeeded.
  EXPECT_TRUE(run.get().has_value());
}

}  // namespace
}  // namespace arvex
