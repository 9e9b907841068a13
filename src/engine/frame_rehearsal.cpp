/*
 * Checks a compiled graph before it runs and returns the first reason a frame could never complete
 * as a message, or nothing. rehearse_frame runs four checks in order and stops at the first fault:
 * node sizes, predecessor windows, grouped reads, then a rehearsal of one frame. The rehearsal
 * replays successor release on a fresh one-slot dependency counter at a fixed generation. It
 * starts from every instance of the initial nodes and the network node and completes each released
 * instance once. The first node left with unreleased instances is described with its group counts
 * and incoming edges.
 */
#include "engine/frame_rehearsal.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "engine/grouped_read.hpp"
#include "engine/successor_release.hpp"
#include "graph/graph.hpp"
#include "tables/dependency_counter.hpp"

namespace arvex {

namespace {

// The rehearsal's counter is new, so any fixed generation serves as long as every counter call
// passes the same one.
constexpr std::uint32_t kGeneration = 1;
// Beyond this many items a list in a message ends with "...".
constexpr std::size_t kListedItems = 8;

// Ascending numbers as runs: "0-3, 6, 9-10".
std::string runs_text(std::span<const std::size_t> numbers) {
  std::string text;
  std::size_t runs = 0;
  // Each pass extends j over consecutive numbers: {0,1,2,3,6,9,10} gives "0-3, 6, 9-10".
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    // Checked as a ninth run is about to start, so at most eight runs are written before ", ...".
    if (runs == kListedItems) {
      text += ", ...";
      break;
    }
    if (runs > 0) text += ", ";
    text += i == j ? fmt::format("{}", numbers[i]) : fmt::format("{}-{}", numbers[i], numbers[j]);
    ++runs;
    i = j + 1;
  }
  return text;
}

std::string offsets_text(std::span<const std::int64_t> offsets) {
  if (offsets.empty()) return "none";
  bool consecutive = true;
  // Consecutive means each offset is one past the previous: {2,3,4} prints as "2-4", {4} as "4",
  // and {0,5} as "0,5".
  for (std::size_t i = 1; i < offsets.size(); ++i) consecutive = consecutive && offsets[i] == offsets[i - 1] + 1;
  if (consecutive) {
    return offsets.size() == 1 ? fmt::format("{}", offsets.front())
                               : fmt::format("{}-{}", offsets.front(), offsets.back());
  }
  std::string text;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // At most eight offsets are written before ",...".
    if (i == kListedItems) {
      text += ",...";
      break;
    }
    if (i > 0) text += ",";
    text += fmt::format("{}", offsets[i]);
  }
  return text;
}

const char* edge_kind(const Arg& arg) {
  switch (arg.value.tag()) {
    case CmTag::Res:
      return "\"$res\"";
    case CmTag::Dep:
      return "\"$dep\"";
    case CmTag::Barrier:
      return "\"$barrier\"";
    default:
      // Any other tag is described as a literal argument.
      return "a literal argument";
  }
}

// `"$barrier" from 'r' (factor 8, indexes 0-7, group_by 1)`.
std::string edge_text(const Arg& arg, std::span<const Node> nodes) {
  // Callers pass only arguments with a predecessor, so pred is set here.
  const PredRef& ref = *arg.pred;
  const Node& pred = nodes[ref.node];
  std::string text = fmt::format("{} from '{}' (factor {}, indexes {}", edge_kind(arg), pred.name, pred.factor,
                                 offsets_text(ref.indexes));
  if (ref.group_by) text += fmt::format(", group_by {}", *ref.group_by);
  return text + ")";
}

template <class Visit>
void for_each_edge_into(const Node& node, Visit&& visit) {
  // The node's own arguments are visited first, then its condition's, and only those with a
  // predecessor.
  for (const Arg& arg : node.args) {
    if (arg.pred) visit(arg);
  }
  if (node.condition) {
    for (const Arg& arg : node.condition->args) {
      if (arg.pred) visit(arg);
    }
  }
}

std::string edges_into_text(const Node& node, std::span<const Node> nodes) {
  std::string text;
  for_each_edge_into(node, [&](const Arg& arg) {
    if (!text.empty()) text += "; ";
    text += edge_text(arg, nodes);
  });
  // A node with no incoming edge is described as "no predecessor".
  return text.empty() ? "no predecessor" : text;
}

