#pragma once
// Successor release: what a completed task frees. One loop, release_successors, serves both
// places a completion is resolved, the resolution threads (batch resolution) and the worker
// that ran the task (worker resolution); the arithmetic it is built from (which successor
// instances an edge releases, when a successor goes out as bulk tasks, how bulk tasks split a
// range of instances) is declared here too so that it can be tested on its own.
//
// Thread-safe: every counter it changes is changed by atomic read-modify-write, and the
// dependency counter is itself thread-safe. The caller holds the slot (SlotHold) so that the
// frame cannot complete while its successors are being released.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compiler/successor_arena.hpp"
#include "engine/thread_scratch.hpp"
#include "runtime/run_config.hpp"
#include "tables/dependency_counter.hpp"
#include "tables/node_info.hpp"

namespace arvex {

class SharedData;

// Where a completion is resolved. The one difference in what is released: a worker turns a
// barrier's consecutive fan-out into bulk tasks with --coalesce-barriers; a resolution thread
// releases it instance by instance.
enum class ReleaseSite : std::uint8_t { ResolutionThread, Worker };

// Releases the successors of the completed instances [completed.index, completed.index +
// completed.count) of completed.node_id in the slot's generation `generation`, appending the
// released tasks to `released`. Per successor edge, in arena order:
//  - an edge whose window excludes a single completed instance is skipped ("SUCC_FILTER");
//  - a condition-gated edge whose successor has no spawns left this generation is skipped;
//  - the dependency counter is told of the completions and names the successor instances they
//    made ready;
//  - a fan-out bulk edge counts them and, once all are ready, releases the successor as bulk
//    tasks;
//  - on a worker with --coalesce-barriers, more consecutive ready instances than workers go out
//    as one bulk task per worker;
//  - otherwise each ready instance is one task; an instance of a condition node is evaluated
//    first and released only when its condition passes. Nodes whose successors include a
//    condition node are resolved on resolution threads (their tasks never resolve on workers),
//    so conditions are evaluated there.
void release_successors(SharedData& shared, const NodeInfo& completed, std::uint32_t generation, ReleaseSite site,
                        ReleaseScratch& scratch, std::vector<NodeInfo>& released);

// Whether the edge applies to the completion of predecessor instance `index`.
inline bool edge_covers(const SuccEdge& edge, std::size_t index) noexcept {
  return edge.window_end == SuccEdge::kNoWindowEnd || (edge.window_start <= index && index < edge.window_end);
}

// Counts the completed predecessor instances [first, first + count) through `edge` and puts the
// successor instances they released into `ready` (cleared first). Instances outside the edge's
// window count for nothing. A range that spans several groups is counted group by group, and
// a shifted edge instance by instance, so bulk completions release exactly what the same
// completions one by one would. `scratch` is reused between calls.
void release_through_edge(DependencyCounter& counter, std::size_t slot, std::uint32_t generation,
                          const SuccEdge& edge, std::size_t first, std::size_t count,
                          std::vector<std::size_t>& ready, std::vector<std::size_t>& scratch);

// A successor reached through `edge` is run as bulk tasks once all its instances are ready:
// it reads one instance of its predecessor per instance. Inline continuation takes precedence
// when there are several workers to continue on.
inline bool fanout_bulk_edge(const RunConfig& config, const SuccEdge& edge) noexcept {
  return edge.succ_one_to_one != 0 && !config.no_fanout_bulk && (!config.inline_continuation || config.workers == 1);
}

// Adds `ready` instances to a (generation << 32 | count) word; a word of another generation
// restarts from zero, and the count saturates at 2^32 - 1. True for the one caller whose
// addition makes the count reach `factor`.
bool add_bulk_ready(std::atomic<std::uint64_t>& word, std::uint32_t generation, std::size_t ready,
                    std::size_t factor) noexcept;

// Appends tasks for the `total` instances from `first` of `base`'s node: min(total, parts)
// tasks (at least one) of consecutive ranges, the first total % tasks of them one instance
// longer. Each task copies `base` apart from index and count.
void append_bulk_tasks(const NodeInfo& base, std::size_t first, std::size_t total, std::size_t parts,
                       std::vector<NodeInfo>& out);

// Whether `indexes` is a run of consecutive increasing instances.
bool consecutive_run(const std::vector<std::size_t>& indexes) noexcept;

}  // namespace arvex
