#pragma once
// The check of a compiled graph before its run: one frame rehearsed on the calling thread,
// through the dependency counter and the successor-release rule the engine itself uses, with no
// kernel called. A graph passes when every instance of every node is released and every grouped
// read lands inside its predecessor; otherwise the run would spin forever on a frame that cannot
// complete, or stop half way, so the graph is refused up front with what does not fit.
//
// Conditions are taken as passing: a condition that fails only delays its node until the next
// completion of its predecessor, and whether it passes depends on the data.

#include <optional>
#include <string>

#include "compiler/graph_compiled.hpp"

namespace arvex {

// Nothing when a frame of `compiled` can complete; else a message naming the node, the edge and
// the numbers that do not fit. Allocates in proportion to the sum of the node factors.
std::optional<std::string> rehearse_frame(const GraphCompiled& compiled);

}  // namespace arvex
