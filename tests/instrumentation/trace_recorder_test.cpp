// The --trace recorder: per-thread tracks, the Chrome trace-event JSON it writes, its cap and
// its record-frame filter.
#include "instrumentation/trace_recorder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "common/text_files.hpp"

namespace arvex {
namespace {

using json = nlohmann::json;

// The events of `trace` of phase `ph`.
std::vector<json> events_of(const json& trace, const std::string& ph) {
  // Copies are collected in the order the file lists them, so the tests below can check events by
  // position.
  std::vector<json> out;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == ph) out.push_back(e);
  }
  return out;
}

class TraceRecorderTest : public test_support::LogCaptureTest {};

TEST_F(TraceRecorderTest, EachThreadGetsANamedTrackWithItsEventsInTimeOrder) {
  // With no record frame given, nothing is filtered: every event of every frame is written.
  TraceRecorder trace(std::chrono::steady_clock::now(), std::nullopt);
  // Joining this thread before the worker starts fixes which thread reaches the recorder first, so
  // the expected tracks are tid 1 for resolution-0 and tid 2 for worker-0.
  std::thread resolution([&] {
    TraceRecorder::name_this_thread("resolution-0");
    // The last argument becomes the batch queue counter (3 here, 0 at the end), and each begin and
    // end also writes a frames in flight counter, which gives the four counters checked below.
    trace.frame_begin(7, 1, 3);
    trace.complete("Slot Check", 50, 60);
    trace.frame_end(7, 1, 0);
  });
  resolution.join();
  std::thread worker([&] {
    TraceRecorder::name_this_thread("worker-0");
    // Appended when they end: the later one first.
    trace.complete("scale", 2'000, 2'500, 7, 1, 3);
    trace.complete("src \"raw\"", 1'000, 1'500, 7, 1, 2);
  });
  worker.join();

  // Parsing the output back checks that it is valid JSON as well as what it holds.
  const json parsed = json::parse(trace.to_json());
  std::map<int, std::string> tracks;
  for (const json& m : events_of(parsed, "M")) {
    if (m["name"] == "thread_name") tracks[m["tid"].get<int>()] = m["args"]["name"];
  }
  EXPECT_EQ(tracks, (std::map<int, std::string>{{1, "resolution-0"}, {2, "worker-0"}}));

  const std::vector<json> calls = events_of(parsed, "X");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["name"], "Slot Check");
  EXPECT_FALSE(calls[0].contains("args")) << "work of no frame carries no frame";
  EXPECT_EQ(calls[1]["name"], "src \"raw\"");
  EXPECT_EQ(calls[1]["tid"], 2);
  // Times go in as nanoseconds and come out as microseconds: 1000 ns becomes ts 1.0 and the 500 ns
  // span becomes dur 0.5.
  EXPECT_DOUBLE_EQ(calls[1]["ts"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(calls[1]["dur"].get<double>(), 0.5);
  // The three trailing arguments of complete become these args.
  EXPECT_EQ(calls[1]["args"], (json{{"frame", 7}, {"slot", 1}, {"instance", 2}}));
  EXPECT_EQ(calls[2]["name"], "scale");

  const std::vector<json> begins = events_of(parsed, "b");
  const std::vector<json> ends = events_of(parsed, "e");
  ASSERT_EQ(begins.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(begins[0]["id"], 7);
  EXPECT_EQ(ends[0]["id"], 7);
  // The begin and end pair up through the shared id 7 and the shared name.
  EXPECT_EQ(begins[0]["name"], ends[0]["name"]);
  std::vector<std::pair<std::string, int>> counters;
  for (const json& c : events_of(parsed, "C")) counters.emplace_back(c["name"], c["args"]["value"].get<int>());
  EXPECT_EQ(counters, (std::vector<std::pair<std::string, int>>{
                          {"frames in flight", 1}, {"batch queue", 3}, {"frames in flight", 0}, {"batch queue", 0}}));
}

// Node names come from graph files and need not be UTF-8; the file must still parse.
TEST_F(TraceRecorderTest, ANameThatIsNotUtf8StillGivesAReadableFile) {
  TraceRecorder trace(std::chrono::steady_clock::now(), std::nullopt);
  // The 0xff byte is not valid UTF-8, and the newline must be escaped inside the JSON string.
  static const std::string kName = "bad\xff name\n";
  trace.complete(kName, 1, 2, 0, 0, 0);
  const json parsed = json::parse(trace.to_json());
  ASSERT_EQ(events_of(parsed, "X").size(), 1u);
  EXPECT_EQ(events_of(parsed, "X")[0]["name"], "bad\uFFFD name\n");
}

TEST_F(TraceRecorderTest, AFullBufferDropsLaterEventsAndWarnsOnce) {
  // A cap of 4 events: of the 10 calls below, the first 4 are kept and the other 6 are counted as
  // dropped.
  TraceRecorder trace(std::chrono::steady_clock::now(), std::nullopt, 4);
  for (std::uint64_t i = 0; i < 10; ++i) trace.complete("noop", i * 10, i * 10 + 5, 0, 0, i);
  EXPECT_EQ(trace.dropped(), 6u);
  const json parsed = json::parse(trace.to_json());
  EXPECT_EQ(events_of(parsed, "X").size(), 4u);
  EXPECT_EQ(parsed["otherData"]["dropped_events"], 6);
  // The warning is logged once when the buffer first fills, not once for each dropped event.
  EXPECT_EQ(test_support::occurrences(logged(), "trace buffer full"), 1u) << logged();
}

TEST_F(TraceRecorderTest, ARecordFrameKeepsThatFrameAndTheWorkDoneWhileItIsInFlight) {
  TraceRecorder trace(std::chrono::steady_clock::now(), 2);
  trace.complete("Slot Check", 1, 2);  // before frame 2: left out
  trace.frame_begin(1, 0, 0);
  trace.complete("k", 3, 4, 1, 0, 0);  // another frame
  trace.frame_begin(2, 1, 0);
  trace.complete("k", 5, 6, 2, 1, 0);
  trace.complete("Batch Resolution", 7, 8);  // while frame 2 is in flight
  trace.frame_end(2, 1, 0);
  // This call falls outside the filter even though frame 1 is still in flight, because only frame
  // 2's window counts; frame 1's begin is left out too, so only one b event remains.
  trace.complete("Slot Check", 9, 10);  // after it
  trace.frame_end(1, 0, 0);

  const json parsed = json::parse(trace.to_json());
  std::vector<std::string> names;
  for (const json& e : events_of(parsed, "X")) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"k", "Batch Resolution"}));
  ASSERT_EQ(events_of(parsed, "b").size(), 1u);
  EXPECT_EQ(events_of(parsed, "b")[0]["id"], 2);
}

}  // namespace
}  // namespace arvex
