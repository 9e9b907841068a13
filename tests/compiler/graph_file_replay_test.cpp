// Graph files the fuzz target (fuzz/graph_file_fuzz.cpp) once failed on, kept in
// graph_file_replay/ and replayed through the same calls: read, load, compile, rehearse one
// frame. Each must end in the error its row names, or pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "common/row_name.hpp"
#include "common/text_files.hpp"
#include "compiler/compile.hpp"
#include "engine/frame_rehearsal.hpp"
#include "graph/graph_loader.hpp"
#include "test_graphs.hpp"

namespace arvex {
namespace {

constexpr std::size_t kWorkers = 4;  // as in the fuzz target

const std::filesystem::path kReplayDir = ARVEX_GRAPH_FILE_REPLAY_DIR;

// The first error, prefixed with the stage that gave it, or "compiled" for a graph that can run.
std::string outcome_of(const std::string& text) {
  auto loaded = from_json_str(text, kWorkers);
  if (!loaded) return "load: " + loaded.error();
  auto compiled = try_compile(std::move(loaded).value(), test::group_zero);
  if (!compiled) return "compile: " + compiled.error();
  if (auto fault = rehearse_frame(*compiled)) return "rehearse: " + *fault;
  return "compiled";
}

struct ReplayCase {
  std::string name;
  const char* file;
  const char* outcome;
};

class GraphFileReplay : public testing::TestWithParam<ReplayCase> {};

TEST_P(GraphFileReplay, EndsInItsOutcome) {
  const std::filesystem::path path = kReplayDir / GetParam().file;
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(outcome_of(test_support::read_text(path)), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Found, GraphFileReplay,
    testing::Values(ReplayCase{"InitFunctionThrows", "init_function_throws.json",
                               "load: Init function 'packet_payload' of 'a' failed at instance 0: "
                               "packet_payload: expected a Bytes argument, got none"},
                    // The fuzzer's files: a predecessor of 2^32 instances read whole (its dependency
                    // count overflowed the counter) or alone (its counter words exhausted memory).
                    ReplayCase{"DependencyCountOverflow", "dependency_count_overflow.json",
                               "compile: The graph has more than 4194304 task instances per frame (the sum of its "
                               "nodes' factors); that is the most a run supports"}),
    test_support::row_name<ReplayCase>);

// A file kept before its row is written still has to end in a message or in compiled tables.
TEST(GraphFileReplayDir, EveryKeptFileEndsInAMessageOrCompiles) {
  for (const auto& entry : std::filesystem::directory_iterator(kReplayDir)) {
    SCOPED_TRACE(entry.path().string());
    const std::string outcome = outcome_of(test_support::read_text(entry.path()));
    const std::size_t colon = outcome.find(": ");
    EXPECT_TRUE(outcome == "compiled" || (colon != std::string::npos && colon + 2 < outcome.size()))
        << outcome;
  }
}

}  // namespace
}  // namespace arvex
