/*
 * Assembles the run's state from its parts, moving the compiled graph's tables into a GraphCache.
 * It also stops the program when that state is released on one of the run's own scheduler workers.
 */
#include "runtime/shared_data.hpp"

#include <utility>

#include "arvex/fatal.hpp"
#include "scheduling/worker_identity.hpp"

namespace arvex {

namespace {

// Empties `compiled` of its tables; the edge tables are wrapped as shared pointers to const so
// that they can be passed around by handle.
GraphCache take_cache(GraphCompiled& compiled) {
  GraphCache cache;
  cache.node_cache = std::move(compiled.node_cache);
  cache.successor_arena = std::move(compiled.successor_arena);
  cache.init_objects = std::move(compiled.init_objects);
  cache.window_table = std::make_shared<const EdgeTable<EdgeWindow>>(std::move(compiled.window_table));
  cache.group_by_table = std::make_shared<const EdgeTable<std::size_t>>(std::move(compiled.group_by_table));
  cache.shift_table = std::make_shared<const EdgeTable<std::int64_t>>(std::move(compiled.shift_table));
  cache.total_tasks_per_frame = compiled.total_tasks_per_frame;
  cache.total_cond_tasks_per_frame = compiled.total_cond_tasks_per_frame;
  return cache;
}

}  // namespace

SharedData::SharedData(Parts parts)
    : config(parts.config),
      graph(std::move(parts.compiled.graph)),
      cache(take_cache(parts.compiled)),
      network(std::move(parts.network)),
      slots(parts.slots),
      telemetry(std::move(parts.telemetry), parts.slots.slots, parts.config.timing_warmup_frames),
      exec(std::move(parts.exec)) {}

SharedData::~SharedData() {
  // Scheduler workers of either kind carry a worker index; no other thread does.
  if (WORKER_INDEX != kWorkerUnset && exec.scheduler) {
    fatal_stop("the run's state was released on one of its own scheduler workers");
  }
}

}  // namespace arvex
