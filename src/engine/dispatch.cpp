/*
 * Hands released tasks to the scheduler. send_to_scheduler first checks that the per-task lists
 * are long enough. It then spawns each task as a typed NodeTaskDesc or as a boxed job that calls
 * run_task_job with the task, its prepared arguments and its function. The typed form is used only
 * when the scheduler supports typed spawns, no post_functions are given, and the task is a node
 * task with nothing prepared. dispatch_nodes wraps send_to_scheduler with an all-empty argument
 * list, a Preparation timing and an optional telemetry record, which submit_resolution_record
 * builds. Both forms stamp node tasks with their slot's generation at spawn time.
 */
#include "engine/dispatch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "arvex/fatal.hpp"
#include "engine/task_job.hpp"
#include "engine/thread_scratch.hpp"
#include "graph/function_registry.hpp"
#include "instrumentation/async_recorder.hpp"
#include "instrumentation/timed_work.hpp"
#include "runtime/shared_data.hpp"
#include "scheduling/scheduler_config.hpp"
#include "scheduling/task_meta.hpp"
#include "scheduling/worker_identity.hpp"

namespace arvex {

namespace {

// The built-in "noop" post function: ignores its arguments and returns None.
void post_noop(const CmTypes* /*args*/, std::size_t /*count*/, CmTypes* result) { *result = CmTypes::none(); }

// High and Low map across; Normal and any other value become TaskPriority::Normal.
TaskPriority task_priority(Priority priority) noexcept {
  switch (priority) {
    case Priority::High:
      return TaskPriority::High;
    case Priority::Low:
      return TaskPriority::Low;
    case Priority::Normal:
      break;
  }
  return TaskPriority::Normal;
}

// Slots past the frame slots (the post nodes') never hold a frame.
bool slot_holds_frame(const DispatchCtx& ctx, std::size_t slot, std::size_t frame) noexcept {
  // The bound check comes first so frame_id is never indexed past the frame slots.
  return slot < ctx.slots.slot_count() &&
         ctx.slots.frame_id[slot].load(std::memory_order_seq_cst) == static_cast<std::int64_t>(frame);
}

// The frame a task of `slot` belongs to, as the scheduler's order key.
std::uint64_t frame_order(const DispatchCtx& ctx, std::size_t slot) noexcept {
  const std::int64_t frame = ctx.slots.frame_id[slot].load(std::memory_order_relaxed);
  // A negative frame id means no frame and maps to kNoFrame.
  return frame < 0 ? NodeTaskDesc::kNoFrame : static_cast<std::uint64_t>(frame);
}

bool recording(const DispatchCtx& ctx, std::size_t slot) noexcept {
  // Without a recorder nothing is recorded; with no record_frame every task is, otherwise only
  // tasks whose slot holds that frame.
  if (!ctx.telemetry.recorder) return false;
  return !ctx.config.record_frame || slot_holds_frame(ctx, slot, *ctx.config.record_frame);
}

const Node& post_node_of(const SharedData& shared, const NodeInfo& task) {
  const auto& post = shared.graph.post_nodes();
  // A missing post-node list or an out-of-range post node id stops the program.
  if (!post) fatal_stop("Post nodes not initialized");
  if (task.node_id >= post->size()) {
    fatal_stop(fmt::format("post task for post node {} but there are {}", task.node_id, post->size()));
  }
  return (*post)[task.node_id];
}

KernelFn post_function(const Node& node) {
  // "noop" is answered before the registry lookup, so it works without being registered.
  if (node.function == "noop") return &post_noop;
  const std::optional<KernelFn> found = function_registry::lookup(node.function);
  if (!found) fatal_stop(fmt::format("Post-node function '{}' not found in registry", node.function));
  return *found;
}

}  // namespace

void send_to_scheduler(SharedData& shared, const DispatchCtx& ctx,
                       std::span<const NodeInfo> tasks, std::span<std::optional<std::vector<CmTypes>>> prepared,
                       std::optional<std::span<const KernelFn>> post_functions) {
  // Longer lists are accepted: entries past tasks.size() are ignored.
  if (prepared.size() < tasks.size()) {
    fatal_stop(fmt::format("{} tasks to dispatch but {} argument lists", tasks.size(), prepared.size()));
  }
  if (post_functions && post_functions->size() < tasks.size()) {
    fatal_stop(fmt::format("{} tasks to dispatch but {} post functions", tasks.size(), post_functions->size()));
  }
  SchedulerImpl& scheduler = *ctx.exec.scheduler;
  // Given post_functions, every task takes the boxed path so that the override function is the one
  // run.
  const bool typed = scheduler.has_typed_spawn() && !post_functions;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // A node task with nothing prepared travels as a plain descriptor: no allocation. Built in
    // place, field by field: a copy of a task whose generation was just rewritten on the stack
    // reads it back in wider words than it was written, and the processor stalls on that.
    if (typed && !prepared[i] && !tasks[i].is_post) {
      const NodeCacheEntry& entry = ctx.cache.node_cache[tasks[i].node_id];
      NodeTaskDesc desc;
      desc.frame = frame_order(ctx, tasks[i].slot);
      desc.task = tasks[i];
      // The task's own generation is replaced by the slot's current one, read at spawn time.
      desc.task.generation =
          static_cast<std::uint32_t>(ctx.slots.generation[desc.task.slot].load(std::memory_order_acquire));
      desc.function = entry.function;
      desc.record = recording(ctx, desc.task.slot);
      // Only recorded tasks carry an enqueue time; the clock read is not free.
      desc.enqueue_ns = desc.record ? nanos_since(ctx.telemetry.start) : 0;
      scheduler.spawn_node(entry.worker_group, task_priority(entry.priority), desc);
      continue;
    }
    NodeInfo task = tasks[i];
    KernelFn function = nullptr;
    TaskPriority priority = TaskPriority::Normal;
    WorkerGroupId group = kGlobalWorkerGroup;
    if (task.is_post) {
      const Node& node = post_node_of(shared, task);
      // An override from post_functions wins over the post node's own function.
      function = post_functions ? (*post_functions)[i] : post_function(node);
      priority = task_priority(node.priority);
      // A post node naming worker groups goes to the scheduler's matching group; otherwise it goes
      // to the global group.
      group = node.use_workers ? scheduler.worker_group(node.use_workers) : kGlobalWorkerGroup;
    } else {
      const NodeCacheEntry& entry = ctx.cache.node_cache[task.node_id];
      function = post_functions ? (*post_functions)[i] : entry.function;
      priority = task_priority(entry.priority);
      group = entry.worker_group;
      // Only node tasks are restamped with the slot generation; a post task keeps the generation
      // it arrived with.
      task.generation = static_cast<std::uint32_t>(ctx.slots.generation[task.slot].load(std::memory_order_acquire));
    }
    // Whether a task is recorded is decided from its slot's frame at spawn time.
    const bool record = recording(ctx, task.slot);
    const TaskMeta meta{task.slot, task.index, task.node_id, record};
    // The state by pointer: it outlives every job of its scheduler (see task_job.hpp).
    scheduler.spawn_with_meta_priority(priority, group, meta,
                                       [state = &shared, task, args = std::move(prepared[i]), function]() mutable {
                                         run_task_job(*state, task, std::move(args), function);
                                       });
  }
}

