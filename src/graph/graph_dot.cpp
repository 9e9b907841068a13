#include "graph/graph_dot.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace arvex {

namespace {

// Text for inside a DOT string: quotes and backslashes escaped, control characters as blanks.
// Lines of a label are joined with DOT's own "\n" afterwards.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  return out;
}

// Offsets as the graph file writes them: runs of three or more as "a-b" (non-negative runs
// only, since "-1-1" would read two ways), the rest listed.
std::string offsets_text(const std::vector<std::int64_t>& offsets) {
  std::string out;
  for (std::size_t i = 0; i < offsets.size();) {
    std::size_t j = i;
    while (j + 1 < offsets.size() && offsets[j + 1] == offsets[j] + 1) ++j;
    if (!out.empty()) out += ',';
    if (j - i >= 2 && offsets[i] >= 0) {
      out += fmt::format("{}-{}", offsets[i], offsets[j]);
      i = j + 1;
    } else {
      out += std::to_string(offsets[i]);
      ++i;
    }
  }
  return out;
}

std::string node_id(std::string_view prefix, std::uint16_t id) { return fmt::format("{}{}", prefix, id); }

void write_node(std::string& out, std::string_view id, const Node& node, std::string_view shape, std::string_view extra) {
  const std::string role = node.name == kNetworkNodeName ? std::string("network source") : escaped(node.function);
  out += fmt::format("  {} [label=\"{}\\n{}\\n×{}\", shape={}{}];\n", id, escaped(node.name), role, node.factor, shape,
                     extra);
}

void write_edges(std::string& out, std::string_view to, const std::vector<Arg>& args, std::string_view from_prefix) {
  for (const Arg& arg : args) {
    if (!arg.pred) continue;
    const PredRef& pred = *arg.pred;
    std::string label = offsets_text(pred.indexes);
    std::string style;
    if (arg.value.is(CmTag::Barrier)) {
      label = "barrier " + label;
      if (pred.group_by) label += fmt::format("\\ngroup_by {}", *pred.group_by);
      style = ", style=dashed";
    } else if (arg.value.is(CmTag::Dep)) {
      label = "dep " + label;
      style = ", style=dotted";
    }
    if (arg.condition) label += "\\nif condition";
    out += fmt::format("  {} -> {} [label=\"{}\"{}];\n", node_id(from_prefix, pred.node), to, label, style);
  }
}

}  // namespace

std::string graph_to_dot(const Graph& graph) {
  std::string out = "digraph arvex {\n  rankdir=LR;\n  node [fontname=\"Helvetica\", fontsize=10];\n"
                    "  edge [fontname=\"Helvetica\", fontsize=9];\n";
  for (const Node& node : graph.nodes()) {
    const bool condition = graph.condition_nodes().contains(node.id);
    const std::string_view shape = node.name == kNetworkNodeName ? "house" : condition ? "diamond" : "box";
    write_node(out, node_id("n", node.id), node, shape, "");
  }
  for (const Node& node : graph.nodes()) {
    write_edges(out, node_id("n", node.id), node.args, "n");
    if (node.condition) write_edges(out, node_id("n", node.id), node.condition->args, "n");
  }
  if (const auto& post = graph.post_nodes()) {
    // Post nodes read the last frame's results of the frame nodes.
    for (const Node& node : *post) {
      write_node(out, node_id("p", node.id), node, "box", ", style=filled, fillcolor=lightgrey");
      write_edges(out, node_id("p", node.id), node.args, "n");
    }
  }
  out += "}\n";
  return out;
}

}  // namespace arvex
