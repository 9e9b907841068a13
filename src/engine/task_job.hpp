#pragma once
// What a scheduler job does with a node task. The two forms a task reaches a worker in:
//  - a boxed job (the pool, and post tasks or prepared arguments on the custom scheduler),
//    whose closure, built by send_to_scheduler, calls run_task_job;
//  - a typed descriptor (NodeTaskDesc) of the custom scheduler, which the node executor
//    installed by the runtime builder runs.
// Both drop a task whose slot has moved to another generation, execute it (task_execution.hpp),
// and then run every successor handed back for inline continuation the same way, each with its
// node's kernel and its own staleness check. Post tasks are never stale.

#include <memory>
#include <optional>
#include <vector>

#include "arvex/cm_types.hpp"
#include "arvex/kernel.hpp"
#include "scheduling/task_meta.hpp"
#include "tables/node_info.hpp"

namespace arvex {

class SharedData;

// The body of a boxed job: `task` with `kernel` and its `prepared` arguments (collected at
// execution when absent).
void run_task_job(const std::shared_ptr<SharedData>& shared, const NodeInfo& task,
                  std::optional<std::vector<CmTypes>> prepared, KernelFn kernel);

// The executor of typed tasks. It holds only a weak handle to the run's SharedData, since the
// scheduler that owns the executor is itself owned by SharedData: once the run is gone a
// descriptor does nothing; otherwise the handle is held for the task and its continuations.
NodeExecutor make_node_executor(std::weak_ptr<SharedData> shared);

}  // namespace arvex