std::optional<std::string> check_sizes(std::span<const Node> nodes) {
  // An empty graph and a node of factor 0 are rejected first; the checks below rely on every
  // factor being at least one.
  if (nodes.empty()) return "the graph has no nodes, so a frame could never complete";
  for (const Node& node : nodes) {
    if (node.factor == 0) {
      return fmt::format("node '{}' has factor 0; every node needs at least one instance", node.name);
    }
  }
  return std::nullopt;
}

// Windows cut from the predecessor's instances must lie inside them: instances beyond it never
// complete, so the window's count would never be met.
std::optional<std::string> check_windows(const GraphCompiled& compiled) {
  const std::span<const Node> nodes = compiled.graph.nodes();
  for (const Node& node : nodes) {
    std::optional<std::string> fault;
    for_each_edge_into(node, [&](const Arg& arg) {
      // Only the first faulty edge of a node is reported.
      if (fault) return;
      const Node& pred = nodes[arg.pred->node];
      const EdgeWindow* window = compiled.window_table.find(node.id, arg.pred->node);
      // Edges without a window are not checked. The window's end is exclusive: with a predecessor
      // factor of 8, a window from 6 to 10 fails and is reported as instances 6 to 9.
      if (window == nullptr || window->end <= static_cast<std::int64_t>(pred.factor)) return;
      fault = fmt::format("node '{}' reads instances {} to {} of node '{}' through {}, which has {} instances",
                          node.name, window->start, window->end - 1, pred.name, edge_text(arg, nodes), pred.factor);
    });
    if (fault) return fault;
  }
  return std::nullopt;
}

// A grouped read is offset + (index / group_size) × stride: increasing in the index, so its
// first and last instance bound it.
std::optional<std::string> check_grouped_reads(const GraphCompiled& compiled) {
  const std::span<const Node> nodes = compiled.graph.nodes();
  for (const Node& node : nodes) {
    if (!node.group_size) continue;
    const std::size_t group_size = *node.group_size;
    for (const Arg& arg : node.args) {
      // Only "$res" reads of a single predecessor offset are checked.
      if (!arg.pred || !arg.value.is(CmTag::Res) || arg.pred->indexes.size() != 1) continue;
      const Node& pred = nodes[arg.pred->node];
      const std::int64_t offset = arg.pred->indexes.front();
      const std::size_t stride =
          grouped_read_stride(pred.factor, pred.group_size, compiled.group_by_table.find(node.id, pred.id));
      // By the bound above, instances 0 and factor - 1 suffice; factor - 1 cannot wrap because
      // check_sizes already rejected factor 0.
      for (const std::size_t index : {std::size_t{0}, node.factor - 1}) {
        // A result that tests false is the out-of-range read reported below.
        if (grouped_pred_instance(offset, index, group_size, stride, pred.factor)) continue;
        return fmt::format(
            "node '{}' instance {} reads instance {} of node '{}' through {} with group_size {}, which has {} "
            "instances",
            node.name, index, grouped_pred_instance_text(offset, index, group_size, stride), pred.name,
            edge_text(arg, nodes), group_size, pred.factor);
      }
    }
  }
  return std::nullopt;
}

