/*
 * Turns a batch of task completions into dispatched successor tasks on a resolution thread.
 * resolve_batch builds a bit mask of the batch's frame slots and holds those slots with SlotHold.
 * Under the hold it runs process_batch_inner with the thread's borrowed BATCH_INNER_BUFS, then
 * submits a telemetry record when a recorder exists and the recorded frame, if one is configured,
 * sits in a held slot. process_batch_inner walks the completions in order and stores each carried
 * result. For frame tasks it also counts the completion against its slot, releases successors at
 * the slot's current generation and gathers them, dispatching whenever the gathered list reaches
 * the flush threshold.
 */
#include "engine/batch_resolution.hpp"

#include <atomic>
#include <bit>
#include <utility>

#include "engine/dispatch.hpp"
#include "engine/successor_release.hpp"
#include "engine/thread_scratch.hpp"
#include "logging/log.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_counters.hpp"
#include "support/slot_limit.hpp"

namespace arvex {

namespace {

// The frame slots of a batch's completions; post tasks run in a slot past them.
std::uint64_t frame_slot_mask(const SlotData& slots, std::span<const TaskCompletion> completions) noexcept {
  // Post tasks and slots at or past slot_count add no bit; several completions of one slot set
  // that slot's bit once.
  std::uint64_t mask = 0;
  for (const TaskCompletion& c : completions) {
    if (!c.task.is_post && c.task.slot < slots.slot_count()) mask |= slot_bit(c.task.slot);
  }
  return mask;
}

bool mask_holds_frame(const SlotData& slots, std::uint64_t mask, std::size_t frame) noexcept {
  // m &= m - 1 clears the lowest set bit, so each held slot is visited once, lowest first: mask
  // 0b1010 checks slot 1, then slot 3.
  for (std::uint64_t m = mask; m != 0; m &= m - 1) {
    const auto slot = static_cast<std::size_t>(std::countr_zero(m));
    if (slots.frame_id[slot].load(std::memory_order_seq_cst) == static_cast<std::int64_t>(frame)) return true;
  }
  return false;
}

void count_completion(SharedData& shared, const NodeInfo& task, const NodeCacheEntry& entry) {
  // before is the counter's value ahead of the decrement, as the log line below shows; a counter
  // already at zero stays at zero.
  const std::size_t before = decrement_saturating(completion_counter(shared.slots, entry, task.slot), 1);
  // Logging is thinned for condition nodes: only the last ten counts and every hundredth are
  // printed.
  if (entry.is_condition && (before <= 10 || before % 100 == 0)) {
    ARVEX_DEBUG_PRINT("COND task completed: slot={}, node_id={} ({}), prev_pending_cond={}, new={}", task.slot,
                      task.node_id, entry.name, before, before > 0 ? before - 1 : 0);
  }
}

}  // namespace

void resolve_batch(SharedData& shared, std::span<TaskCompletion> completions,
                   const DispatchCtx& ctx, std::size_t thread_id, std::size_t timing_slot, std::uint64_t& touched_slots,
                   std::uint64_t since_start_ns) {
  // An empty batch takes no hold and submits no record.
  if (completions.empty()) return;
  const std::uint64_t mask = frame_slot_mask(shared.slots, completions);
  {
    const SlotHold hold = SlotHold::slots(shared.slots, mask);
    {
      // The inner scope gives the buffers back before the record is submitted, while the slot hold
      // lasts until after the submission.
      auto buffers = BATCH_INNER_BUFS.borrow();
      process_batch_inner(shared, completions, thread_id, timing_slot, ctx, touched_slots, *buffers);
    }
    const auto& record_frame = shared.config.record_frame;
    // With no record_frame every batch is recorded; with one, only a batch whose held slots
    // include that frame.
    if (shared.telemetry.recorder && (!record_frame || mask_holds_frame(shared.slots, mask, *record_frame))) {
      submit_resolution_record(shared.telemetry, thread_id, since_start_ns);
    }
  }
}

void process_batch_inner(SharedData& shared, std::span<TaskCompletion> batch,
                         std::size_t thread_id, std::size_t timing_slot, const DispatchCtx& ctx,
                         std::uint64_t& touched_slots, BatchInnerBuffers& buffers) {
  const std::size_t flush_threshold = shared.config.sched_flush_threshold;
  std::vector<NodeInfo>& to_dispatch = buffers.dispatch_tasks;
  to_dispatch.clear();

  for (TaskCompletion& completion : batch) {
    const NodeInfo& t = completion.task;
    // Post tasks set a bit too; the modulo maps any slot number onto one of kMaxSlots bits.
    touched_slots |= slot_bit(t.slot % kMaxSlots);
    // Stored before any successor is released: a released task may read it at once.
    if (completion.result) shared.exec.result_map->set(t, std::move(*completion.result));
    // A post task's result is still stored, but the task is neither counted nor used to release
    // successors.
    if (t.is_post) continue;
    count_completion(shared, t, shared.cache.node_cache[t.node_id]);

    // Successors are released against the slot's current generation, read with acquire.
    const auto generation = static_cast<std::uint32_t>(shared.slots.generation[t.slot].load(std::memory_order_acquire));
    // Cleared per completion so ready_tasks holds only what this completion released when it is
    // appended.
    buffers.ready_tasks.clear();
    release_successors(shared, t, generation, ReleaseSite::ResolutionThread, buffers.release, buffers.ready_tasks);
    ARVEX_DEBUG_PRINT("Thread {} -- Processed node {} in slot {}, scheduled: {}", thread_id, t.node_id, t.slot,
                      buffers.ready_tasks.size());
    to_dispatch.insert(to_dispatch.end(), buffers.ready_tasks.begin(), buffers.ready_tasks.end());
    // With threshold 32 and 20 tasks released per completion, the list is flushed after the second
    // completion at 40 tasks; a threshold of 0 flushes after every completion that releases
    // anything.
    if (!to_dispatch.empty() && to_dispatch.size() >= flush_threshold) {
      dispatch_nodes(shared, ctx, to_dispatch, thread_id, timing_slot);
      to_dispatch.clear();
    }
  }
  // Whatever stayed under the threshold is dispatched once at the end, so no released task is left
  // behind when the batch returns.
  if (!to_dispatch.empty()) {
    dispatch_nodes(shared, ctx, to_dispatch, thread_id, timing_slot);
    to_dispatch.clear();
  }
}

}  // namespace arvex
