// The check before a run: graphs whose frames cannot complete, or whose reads fall outside a
// predecessor, are refused with the node, the edge and the numbers; graphs that run are not.
// Each refused graph here hung or stopped half way when it was run.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "compiler/compile.hpp"
#include "engine/frame_rehearsal.hpp"
#include "graph/graph_loader.hpp"

namespace arvex {
namespace {

// Puts every node in worker group 0.
WorkerGroupId group_zero(const std::optional<WorkerRangeSpec>&) { return WorkerGroupId{0}; }

// A load error comes back as a refusal prefixed "load error: ", so a malformed case cannot pass as
// accepted; nullopt from rehearse_frame means the graph is accepted.
std::optional<std::string> rehearse(const std::string& json) {
  auto loaded = from_json_str(json, 1);
  if (!loaded) return "load error: " + loaded.error();
  return rehearse_frame(compile(std::move(loaded).value(), group_zero));
}

// `{"nodes": [...]}` from node texts.
std::string graph(std::initializer_list<std::string> nodes) {
  // Joins the node texts with commas into a nodes array.
  std::string text = R"({"nodes": [)";
  bool first = true;
  for (const std::string& node : nodes) {
    text += (first ? "" : ", ") + node;
    first = false;
  }
  return text + "]}";
}

// The factor is spliced in raw, so "8" is a number and "\"z\"" names an initialization. extra is
// appended after args, for fields such as group_size. The function is always "noop".
std::string node(const std::string& name, const std::string& factor, const std::string& args = "",
                 const std::string& extra = "") {
  return R"({"name": ")" + name + R"(", "function": "noop", "factor": )" + factor + R"(, "args": [)" + args + "]" +
         extra + "}";
}

// type is "$res", "$dep", "$barrier" or a literal type such as "String"; indexes is a range or
// list like "0-7" or "0,1"; group_by is emitted only when given.
std::string edge(const std::string& type, const std::string& pred, const std::string& indexes,
                 const std::string& group_by = "") {
  std::string text = R"({"type": ")" + type + R"(", "predecessor": {"name": ")" + pred + R"(", "indexes": ")" + indexes +
                     "\"";
  if (!group_by.empty()) text += R"(, "group_by": )" + group_by;
  return text + "}}";
}

struct RehearsalCase {
  const char* name;
  std::string json;
  // Empty: the graph passes. Otherwise a part of the message.
  std::string refusal;
};

// Prints only the case name, so gtest output shows the name instead of the whole struct.
void PrintTo(const RehearsalCase& c, std::ostream* os) { *os << c.name; }

class FrameRehearsal : public ::testing::TestWithParam<RehearsalCase> {};

// A refusal passes when the expected text appears anywhere in the message, so cases can give only
// a part of it.
TEST_P(FrameRehearsal, RefusesExactlyTheGraphsThatCannotRun) {
  const RehearsalCase& c = GetParam();
  const std::optional<std::string> fault = rehearse(c.json);
  if (c.refusal.empty()) {
    // The streamed *fault is evaluated only when the check fails, which is exactly when a message
    // is present.
    EXPECT_FALSE(fault) << *fault;
  } else {
    ASSERT_TRUE(fault) << "accepted";
    EXPECT_NE(fault->find(c.refusal), std::string::npos) << *fault;
  }
}

// Predecessors with 8 and 4 instances, shared by many cases.
const std::string kR8 = node("r", "8");
const std::string kR4 = node("r", "4");

// The case names become the test names. Where a consumer's factor is not a multiple of its group
// size, the leftover instances are refused. For example, factor 8 with group_size 7 leaves
// instance 7 in no group, and factor 65 in groups of 32 leaves instance 64. With a factor-4
// predecessor, a read of offset 4 falls one past the last instance, 3.
INSTANTIATE_TEST_SUITE_P(
    Graphs, FrameRehearsal,
    ::testing::Values(
        // Graphs that run.
        RehearsalCase{"Chain", graph({kR8, node("e", "8", edge("$res", "r", "0"))}), ""},
        RehearsalCase{"Gather", graph({kR4, node("e", "1", edge("$res", "r", "0-3"))}), ""},
        RehearsalCase{"BarrierGroups", graph({kR8, node("e", "4", edge("$barrier", "r", "0-7", "2"))}), ""},
        RehearsalCase{"GroupedResGather", graph({kR8, node("g", "2", edge("$res", "r", "0-3", "4"))}), ""},
        RehearsalCase{"GroupSizeTwoOffsets",
                      graph({kR8, node("e", "8", edge("$res", "r", "0,1"), R"(, "group_size": 4)")}), ""},
        RehearsalCase{"GroupedReadsInside",
                      graph({kR8, node("e", "8", edge("$res", "r", "0"), R"(, "group_size": 8)")}), ""},
        RehearsalCase{"NetworkSource",
                      R"({"nodes": [{"name": "rx", "function": "noop", "factor": 1, "args": [)" +
                          edge("$res", "$network", "0-7") +
                          R"(]}], "network_config": {"socket_type": "udp", "num_sockets": 1, "packet_length": 64,
                          "frame_packets": 8, "address": "127.0.0.1", "start_port": 9000,
                          "extract_packet_func": "noop", "id_function": "noop",
                          "index_function": {"function": "noop", "args": []}}})",
                      ""},
        // Sizes.
        RehearsalCase{"NoNodes", R"({"nodes": []})", "the graph has no nodes"},
        RehearsalCase{"FactorZero", graph({node("a", "0")}), "node 'a' has factor 0"},
        RehearsalCase{"FactorZeroThroughVariable",
                      R"({"initializations": [{"name": "z", "args": [{"type": "usize", "value": "0"}]}],
                          "nodes": [)" + node("a", "\"z\"") + "]}",
                      "node 'a' has factor 0"},
        RehearsalCase{"ReadsAFactorZeroNode", graph({node("a", "0"), node("b", "1", edge("$res", "a", "0"))}),
                      "node 'a' has factor 0"},
        // Barrier groups that do not divide the consumer.
        RehearsalCase{"BarrierGroupBy1", graph({kR8, node("e", "4", edge("$barrier", "r", "0-7", "1"))}),
                      "node 'e' (factor 4) never runs instances 0-3: group 0 (instances 0-3) still waits for 7 of "
                      "its 8 completions; it counts \"$barrier\" from 'r' (factor 8, indexes 0-7, group_by 1)"},
        RehearsalCase{"BarrierGroupBy0", graph({kR8, node("e", "4", edge("$barrier", "r", "0-7", "0"))}),
                      "waits for no completion, so its barrier never opens"},
        RehearsalCase{"BarrierGroupBy63", graph({kR8, node("e", "4", edge("$barrier", "r", "0-7", "63"))}),
                      "node 'e' (factor 4) never runs instances 0-3"},
        RehearsalCase{"BarrierIntoFactor3", graph({kR8, node("e", "3", edge("$barrier", "r", "0-7", "4"))}),
                      "node 'e' (factor 3) never runs instances 2"},
        RehearsalCase{"BarrierIntoFactor65", graph({kR8, node("e", "65", edge("$barrier", "r", "0-7", "4"))}),
                      "instances 64 belong to no group of 32"},
        RehearsalCase{"SingleOffsetBarrier", graph({kR8, node("e", "4", edge("$barrier", "r", "4", "2"))}),
                      "node 'e' (factor 4) never runs instances 0-3"},
        RehearsalCase{"GroupSize7OnFactor8",
                      graph({kR8, node("e", "8", edge("$barrier", "r", "0-7"), R"(, "group_size": 7)")}),
                      "instances 7 belong to no group of 7"},
        RehearsalCase{"LiteralArgumentWithGroupBy", graph({kR8, node("e", "4", edge("String", "r", "0-7", "4"))}),
                      "it counts a literal argument from 'r'"},
        // Reads outside the predecessor.
        RehearsalCase{"ResOffsetBeyondPredecessor", graph({kR4, node("e", "1", edge("$res", "r", "4"))}),
                      "node 'e' reads instances 4 to 4 of node 'r' through \"$res\" from 'r' (factor 4, indexes 4), "
                      "which has 4 instances"},
        RehearsalCase{"DepOffsetBeyondPredecessor", graph({kR4, node("e", "1", edge("$dep", "r", "4"))}),
                      "node 'e' reads instances 4 to 4 of node 'r' through \"$dep\""},
        RehearsalCase{"GroupedReadBeyondPredecessor",
                      graph({kR8, node("e", "8", edge("$res", "r", "0"), R"(, "group_size": 4)")}),
                      "node 'e' instance 7 reads instance 8 of node 'r' through \"$res\" from 'r' (factor 8, indexes "
                      "0) with group_size 4, which has 8 instances"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace arvex
