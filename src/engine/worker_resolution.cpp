#include "engine/worker_resolution.hpp"

#include <atomic>
#include <cstdint>

#include "engine/dispatch.hpp"
#include "engine/successor_release.hpp"
#include "engine/thread_scratch.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_counters.hpp"

namespace arvex {

std::optional<NodeInfo> worker_resolve_successors(const std::shared_ptr<SharedData>& shared_ptr, const DispatchCtx& ctx,
                                                  const NodeInfo& task) {
  SharedData& shared = *shared_ptr;
  SlotData& slots = shared.slots;
  const SlotHold hold = SlotHold::slot(slots, task.slot);
  // Checked inside the hold: the frame cannot complete from here on unless it already has.
  const auto generation = static_cast<std::uint32_t>(slots.generation[task.slot].load(std::memory_order_acquire));
  if (generation != task.generation) return std::nullopt;
  decrement_saturating(completion_counter(slots, shared.cache.node_cache[task.node_id], task.slot), task.count);

  auto buffers = WORKER_BUFS.borrow();
  std::vector<NodeInfo>& released = buffers->ready_tasks;
  released.clear();
  release_successors(shared, task, generation, ReleaseSite::Worker, buffers->release, released);
  std::optional<NodeInfo> kept;
  if (shared.config.inline_continuation && !released.empty()) {
    kept = released.back();
    released.pop_back();
  }
  if (!released.empty()) {
    auto& prepared = buffers->prepared_args;
    prepared.clear();
    prepared.resize(released.size());
    send_to_scheduler(shared_ptr, ctx, released, prepared);
  }
  return kept;
}

}  // namespace arvex
