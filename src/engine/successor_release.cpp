/*
 * Turns a completion into released tasks: per outgoing edge the dependency counter is told of the
 * completed instances, and the instances it reports ready go out singly, as bulk ranges, or after
 * a condition check. release_through_edge cuts a completion range by window, group and shift.
 * Spawn budgets and bulk counts live in atomic (generation << 32 | count) words, updated by
 * compare-exchange, so a word left from an earlier generation reads as fresh.
 */
#include "engine/successor_release.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "engine/condition_evaluation.hpp"
#include "logging/log.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_counters.hpp"

namespace arvex {

namespace {

constexpr std::uint64_t kLow32 = 0xFFFF'FFFFu;

// Spawns a condition-gated successor may still make in this generation of the slot.
std::uint64_t remaining_spawns(std::uint64_t word, std::uint32_t generation, std::uint64_t initial) noexcept {
  // The high half holds the generation that last wrote the word; any other generation means no
  // spawn was used yet. E.g. (5 << 32) | 3 gives 3 for generation 5 but succ_factor for generation
  // 6.
  return static_cast<std::uint32_t>(word >> 32) == generation ? (word & kLow32) : initial;
}

// The task template for successors released through `edge` by `completed`: same slot, stamped
// with `generation`, triggered by the completed instance; index and count still to be set.
NodeInfo released_task_base(const NodeInfo& completed, const SuccEdge& edge, std::uint32_t generation) noexcept {
  NodeInfo base;
  base.slot = completed.slot;
  base.trigger_index = completed.index;
  base.generation = generation;
  base.node_id = edge.succ;
  return base;
}

// A condition node instance became ready: release it when its condition passes, else put the
// dependency back so that the next completion of its predecessor can release it again.
void resolve_condition_node(SharedData& shared, const NodeInfo& base, const SuccEdge& edge, std::size_t instance,
                            std::vector<NodeInfo>& released) {
  const std::size_t slot = base.slot;
  const std::uint16_t node = edge.succ;
  const std::uint32_t generation = base.generation;
  // On failure, the slot's pending condition count drops by one and the instance's dependency and
  // sent mark are restored, so the next completion of its predecessor brings it to ready again; an
  // abandoned frame restores nothing.
  switch (evaluate_condition(shared, node, instance, slot, generation)) {
    case ConditionOutcome::Abandoned:
      return;
    case ConditionOutcome::Failed: {
      decrement_saturating(shared.slots.pending_cond_tasks[slot], 1);
      NodeInfo key;
      key.slot = slot;
      key.index = instance;
      key.node_id = node;
      shared.exec.counter->increment_dependency(key, generation);
      shared.exec.counter->reset_sent(slot, node, instance, generation);
      return;
    }
    case ConditionOutcome::Passed:
      break;
  }
  NodeInfo task = base;
  task.index = instance;
  released.push_back(task);

  // Takes one spawn from the budget while stamping the current generation; a failed
  // compare_exchange_weak reloads `current` and recomputes. Once the count reaches zero,
  // release_successors skips this edge for the rest of the generation.
  std::atomic<std::uint64_t>& word = shared.slots.cond_spawn(slot, node);
  std::uint64_t current = word.load(std::memory_order_acquire);
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  do {
    before = remaining_spawns(current, generation, edge.succ_factor);
    after = before > 0 ? before - 1 : 0;
  } while (!word.compare_exchange_weak(current, (std::uint64_t{generation} << 32) | after, std::memory_order_acq_rel,
                                       std::memory_order_acquire));
  ARVEX_DEBUG_PRINT("Condition passed for node {} ({}) index {}: remaining spawns {} -> {}", node,
                    shared.cache.node_cache[node].name, instance, before, after);
}

// The group comes from the first instance, so every instance of the range must share it
// (window_start 2, group_by 3, first 7 gives group 1). A shifted edge names one successor
// instance: factor 4, shift 1, first 0 gives (0 + 4 - 1) % 4 = 3.
void count_one_call(DependencyCounter& counter, std::size_t slot, std::uint32_t generation, const SuccEdge& edge,
                    std::size_t first, std::size_t count, std::vector<std::size_t>& out) {
  std::optional<std::size_t> group;
  if (edge.group_by != 0) group = (first - edge.window_start) / edge.group_by;
  std::size_t exact_instance = 0;
  if (edge.has_shift != 0) {
    exact_instance = (first % edge.succ_factor + edge.succ_factor - edge.shift) % edge.succ_factor;
  }
  counter.decrease_and_get_ready_into(slot, edge.succ, generation, group, static_cast<std::uint32_t>(count),
                                      edge.has_shift != 0, exact_instance, out);
}

}  // namespace

void release_successors(SharedData& shared, const NodeInfo& completed, std::uint32_t generation, ReleaseSite site,
                        ReleaseScratch& scratch, std::vector<NodeInfo>& released) {
  const RunConfig& config = shared.config;
  std::vector<std::size_t>& ready = scratch.ready_indexes;
  for (const SuccEdge& edge : shared.cache.successor_arena.successors_of(completed.node_id)) {
    // Only a single completion is filtered here; a bulk range is clipped to the window inside
    // release_through_edge.
    if (completed.count == 1 && !edge_covers(edge, completed.index)) {
      ARVEX_DEBUG_PRINT("SUCC_FILTER: pred={} index={} succ={} FILTERED", completed.node_id, completed.index, edge.succ);
      continue;
    }
    if (edge.succ_is_condition != 0) {
      const std::uint64_t word = shared.slots.cond_spawn(completed.slot, edge.succ).load(std::memory_order_acquire);
      const std::uint64_t remaining = remaining_spawns(word, generation, edge.succ_factor);
      ARVEX_DEBUG_PRINT("COND_CHECK: pred={} index={} succ={} ({}) remaining_spawns={} slot_gen={} stored_gen={}",
                        completed.node_id, completed.index, edge.succ, shared.cache.node_cache[edge.succ].name,
                        remaining, generation, word >> 32);
      // The budget is spent, so this completion is not counted against the successor at all.
      if (remaining == 0) continue;
    }
    release_through_edge(*shared.exec.counter, completed.slot, generation, edge, completed.index, completed.count,
                         ready, scratch.scratch_indexes);
    ARVEX_DEBUG_PRINT("DECREMENT: pred={} index={} succ={} ({}) ready_count={}", completed.node_id, completed.index,
                      edge.succ, shared.cache.node_cache[edge.succ].name, ready.size());
    if (ready.empty()) continue;

    const NodeInfo base = released_task_base(completed, edge, generation);
    // Only the completion whose count reaches succ_factor releases the whole successor, split over
    // config.workers tasks; the others release nothing.
    if (fanout_bulk_edge(config, edge)) {
      if (add_bulk_ready(shared.slots.bulk_ready(base.slot, edge.succ), generation, ready.size(), edge.succ_factor)) {
        append_bulk_tasks(base, 0, edge.succ_factor, config.workers, released);
      }
      continue;
    }
    // E.g. ready instances 3..10 on 4 workers become four tasks of 2, starting at 3, 5, 7 and 9.
    if (site == ReleaseSite::Worker && config.coalesce_barriers && config.workers > 0 && ready.size() > config.workers &&
        consecutive_run(ready)) {
      append_bulk_tasks(base, ready.front(), ready.size(), config.workers, released);
      continue;
    }
    for (const std::size_t instance : ready) {
      if (edge.succ_is_condition != 0) {
        resolve_condition_node(shared, base, edge, instance, released);
        continue;
      }
      NodeInfo task = base;
      task.index = instance;
      released.push_back(task);
    }
  }
}

void release_through_edge(DependencyCounter& counter, std::size_t slot, std::uint32_t generation,
                          const SuccEdge& edge, std::size_t first, std::size_t count,
                          std::vector<std::size_t>& ready, std::vector<std::size_t>& scratch) {
  ready.clear();
  std::size_t end = first + count;
  // E.g. completions 0..9 on window [4, 7) count only 4, 5 and 6.
  if (edge.window_end != SuccEdge::kNoWindowEnd) {
    first = std::max<std::size_t>(first, edge.window_start);
    end = std::min<std::size_t>(end, edge.window_end);
  }
  if (first >= end) return;
  // The common case, one instance (or one uncut range): straight into `ready`.
  const bool per_instance = edge.has_shift != 0;
  // E.g. window_start 0, group_by 4: range 4..7 lies in group 1 and takes one call, while 2..5
  // spans groups 0 and 1 and is split.
  const bool one_call =
      end - first == 1 ||
      (!per_instance && (edge.group_by == 0 || (first - edge.window_start) / edge.group_by ==
                                                   (end - 1 - edge.window_start) / edge.group_by));
  if (one_call) {
    count_one_call(counter, slot, generation, edge, first, end - first, ready);
    return;
  }
  std::size_t at = first;
  while (at < end) {
    std::size_t stop = at + 1;
    if (!per_instance) {
      if (edge.group_by == 0) {
        stop = end;
      } else {
        // The next group boundary after `at`: window_start 1, group_by 4, at 3 gives 1 + (2 / 4 +
        // 1) × 4 = 5.
        const std::size_t group_end = edge.window_start + ((at - edge.window_start) / edge.group_by + 1) * edge.group_by;
        stop = std::min(end, group_end);
      }
    }
    count_one_call(counter, slot, generation, edge, at, stop - at, scratch);
    ready.insert(ready.end(), scratch.begin(), scratch.end());
    at = stop;
  }
}

bool add_bulk_ready(std::atomic<std::uint64_t>& word, std::uint32_t generation, std::size_t ready,
                    std::size_t factor) noexcept {
  // The cap keeps the count from spilling into the generation bits.
  constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t current = word.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t before =
        static_cast<std::uint32_t>(current >> 32) == generation ? (current & kMaxCount) : 0;
    const std::uint64_t after = std::min<std::uint64_t>(before + ready, kMaxCount);
    const std::uint64_t next = (std::uint64_t{generation} << 32) | after;
    if (word.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      // Exactly one successful exchange carries the count from below `factor` to it or beyond.
      // E.g. factor 8: after 5, adding 3 returns true; a further 2 starts at 8 and returns false.
      return before < factor && after >= factor;
    }
  }
}

void append_bulk_tasks(const NodeInfo& base, std::size_t first, std::size_t total, std::size_t parts,
                       std::vector<NodeInfo>& out) {
  if (total == 0) return;
  // A `parts` of 0 still gives one task. E.g. total 10, parts 4: sizes 3, 3, 2, 2.
  const std::size_t tasks = std::max<std::size_t>(1, std::min(total, parts));
  const std::size_t size = total / tasks;
  const std::size_t longer = total % tasks;
  std::size_t at = first;
  for (std::size_t k = 0; k < tasks; ++k) {
    NodeInfo task = base;
    task.index = at;
    task.count = size + (k < longer ? 1 : 0);
    out.push_back(task);
    at += task.count;
  }
}

// An empty or one-element list counts as a run.
bool consecutive_run(const std::vector<std::size_t>& indexes) noexcept {
  for (std::size_t k = 1; k < indexes.size(); ++k) {
    if (indexes[k] != indexes[k - 1] + 1) return false;
  }
  return true;
}

}  // namespace arvex
