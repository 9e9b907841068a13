#pragma once
// What a scheduler job does with a node task. The two forms a task reaches a worker in:
//  - a typed descriptor (NodeTaskDesc), the form of every node task with nothing prepared,
//    which both schedulers hold by value and run through the node executor the runtime
//    builder installs;
//  - a boxed job (post tasks, and tasks with arguments prepared in advance), whose closure,
//    built by send_to_scheduler, calls run_task_job.
// Both drop a task whose slot has moved to another generation, execute it (task_execution.hpp),
// and then run every successor handed back for inline continuation the same way, each with its
// node's kernel and its own staleness check. Post tasks are never stale.
//
// Jobs reach the run's state by reference, with no reference count to update per task: the
// state outlives every job, because it is destroyed only after its scheduler has joined its
// workers (and dropped the jobs still queued), and never on one of those workers.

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
void run_task_job(SharedData& shared, const NodeInfo& task,
                  std::optional<std::vector<CmTypes>> prepared, KernelFn kernel);

// The executor of typed tasks, for the scheduler of `shared` (which owns the executor, so the
// state it refers to outlives it).
NodeExecutor make_node_executor(SharedData& shared);

}  // namespace arvex
