// The graph as a DOT drawing: every node with its name, function and factor, every predecessor
// reference as an edge labelled with what it reads, and the special nodes and edges marked.
#include "graph/graph_dot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "graph/graph_loader.hpp"

namespace arvex {
namespace {

// Loads the JSON and renders the loaded graph. A load failure is reported with the loader's
// message and gives an empty string, so every later find check fails too, instead of the test
// reading a graph that never loaded.
std::string dot_of(const std::string& json) {
  auto loaded = from_json_str(json, 2);
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  return loaded ? graph_to_dot(loaded->graph) : std::string();
}

TEST(GraphDot, DrawsNodesAndLabelsEdgesWithWhatTheyRead) {
  const std::string dot = dot_of(R"({
    "nodes": [
      {"name": "src", "function": "noop", "factor": 8, "args": []},
      {"name": "pick", "function": "noop", "factor": 8,
       "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}]},
      {"name": "gather", "function": "noop", "factor": 2,
       "args": [{"type": "$barrier", "predecessor": {"name": "pick", "indexes": "0-7", "group_by": 4}}]},
      {"name": "after", "function": "noop",
       "args": [{"type": "$dep", "predecessor": {"name": "gather", "indexes": "0"}},
                {"type": "$res", "predecessor": {"name": "src", "indexes": "0,2,4"}}]},
      {"name": "gate", "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "after", "indexes": "0"}, "condition": {"operation": "Gt", "value": "0", "value_type": "i32"}}]}
    ],
    "post_nodes": [
      {"name": "summary", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "gather", "indexes": "0-1"}}]}
    ]
  })");
  // Traced from the document: nodes take ids n0 to n4 in listing order and the post node takes p0.
  // A node without a factor shows ×1. The $barrier edge is dashed and shows its range and
  // group_by, and the $dep edge is dotted. The conditioned edge adds "if condition" and its target
  // is a diamond. The post node is filled grey, and its "0-1" is drawn as "0,1".
  const std::string expected_lines[] = {
      R"(n0 [label="src\nnoop\n×8", shape=box];)",
      R"(n1 [label="pick\nnoop\n×8", shape=box];)",
      R"(n0 -> n1 [label="0"];)",
      R"(n1 -> n2 [label="barrier 0-7\ngroup_by 4", style=dashed];)",
      R"(n2 -> n3 [label="dep 0", style=dotted];)",
      R"(n0 -> n3 [label="0,2,4"];)",
      R"(n4 [label="gate\nnoop\n×1", shape=diamond];)",
      R"(n3 -> n4 [label="0\nif condition"];)",
      R"(p0 [label="summary\nnoop\n×1", shape=box, style=filled, fillcolor=lightgrey];)",
      R"(n2 -> p0 [label="0,1"];)",
  };
  for (const std::string& line : expected_lines) {
    // Each line is searched for with its two-space indent and its newline, so it must appear as a
    // whole body line; the order of the lines is not checked.
    EXPECT_NE(dot.find("  " + line + "\n"), std::string::npos) << line << "\n" << dot;
  }
  EXPECT_TRUE(dot.starts_with("digraph arvex {\n")) << dot;
  EXPECT_TRUE(dot.ends_with("}\n")) << dot;
}

TEST(GraphDot, EscapesNamesAndMarksTheNetworkSource) {
  const std::string dot = dot_of(R"({
    "network_config": {"socket_type": "udp", "address": "127.0.0.1", "start_port": 47000, "num_sockets": 1,
                       "packet_length": 64, "frame_packets": 2, "extract_packet_func": "packet_payload",
                       "id_function": "frame_id_u64le", "index_function": {"function": "", "args": []}},
    "nodes": [
      {"name": "say \"hi\"", "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "-1,0,1"}}]}
    ]
  })");
  // The $network predecessor becomes its own house-shaped node n0, ahead of the declared node,
  // which moves that node to n1; its ×2 matches the config's frame_packets.
  EXPECT_NE(dot.find(R"(n0 [label="$network\nnetwork source\n×2", shape=house];)"), std::string::npos) << dot;
  // The quotes in the name keep their backslashes inside the label.
  EXPECT_NE(dot.find(R"(n1 [label="say \"hi\"\nnoop\n×1", shape=box];)"), std::string::npos) << dot;
  EXPECT_NE(dot.find(R"(n0 -> n1 [label="-1,0,1"];)"), std::string::npos) << dot;
}

}  // namespace
}  // namespace arvex
