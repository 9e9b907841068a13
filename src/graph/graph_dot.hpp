#pragma once
// The graph as a Graphviz DOT drawing (--dump-dot): one box per node with its name, function
// and factor, one edge per predecessor reference labelled with the instances it reads. Barrier
// edges are dashed and give their group_by, dependency-only edges are dotted, condition nodes
// are diamonds, the network source is a house and post nodes are grey, fed from the last nodes
// of the frame.

#include <string>

#include "graph/graph.hpp"

namespace arvex {

std::string graph_to_dot(const Graph& graph);

}  // namespace arvex
