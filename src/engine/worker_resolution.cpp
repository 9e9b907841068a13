#include "engine/worker_resolution.hpp"

#include <atomic>
#include <cstdint>

#include "engine/dispatch.hpp"
#include "engine/successor_release.hpp"
#include "engine/thread_scratch.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_counters.hpp"
#include "runtime/slot_lifecycle.hpp"
#include "runtime/slot_timing_hooks.hpp"
#include "scheduling/worker_identity.hpp"

namespace arvex {

namespace {

// This worker counted the last task of the frame in `slot`: it ends the frame itself. Left to
// the slot check, the end would wait for a resolution thread to wake and, on a core it shares
// with a worker, for that core. With --slot-priority the completed slot hands its turn to a
// Buffering slot and resolves that slot's buffered completions, which is a resolution thread's
// work, so the slot check does it. When another thread holds the slot or claims it first, the
// raised flag has the slot check look again. Once the run is stopping, frames end no more (and
// start no more): the resolution threads have left, and the run waits for the tasks in flight.
void end_drained_frame(SharedData& shared, const DispatchCtx& ctx, std::size_t slot) {
  if (!shared.config.slot_priority && !shared.shutdown.load(std::memory_order_acquire)) {
    SlotHooks hooks;
    install_slot_timing_hooks(shared, hooks);
    // The next frame of a graph without a network source starts in the slot at once; its
    // initial tasks go out from here like released successors.
    hooks.dispatch = [&shared, &ctx](std::vector<NodeInfo>& tasks) {
      auto buffers = WORKER_BUFS.borrow();
      auto& prepared = buffers->prepared_args;
      prepared.clear();
      prepared.resize(tasks.size());
      send_to_scheduler(shared, ctx, tasks, prepared);
    };
    // Resolution threads keep their own lists of running slots; this one is not kept.
    bool running_slots_dirty = false;
    if (complete_finished_slot(shared, slot, WORKER_ID, hooks, running_slots_dirty)) {
      // A resolution thread asleep may be waited for: packets parked for want of a slot, or
      // the end of the run once the budget is spent.
      shared.slots.resolution_wake.notify();
      return;
    }
  }
  shared.slots.raise_needs_check(slot);
}

}  // namespace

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
  if (count_completed_last(slots, completion_counter(slots, shared.cache.node_cache[task.node_id], task.slot),
                           task.count, task.slot)) {
    end_drained_frame(shared, ctx, task.slot);
  }
  return kept;
}

}  // namespace arvex
