#pragma once
// Successor release on the worker that completed a task: for nodes none of whose successors is
// a condition node, the worker counts the completion and releases the successors itself
// instead of sending the completion to a resolution thread. Ready successors go to the
// scheduler; with inline continuation the last of them is handed back to run next on the same
// worker. The worker that counts a frame's last task also ends the frame.

#include <memory>
#include <optional>

#include "tables/node_info.hpp"

namespace arvex {

class SharedData;
struct DispatchCtx;

// Releases the successors of completed `task` (count instances from index), then counts the
// task (count_completed_last): until then the uncounted task keeps the slot from completing.
// The worker whose count drains the slot completes the frame itself (complete_finished_slot),
// and where it cannot, raises needs_check, so the slot check neither completes the slot
// meanwhile nor misses it afterwards. A task whose frame is gone is counted for nothing.
// Returns the task to continue with on this worker, if any.
std::optional<NodeInfo> worker_resolve_successors(SharedData& shared, const DispatchCtx& ctx,
                                                  const NodeInfo& task);

}  // namespace arvex