std::string never_released_text(const GraphCompiled& compiled, const MultiThreadedCounter& counter, const Node& node,
                                 std::span<const std::size_t> missing) {
  const DependencyShape& shape = counter.shape(node.id);
  std::vector<std::string> reasons;
  std::vector<std::size_t> groups;
  std::vector<std::size_t> ungrouped;
  for (const std::size_t instance : missing) {
    // A group_size of 0 puts every instance in group 0. missing is ascending, so comparing with
    // the last group lists each group once: group_size 4 and missing {5,6,9} give groups 1 and 2.
    const std::size_t group = shape.group_size == 0 ? 0 : instance / shape.group_size;
    // Instances whose group number reaches num_groups are reported apart, as belonging to no
    // group.
    if (group >= shape.num_groups) {
      ungrouped.push_back(instance);
    } else if (groups.empty() || groups.back() != group) {
      groups.push_back(group);
    }
  }
  for (const std::size_t group : groups) {
    // At most eight group reasons are written.
    if (reasons.size() == kListedItems) break;
    // remaining is read for slot 0 at the rehearsal's generation; no answer reads as 0.
    const std::uint32_t left = counter.remaining(0, node.id, group, kGeneration).value_or(0);
    const std::size_t first = group * shape.group_size;
    // The last group may be short: factor 10 and group_size 4 give group 2 the instances 8-9.
    const std::size_t last = std::min(node.factor, first + shape.group_size) - 1;
    if (shape.deps_per_group == 0) {
      // A barrier opens when a completion brings its count to zero; one that starts at zero
      // has nothing to bring it there.
      reasons.push_back(fmt::format("group {} (instances {}-{}) waits for no completion, so its barrier never opens",
                                    group, first, last));
    } else {
      reasons.push_back(fmt::format("group {} (instances {}-{}) still waits for {} of its {} completions", group,
                                    first, last, left, shape.deps_per_group));
    }
  }
  if (!ungrouped.empty()) {
    reasons.push_back(fmt::format("instances {} belong to no group of {}", runs_text(ungrouped), shape.group_size));
  }
  std::string text = fmt::format("frame cannot complete: node '{}' (factor {}) never runs instances {}", node.name,
                                 node.factor, runs_text(missing));
  // The first reason follows a colon, the others semicolons.
  for (std::size_t i = 0; i < reasons.size(); ++i) text += (i == 0 ? ": " : "; ") + reasons[i];
  return text + fmt::format("; it counts {}", edges_into_text(node, compiled.graph.nodes()));
}

std::optional<std::string> rehearse_release(const GraphCompiled& compiled) {
  const std::span<const Node> nodes = compiled.graph.nodes();
  // One slot is enough because the rehearsal plays a single frame.
  MultiThreadedCounter counter(1, compiled.dep_counts, nodes);
  std::vector<std::vector<bool>> released(nodes.size());
  for (const Node& node : nodes) released[node.id].assign(node.factor, false);

  // The sources: initial nodes, and the network node, whose instances are the frame's packets.
  std::deque<std::pair<std::uint16_t, std::size_t>> completed;
  // Instances already released are skipped, so a node that is both initial and the network node is
  // queued once.
  auto start_all = [&](std::uint16_t id) {
    for (std::size_t i = 0; i < nodes[id].factor; ++i) {
      if (released[id][i]) continue;
      released[id][i] = true;
      completed.emplace_back(id, i);
    }
  };
  for (const std::uint16_t id : compiled.graph.initial_nodes()) start_all(id);
  for (const Node& node : nodes) {
    if (node.name == kNetworkNodeName) start_all(node.id);
  }
  std::vector<std::size_t> ready;
  std::vector<std::size_t> scratch;
  // Each instance enters the queue at most once, guarded by released, so the loop ends.
  while (!completed.empty()) {
    const auto [node, index] = completed.front();
    completed.pop_front();
    for (const SuccEdge& edge : compiled.successor_arena.successors_of(node)) {
      // Completions outside the edge's range do not count toward it.
      if (!edge_covers(edge, index)) continue;
      // One completion is counted through the edge at slot 0 and the rehearsal's generation; the
      // successor instances it releases are read back from ready.
      release_through_edge(counter, 0, kGeneration, edge, index, 1, ready, scratch);
      for (const std::size_t instance : ready) {
        // Out-of-range instances and ones already released are ignored, so no instance is
        // completed twice.
        if (instance >= released[edge.succ].size() || released[edge.succ][instance]) continue;
        released[edge.succ][instance] = true;
        completed.emplace_back(edge.succ, instance);
      }
    }
  }

  // Nodes come after their predecessors, so the first node short of instances is the cause and
  // the later ones its consequences.
  for (const Node& node : nodes) {
    // missing is built in ascending order, which the grouping in never_released_text relies on.
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < node.factor; ++i) {
      if (!released[node.id][i]) missing.push_back(i);
    }
    if (!missing.empty()) return never_released_text(compiled, counter, node, missing);
  }
  // Every instance of every node was released, so the frame can complete.
  return std::nullopt;
}

}  // namespace

std::optional<std::string> rehearse_frame(const GraphCompiled& compiled) {
  if (auto fault = check_sizes(compiled.graph.nodes())) return fault;
  if (auto fault = check_windows(compiled)) return fault;
  if (auto fault = check_grouped_reads(compiled)) return fault;
  return rehearse_release(compiled);
}

}  // namespace arvex