void dispatch_nodes(SharedData& shared, const DispatchCtx& ctx,
                    std::span<const NodeInfo> tasks, std::size_t thread_id, std::size_t timing_slot) {
  TimedWork timing(ctx.telemetry.time_buffers.get(), ctx.telemetry.trace.get());
  const std::uint64_t start_ns = nanos_since(ctx.telemetry.start);
  {
    auto prepared = PREP_ARGS_BUF.borrow();
    // Cleared before resizing so every entry of the reused buffer starts empty: resize alone keeps
    // earlier entries, and a moved-from optional stays engaged, so it would pass as prepared
    // arguments.
    prepared->clear();
    prepared->resize(tasks.size());
    send_to_scheduler(shared, ctx, tasks, *prepared);
  }
  timing.add(timing_slot, "Preparation", WORKER_ID);

  if (!ctx.telemetry.recorder) return;
  // With record_frame set, the dispatch is recorded only if some task's slot holds that frame;
  // without it, any non-empty dispatch is recorded.
  if (ctx.config.record_frame) {
    bool any = false;
    for (const NodeInfo& task : tasks) any = any || slot_holds_frame(ctx, task.slot, *ctx.config.record_frame);
    if (!any) return;
  } else if (tasks.empty()) {
    return;
  }
  submit_resolution_record(ctx.telemetry, thread_id, start_ns);
}

void submit_resolution_record(Telemetry& telemetry, std::size_t thread_id, std::uint64_t start_ns) {
  Record record;
  record.job_id = telemetry.jobs_recorded.fetch_add(1, std::memory_order_relaxed);
  record.start_ns = start_ns;
  // The record ends at submission time, so it spans the whole dispatch from start_ns.
  record.end_ns = nanos_since(telemetry.start);
  record.worker = thread_id;
  submit_record(record);
}

}  // namespace arvex
