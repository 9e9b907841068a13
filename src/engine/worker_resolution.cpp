#include "engine/worker_resolution.hpp"

#include <atomic>
#include <cstdint>

#include "engine/dispatch.hpp"
#include "engine/successor_release.hpp"
#include "engine/thread_scratch.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_counters.hpp"

namespace arvex {

std::optional<NodeInfo> worker_resolve_successors(SharedData& shared, const DispatchCtx& ctx, const NodeInfo& task) {
  SlotData& slots = shared.slots;
  // Until it is counted below, this task keeps its frame from completing, so the slot cannot
  // move to another generation meanwhile; a frame already gone shows here and is counted for
  // nothing.
  const auto generation = static_cast<std::uint32_t>(slots.generation[task.slot].load(std::memory_order_acquire));
  if (generation != task.generation) return std::nullopt;

  std::optional<NodeInfo> kept;
  {
    auto buffers = WORKER_BUFS.borrow();
    std::vector<NodeInfo>& released = buffers->ready_tasks;
    released.clear();
    release_successors(shared, task, generation, ReleaseSite::Worker, buffers->release, released);
    if (shared.config.inline_continuation && !released.empty()) {
      kept = released.back();
      released.pop_back();
    }
    if (!released.empty()) {
      auto& prepared = buffers->prepared_args;
      prepared.clear();
      prepared.resize(released.size());
      send_to_scheduler(shared, ctx, released, prepared);
    }
  }
  // Last: the successors are out (a kept one is counted in its own frame's tasks).
  count_completed_last(slots, completion_counter(slots, shared.cache.node_cache[task.node_id], task.slot), task.count,
                       task.slot);
  return kept;
}

}  // namespace arvex
