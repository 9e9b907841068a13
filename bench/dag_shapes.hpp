#pragma once
// The DAG shapes the engine benchmark, the oneTBB peer and the peer script measure, described
// once: nodes with a factor and the predecessor instances each instance waits for. The engine
// benchmark turns a shape into Arvex nodes, the peer into one continue_node per instance, and
// graph_json() into a graph file for arvex-core, so all three run the same dependencies.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace arvex::bench {

enum class InputKind {
  // Instance i reads predecessor instance i mod the predecessor's factor ("indexes": "0").
  Same,
  // Every instance of the predecessor ("indexes": "0-(F-1)").
  All,
  // A "$barrier" over every predecessor instance, counted in groups of group_by: the
  // predecessor's F / group_by groups are spread evenly over the consumer's instances.
  Barrier,
};

struct DagInput {
  std::size_t pred = 0;
  InputKind kind = InputKind::Same;
  std::size_t group_by = 0;  // Barrier only
};

struct DagNode {
  std::string name;
  std::size_t factor = 1;
  std::vector<DagInput> inputs;  // in argument order; the first one carries a value onwards
};

struct DagShape {
  std::string name;
  std::vector<DagNode> nodes;  // predecessors first; the last node is the sink
  std::size_t frames = 0;      // frames per measured run at scale 1
  // Every node's first input carries the source's value to the sink, so a frame's start time
  // can travel with its data; false where a barrier is the only path (the value is lost).
  bool carries_start = true;
};

inline std::size_t tasks_of(const DagShape& shape) {
  std::size_t sum = 0;
  for (const DagNode& n : shape.nodes) sum += n.factor;
  return sum;
}

// The (node, instance) pairs instance `instance` of node `node` waits for.
inline std::vector<std::pair<std::size_t, std::size_t>> instance_inputs(const DagShape& shape, std::size_t node,
                                                                         std::size_t instance) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const DagNode& consumer = shape.nodes[node];
  for (const DagInput& in : consumer.inputs) {
    const std::size_t f = shape.nodes[in.pred].factor;
    switch (in.kind) {
      case InputKind::Same:
        out.emplace_back(in.pred, instance % f);
        break;
      case InputKind::All:
        for (std::size_t j = 0; j < f; ++j) out.emplace_back(in.pred, j);
        break;
      case InputKind::Barrier: {
        const std::size_t groups = f / in.group_by;
        const std::size_t group = instance / (consumer.factor / groups);
        for (std::size_t j = 0; j < in.group_by; ++j) out.emplace_back(in.pred, group * in.group_by + j);
        break;
      }
    }
  }
  return out;
}

inline std::vector<DagShape> dag_shapes() {
  using enum InputKind;
  std::vector<DagShape> shapes;

  // 32 single-instance nodes, each reading the one before.
  DagShape chain{"chain 32", {}, 20000, true};
  for (std::size_t i = 0; i < 32; ++i) {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
    DagNode n{"n", 1, {}};
    n.name += std::to_string(i);
    if (i > 0) n.inputs.push_back({i - 1, Same, 0});
    chain.nodes.push_back(std::move(n));
  }
  shapes.push_back(std::move(chain));

  // src (1) -> mid (64, each reads src) -> sink (1, gathers mid).
  shapes.push_back({"fan 1-64-1",
                    {{"src", 1, {}}, {"mid", 64, {{0, Same, 0}}}, {"sink", 1, {{1, All, 0}}}},
                    20000,
                    true});

  // 1 -> 16 -> 64 -> 16 -> 1; the 64 -> 16 step a barrier in groups of 4. The sink also reads
  // the source, which carries the frame's start past the barrier.
  shapes.push_back({"layered 1-16-64-16-1",
                    {{"a", 1, {}},
                     {"b", 16, {{0, Same, 0}}},
                     {"c", 64, {{1, Same, 0}}},
                     {"d", 16, {{2, Barrier, 4}}},
                     {"e", 1, {{0, Same, 0}, {3, All, 0}}}},
                    10000,
                    true});

  // 16 x 16 tiles; tile (r, c) reads tile (r, c - 1) and tile (r - 1, c) where they exist.
  DagShape wavefront{"wavefront 16x16", {}, 5000, true};
  for (std::size_t r = 0; r < 16; ++r) {
    for (std::size_t c = 0; c < 16; ++c) {
      DagNode n{"t", 1, {}};
      n.name += std::to_string(r);
      n.name += '_';
      n.name += std::to_string(c);
      const std::size_t id = r * 16 + c;
      if (c > 0) n.inputs.push_back({id - 1, Same, 0});
      if (r > 0) n.inputs.push_back({id - 16, Same, 0});
      wavefront.nodes.push_back(std::move(n));
    }
  }
  shapes.push_back(std::move(wavefront));

  // src (256) -> bar (256, a barrier over src in groups of 16) -> sink (1, gathers bar).
  shapes.push_back({"barrier 256/16",
                    {{"src", 256, {}}, {"bar", 256, {{0, Barrier, 16}}}, {"sink", 1, {{1, All, 0}}}},
                    3000,
                    false});
  return shapes;
}

// The shape as a graph file of arvex-core, every node calling `function`.
inline std::string graph_json(const DagShape& shape, const std::string& function) {
  std::string out = "{\n  \"nodes\": [\n";
  for (std::size_t i = 0; i < shape.nodes.size(); ++i) {
    const DagNode& n = shape.nodes[i];
    out += "    { \"name\": \"" + n.name + "\", \"function\": \"" + function + "\", \"factor\": " +
           std::to_string(n.factor) + ", \"args\": [";
    for (std::size_t k = 0; k < n.inputs.size(); ++k) {
      const DagInput& in = n.inputs[k];
      const DagNode& pred = shape.nodes[in.pred];
      const std::string indexes = in.kind == InputKind::Same ? "0" : "0-" + std::to_string(pred.factor - 1);
      out += k == 0 ? " " : ", ";
      out += "{ \"type\": \"";
      out += in.kind == InputKind::Barrier ? "$barrier" : "$res";
      out += "\", \"predecessor\": { \"name\": \"" + pred.name + "\", \"indexes\": \"" + indexes + "\"";
      if (in.kind == InputKind::Barrier) out += ", \"group_by\": " + std::to_string(in.group_by);
      out += " } }";
    }
    out += n.inputs.empty() ? "] }" : " ] }";
    out += i + 1 < shape.nodes.size() ? ",\n" : "\n";
  }
  out += "  ]\n}\n";
  return out;
}

}  // namespace arvex::bench
