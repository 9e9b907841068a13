/*
 * Forwards MultiSlotBatchStrategy's two entry points, unchanged, to the functions that do the
 * work: a resolution thread's batch to resolve_batch, and a worker's own completion to
 * worker_resolve_successors.
 */
#include "engine/resolution_strategy.hpp"

#include "engine/batch_resolution.hpp"
#include "engine/worker_resolution.hpp"

namespace arvex {

void MultiSlotBatchStrategy::drive_batch(SharedData& shared,
                                         std::span<TaskCompletion> completions, const DispatchCtx& ctx,
                                         std::size_t thread_id, std::size_t timing_slot,
                                         std::uint64_t& touched_slots, std::uint64_t since_start_ns) {
  resolve_batch(shared, completions, ctx, thread_id, timing_slot, touched_slots, since_start_ns);
}

std::optional<NodeInfo> MultiSlotBatchStrategy::worker_resolve(SharedData& shared,
                                                               const DispatchCtx& ctx, const NodeInfo& task) {
  return worker_resolve_successors(shared, ctx, task);
}

}  // namespace arvex
