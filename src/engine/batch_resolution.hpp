#pragma once
// Batch resolution: a resolution thread turns a batch of completions into newly ready tasks.
// resolve_batch holds the batch's frame slots for its whole duration, then process_batch_inner
// stores the results that travel with completions, counts each completion against its slot,
// releases the successors (release_successors) and dispatches the released tasks in flushes
// of sched_flush_threshold and once at the end. The resolution strategy calls resolve_batch for
// every batch: those drained from the batch queue, a network step's admitted packets, and the
// completions buffered for a slot that has just become Active.
//
// Several resolution threads may resolve batches at once, also of the same slot: every slot
// counter changes by atomic read-modify-write and the dependency counter is thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/task_completion.hpp"

namespace arvex {

class SharedData;
struct DispatchCtx;
struct BatchInnerBuffers;

// Resolves one batch on resolution thread `thread_id`, whose slot in the time buffers is
// `timing_slot`: holds every frame slot of the batch (SlotHold) around process_batch_inner,
// then, with scheduler recording on, submits the batch's record from `since_start_ns` (when
// the caller began it) to now. An empty batch does nothing.
void resolve_batch(SharedData& shared, std::span<TaskCompletion> completions,
                   const DispatchCtx& ctx, std::size_t thread_id, std::size_t timing_slot, std::uint64_t& touched_slots,
                   std::uint64_t since_start_ns);

// Resolves `batch` in order. The slot of every completion is added to `touched_slots` (bit
// slot mod 64). `buffers` is the calling thread's BATCH_INNER_BUFS. The caller holds the
// batch's slots.
void process_batch_inner(SharedData& shared, std::span<TaskCompletion> batch,
                         std::size_t thread_id, std::size_t timing_slot, const DispatchCtx& ctx,
                         std::uint64_t& touched_slots, BatchInnerBuffers& buffers);

}  // namespace arvex
