#pragma once
// Counting completed tasks against their slot, and holding a slot open while its completions
// are being worked on. Resolution threads (batch resolution, packet admission) and workers
// (successor release) all go through these.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "compiler/node_cache.hpp"
#include "runtime/slot_data.hpp"
#include "support/slot_limit.hpp"

namespace arvex {

// Subtracts `by` without going below zero, so that a miscounted completion (a condition
// instance released again after it failed) cannot wrap the counter and keep its slot from ever
// completing. Sequentially consistent, as every access SlotHold reasons about. Returns the
// previous value.
inline std::size_t decrement_saturating(std::atomic<std::size_t>& counter, std::size_t by) noexcept {
  std::size_t current = counter.load(std::memory_order_seq_cst);
  while (!counter.compare_exchange_weak(current, current > by ? current - by : 0, std::memory_order_seq_cst,
                                        std::memory_order_seq_cst)) {
  }
  return current;
}

// The counter a completed task of `entry`'s node belongs to: pending_cond_tasks for condition
// nodes, pending_tasks for the rest.
inline std::atomic<std::size_t>& completion_counter(SlotData& slots, const NodeCacheEntry& entry,
                                                    std::size_t slot) noexcept {
  return entry.is_condition ? slots.pending_cond_tasks[slot] : slots.pending_tasks[slot];
}

// Counts `by` completed tasks of a node whose counter is `counter` in `slot` outside any hold:
// the caller has finished everything it does with the frame (its still uncounted task kept the
// frame from completing until now). Returns whether this count drained the slot (both pending
// counts read zero after it); the caller then owes the slot a check, as a SlotHold does on
// leaving: it completes the slot itself or raises needs_check. Sequentially consistent, so
// that of this decrement and a holder's leaving, at least one sees both counts drained.
[[nodiscard]] inline bool count_completed_last(SlotData& slots, std::atomic<std::size_t>& counter, std::size_t by,
                                               std::size_t slot) noexcept {
  if (decrement_saturating(counter, by) > by) return false;
  return slots.pending_tasks[slot].load(std::memory_order_seq_cst) == 0 &&
         slots.pending_cond_tasks[slot].load(std::memory_order_seq_cst) == 0;
}

// SlotHold keeps slots from being completed while the holder works on their frames: a batch
// being resolved, a packet being admitted. (A worker releasing successors needs none: it
// counts its task last, with count_completed_last.) The rule it carries:
// a slot is not completed while its processing_count is non-zero, and whoever leaves a drained
// slot (both pending counts at zero) raises needs_check, so that the slot check looks again.
// Every pending-count decrement of a frame happens inside a hold.
//
// Why this suffices (every access below, the pending-count decrements and the slot check's
// reads are sequentially consistent, so they fall into one total order S):
//  - Entering: the holder's increment precedes in S either the checker's second look at
//    processing_count, which then sees it and backs off, or not, in which case the slot was
//    completed first; holders therefore check, after entering, that their frame still owns
//    the slot (generation, frame id).
//  - Leaving: take the last decrement of a pending count. Its holder leaves after it, so its
//    load sees the counts drained and it raises needs_check. A checker that consumed that flag
//    and still saw processing_count non-zero read it before some other holder's decrement of
//    processing_count in S; that holder's later loads of the pending counts also follow the
//    last decrement in S, so it too sees them drained and raises the flag again. No completion
//    is lost and none happens while a holder is inside.
//  - Publication: the decrement on leaving is a release and the checker's load of
//    processing_count an acquire, so what a holder wrote while inside is visible to the thread
//    that completes the slot.
// Not copyable or movable: it is released exactly where it was taken.
class SlotHold {
 public:
  // Holds one frame slot.
  static SlotHold slot(SlotData& slots, std::size_t slot) noexcept { return SlotHold(slots, slot_bit(slot)); }
  // Holds every slot of `mask` (bit s for slot s); bits of slots the run does not have are
  // ignored.
  static SlotHold slots(SlotData& slots, std::uint64_t mask) noexcept { return SlotHold(slots, mask); }

  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    for_each_slot([this](std::size_t s) {
      slots_.processing_count[s].fetch_sub(1, std::memory_order_seq_cst);
      if (slots_.pending_tasks[s].load(std::memory_order_seq_cst) == 0 &&
          slots_.pending_cond_tasks[s].load(std::memory_order_seq_cst) == 0) {
        // Raised only once drained: a flag raised after every task would move its line to the
        // resolution thread polling it, once per task.
        slots_.raise_needs_check(s);
      }
    });
  }

 private:
  SlotHold(SlotData& slots, std::uint64_t mask) noexcept
      : slots_(slots), mask_(slots.slot_count() >= kMaxSlots ? mask : mask & (slot_bit(slots.slot_count()) - 1)) {
    for_each_slot([this](std::size_t s) { slots_.processing_count[s].fetch_add(1, std::memory_order_seq_cst); });
  }

  template <class Each>
  void for_each_slot(Each&& each) const noexcept {
    for (std::uint64_t m = mask_; m != 0; m &= m - 1) each(static_cast<std::size_t>(std::countr_zero(m)));
  }

  SlotData& slots_;
  std::uint64_t mask_;
};

}  // namespace arvex
