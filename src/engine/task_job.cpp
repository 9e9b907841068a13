/*
 * Each job form first drops a stale task, then runs it. It keeps running whatever successor the
 * execution hands back until none is left or one turns out stale. Both paths share that loop, so
 * every task in a chain gets its own staleness check.
 */
#include "engine/task_job.hpp"

#include <span>
#include <utility>

#include "engine/task_execution.hpp"
#include "runtime/shared_data.hpp"

namespace arvex {

namespace {

// Runs the successors handed back for inline continuation, one after the other.
void continue_inline(SharedData& shared, std::optional<NodeInfo> next) {
  while (next) {
    const NodeInfo current = *next;
    if (drop_stale_task(shared, current)) return;
    // A continued successor runs with its own node's kernel, taken from the node cache, not with
    // the kernel of the job that started the chain.
    next = execute_node_task(shared, current, shared.cache.node_cache[current.node_id].function);
  }
}

}  // namespace

void run_task_job(SharedData& shared, const NodeInfo& task, std::optional<std::vector<CmTypes>> prepared,
                  KernelFn kernel) {
  if (drop_stale_task(shared, task)) return;
  // Bulk tasks ignore `prepared`: only a single instance can use arguments collected ahead of
  // time.
  std::optional<NodeInfo> next =
      task.count > 1 ? execute_bulk_task(shared, task, kernel)
                     : execute_single_task(shared, task,
                                           prepared ? std::optional<std::span<const CmTypes>>(*prepared) : std::nullopt,
                                           kernel);
  continue_inline(shared, next);
}

NodeExecutor make_node_executor(SharedData& shared) {
  return [&shared](const NodeTaskDesc& desc) {
    if (drop_stale_task(shared, desc.task)) return;
    continue_inline(shared, execute_node_task(shared, desc.task, desc.function));
  };
}

}  // namespace arvex
