/*
 * SchedulerImpl forwards each call to whichever scheduler it holds, a PoolScheduler or a
 * CustomScheduler, by visiting its variant of unique pointers, and create_scheduler picks and
 * builds one from a SchedulerConfig. Arguments the pool scheduler has no use for are dropped on
 * its side: priority and worker group are ignored, and every range maps to the global group.
 */
#include "scheduling/scheduler.hpp"

#include <fmt/format.h>

#include "arvex/fatal.hpp"
#include "support/overloaded.hpp"

namespace arvex {

std::optional<std::size_t> SchedulerImpl::main_core() const noexcept {
  return std::visit([](const auto& s) { return s->main_core(); }, scheduler_);
}

// The pool scheduler has no worker groups, so every node, ranged or not, gets the global group
// there.
WorkerGroupId SchedulerImpl::worker_group(const std::optional<WorkerRangeSpec>& range_spec) const {
  return std::visit(Overloaded{[](const std::unique_ptr<PoolScheduler>&) { return kGlobalWorkerGroup; },
                               [&](const std::unique_ptr<CustomScheduler>& s) { return s->worker_group(range_spec); }},
                    scheduler_);
}

ThreadLayout SchedulerImpl::thread_layout() const noexcept {
  return std::visit([](const auto& s) { return s->thread_layout(); }, scheduler_);
}

void SchedulerImpl::set_node_executor(NodeExecutor executor) {
  // The executor is moved into whichever scheduler is held; only one branch runs, so it is moved
  // once.
  std::visit([&](const auto& s) { s->set_node_executor(std::move(executor)); }, scheduler_);
}

void SchedulerImpl::spawn_with_meta_priority(TaskPriority priority, WorkerGroupId group, std::optional<TaskMeta> meta,
                                             UniqueJob job) {
  // Pool branch: priority and group are dropped, and the job goes to the pool with only its
  // metadata.
  std::visit(Overloaded{[&](const std::unique_ptr<PoolScheduler>& s) { s->spawn_task_with_meta(meta, std::move(job)); },
                        [&](const std::unique_ptr<CustomScheduler>& s) {
                          s->spawn_with_meta_priority(priority, group, meta, std::move(job));
                        }},
             scheduler_);
}

void SchedulerImpl::spawn_node(WorkerGroupId group, TaskPriority priority, const NodeTaskDesc& desc) {
  std::visit(Overloaded{[&](const std::unique_ptr<PoolScheduler>& s) { s->spawn_node(desc); },
                        [&](const std::unique_ptr<CustomScheduler>& s) { s->spawn_node(group, priority, desc); }},
             scheduler_);
}

// The custom scheduler has no deferred queue; there the task is spawned in its group at Low
// priority instead.
void SchedulerImpl::defer_node(WorkerGroupId group, const NodeTaskDesc& desc) {
  std::visit(Overloaded{[&](const std::unique_ptr<PoolScheduler>& s) { s->defer_node(desc); },
                        [&](const std::unique_ptr<CustomScheduler>& s) { s->spawn_node(group, TaskPriority::Low, desc); }},
             scheduler_);
}

std::uint64_t SchedulerImpl::total_spawned() const noexcept {
  return std::visit([](const auto& s) { return s->total_spawned(); }, scheduler_);
}

std::uint64_t SchedulerImpl::total_completed() const noexcept {
  return std::visit([](const auto& s) { return s->total_completed(); }, scheduler_);
}

void SchedulerImpl::write_record(const std::string& path) {
  std::visit([&](const auto& s) { s->write_record(path); }, scheduler_);
}

std::unique_ptr<SchedulerImpl> create_scheduler(const SchedulerConfig& config) {
  // Pool and PoolFifo both take the pool scheduler; only the fifo option tells them apart.
  if (config.kind != SchedulerKind::Custom) {
    PoolScheduler::Options options;
    options.fifo = config.kind == SchedulerKind::PoolFifo;
    options.core_offset = config.core_offset;
    options.workers = config.workers;
    options.system_threads = config.system_threads;
    options.receiver_threads = config.receiver_threads;
    options.system_may_share = config.system_may_share;
    options.record = config.record;
    options.recorder = config.recorder;
    options.epoch = config.epoch;
    return std::make_unique<SchedulerImpl>(std::make_unique<PoolScheduler>(options));
  }
  CustomSchedulerBuilder builder(config.epoch, config.core_offset, config.system_threads, config.receiver_threads,
                                 config.record);
  // With affinity, the builder makes the global group plus one group per range over
  // config.workers; without it, a single global group holds every worker.
  if (config.affinity) {
    builder.with_affinity_groups(*config.affinity, config.workers);
  } else {
    builder.add_group(WorkerGroupConfig{.worker_count = config.workers});
  }
  // Always passed: the builder uses it only when recording is on, and creates its own when it is
  // null.
  builder.set_recorder(config.recorder);
  builder.let_system_share_cores(config.system_may_share);
  return std::make_unique<SchedulerImpl>(builder.build());
}

// Returns nullopt for a valid count; for 0 it returns "Config error: workers must be >= 1 (got
// 0)".
std::optional<std::string> check_worker_count(std::size_t workers) {
  if (workers >= 1) return std::nullopt;
  return fmt::format("Config error: workers must be >= 1 (got {})", workers);
}

}  // namespace arvex
