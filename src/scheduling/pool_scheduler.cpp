#include "scheduling/pool_scheduler.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "placement/cpu_pinning.hpp"
#include "scheduling/per_thread_counter.hpp"
#include "scheduling/worker_identity.hpp"
#include "support/cache_line.hpp"
#include "support/thread_name.hpp"

namespace arvex {

namespace detail {

// What the pool's job runner touches. The runner holds a plain pointer to it: the pool is
// joined before it dies, and a shared handle would cost two contended reference-count updates
// per job.
struct PoolJobCounters {
  explicit PoolJobCounters(std::size_t threads) : spawned(threads), completed(threads) {}

  // Counted per pool thread (see PerThreadCounter): no shared line per job.
  PerThreadCounter spawned;
  PerThreadCounter completed;
  // Ids of recorded jobs, in spawn order; taken only for a job that will leave a record.
  alignas(kCacheLine) std::atomic<std::uint64_t> next_job_id{0};
  std::chrono::steady_clock::time_point epoch;
  // Installed once (release), read by the runner (acquire) for every node task; owned by
  // executor_owner, which only the installing thread writes and which lives until the pool is
  // joined.
  std::atomic<const NodeExecutor*> executor{nullptr};
  std::unique_ptr<NodeExecutor> executor_owner;
};

}  // namespace detail

namespace {

constexpr std::string_view kLogTarget = "arvex_core::scheduler";
// The collector interval of a recorder the scheduler creates for itself.
constexpr std::uint64_t kOwnRecorderIntervalMs = 100;

std::string optional_text(const std::optional<std::size_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Pins the calling pool thread, sets its identity and, with a recorder, its record sender.
void start_pool_thread(std::size_t index, const std::vector<std::size_t>& worker_cores, std::size_t system_core_start,
                       const std::shared_ptr<AsyncRecorder>& recorder) {
  const std::size_t core = worker_cores[index];
  set_thread_name(fmt::format("worker-{}", index));
  pin_current_thread(core);  // a refusal leaves the thread unpinned; the run goes on
  WORKER_ID = core;
  WORKER_INDEX = index;
  if (recorder) {
    // Producer numbers follow the core layout: system threads first, then the receiver block,
    // then the workers. Wraps around (and so gets no sender) below system_core_start.
    const std::size_t producer = core - system_core_start;
    if (producer < recorder->producer_count()) set_worker_recorder(recorder->sender(producer));
  }
}

// How a pool thread runs one job: the node task through the installed executor, or the boxed
// closure; its record when it asks for one; then its completion.
void run_pool_job(detail::PoolJobCounters& counters, bool has_recorder, PoolJob& job) {
  const NodeTaskDesc& desc = job.desc;
  // The clock is read only for a job that is recorded: two reads cost as much as the rest of a
  // small task's scheduling.
  const bool record = has_recorder && desc.record;
  const std::uint64_t start_ns = record ? nanos_since(counters.epoch) : 0;
  if (job.boxed) {
    // Moved out so that the closure and its captures are released before the job counts as done.
    UniqueJob body = std::move(job.boxed);
    body();
  } else if (const NodeExecutor* executor = counters.executor.load(std::memory_order_acquire)) {
    (*executor)(desc);
  }
  if (record) {
    submit_record(Record{desc.task.slot, desc.job_id, start_ns, nanos_since(counters.epoch), WORKER_ID,
                         desc.task.node_id, desc.task.index});
  }
  // Release, by this pool thread's own counter: a thread that reads the count sees everything
  // the counted jobs did. WORKER_INDEX is this pool's index: the runner runs on its threads only.
  counters.completed.add_owned(WORKER_INDEX);
}

std::unique_ptr<WorkStealingPool> create_threadpool(const CoreAllocation& allocation,
                                                    const std::shared_ptr<AsyncRecorder>& recorder,
                                                    detail::PoolJobCounters* counters) {
  const auto first = allocation.cores.begin() + static_cast<std::ptrdiff_t>(allocation.worker_core_start);
  std::vector<std::size_t> worker_cores(first, first + static_cast<std::ptrdiff_t>(allocation.worker_threads));

  ARVEX_LOG_INFO(kLogTarget, "core allocation", log::field("available_cores", allocation.available_cores),
                 log::field("system_threads", allocation.system_threads),
                 log::field("system_core_start", allocation.system_core_start),
                 log::field("receiver_threads", allocation.receiver_threads),
                 log::field("receiver_core_start", allocation.receiver_core_start),
                 log::field("worker_threads", allocation.worker_threads),
                 log::field("worker_core_start", allocation.worker_core_start),
                 log::field("main_core", optional_text(allocation.main_core)));
  for (std::size_t i = 0; i < worker_cores.size(); ++i) {
    ARVEX_LOG_DEBUG(kLogTarget, "worker core assignment", log::field("worker", i), log::field("core", worker_cores[i]));
  }

  const std::size_t threads = worker_cores.size();
  return std::make_unique<WorkStealingPool>(
      threads,
      [cores = std::move(worker_cores), start = allocation.system_core_start, recorder](std::size_t index) {
        start_pool_thread(index, cores, start, recorder);
      },
      WorkStealingPool::kDefaultParkTimeout,
      [counters, has_recorder = recorder != nullptr](PoolJob& job) { run_pool_job(*counters, has_recorder, job); });
}

}  // namespace

PoolScheduler::PoolScheduler(const Options& options) : fifo_(options.fifo) {
  if (options.record) {
    recorder_ = options.recorder ? options.recorder
                                 : AsyncRecorder::create(options.workers + options.system_threads + options.receiver_threads,
                                                         kOwnRecorderIntervalMs);
  }
  allocation_ = allocate_cores(CoreRequest{options.core_offset, options.system_threads, options.receiver_threads,
                                           options.workers, options.system_may_share});
  counters_ = std::make_unique<detail::PoolJobCounters>(allocation_.worker_threads);
  counters_->epoch = options.epoch;
  pool_ = create_threadpool(allocation_, recorder_, counters_.get());
}

PoolScheduler::PoolScheduler(PoolScheduler&&) noexcept = default;
PoolScheduler& PoolScheduler::operator=(PoolScheduler&&) noexcept = default;

PoolScheduler::~PoolScheduler() {
  // Joined before the pointer goes: a job finishing meanwhile may still spawn through it.
  pool_->stop_and_join();
  pool_.reset();
}

std::optional<std::size_t> PoolScheduler::main_core() const noexcept { return allocation_.main_core; }

ThreadLayout PoolScheduler::thread_layout() const noexcept {
  return ThreadLayout{pool_->thread_count(), allocation_.system_threads, allocation_.system_core_start,
                      allocation_.receiver_threads, allocation_.receiver_core_start};
}

void PoolScheduler::spawn_task_with_meta(std::optional<TaskMeta> meta, UniqueJob job) {
  PoolJob pooled{NodeTaskDesc{}, std::move(job)};
  if (meta) {
    pooled.desc.task.slot = meta->slot;
    pooled.desc.task.index = meta->index;
    pooled.desc.task.node_id = meta->task_id;
    pooled.desc.record = meta->record;
  }
  submit(std::move(pooled), fifo_ ? WorkStealingPool::Order::Fifo : WorkStealingPool::Order::Default);
}

void PoolScheduler::spawn_node(const NodeTaskDesc& desc) {
  const WorkStealingPool::Order order = fifo_ ? WorkStealingPool::Order::Fifo : WorkStealingPool::Order::Default;
  // A recorded job gets its id written into its descriptor on the way.
  if (recorder_ && desc.record) {
    submit(PoolJob{desc, UniqueJob{}}, order);
    return;
  }
  count_spawn();
  pool_->submit_node(desc, order);
}

void PoolScheduler::defer_node(const NodeTaskDesc& desc) {
  submit(PoolJob{desc, UniqueJob{}}, WorkStealingPool::Order::Deferred);
}

void PoolScheduler::submit(PoolJob job, WorkStealingPool::Order order) {
  // Relaxed read-modify-write: ids of recorded jobs need only be unique (and come out dense).
  if (recorder_ && job.desc.record) job.desc.job_id = counters_->next_job_id.fetch_add(1, std::memory_order_relaxed);
  count_spawn();
  pool_->submit(std::move(job), order);
}

// Before the job is queued: a reader never sees it completed but not spawned.
void PoolScheduler::count_spawn() noexcept {
  if (const std::optional<std::size_t> own = pool_->own_thread_index()) {
    counters_->spawned.add_owned(*own);
  } else {
    counters_->spawned.add_shared();
  }
}

void PoolScheduler::set_node_executor(NodeExecutor executor) {
  auto candidate = std::make_unique<NodeExecutor>(std::move(executor));
  const NodeExecutor* expected = nullptr;
  // acq_rel: release publishes the executor to the pool threads; only one caller ever succeeds.
  if (counters_->executor.compare_exchange_strong(expected, candidate.get(), std::memory_order_acq_rel)) {
    counters_->executor_owner = std::move(candidate);
    return;
  }
  ARVEX_LOG_WARN(kLogTarget, "node executor already installed; ignoring");
}

std::uint64_t PoolScheduler::total_spawned() const noexcept { return counters_->spawned.total(); }

// A caller that sees n completions sees the effects of those n jobs (see PerThreadCounter).
std::uint64_t PoolScheduler::total_completed() const noexcept { return counters_->completed.total(); }

void PoolScheduler::write_record(const std::string& path) {
  if (!recorder_) {
    ARVEX_LOG_DEBUG(kLogTarget, "recorder not enabled");
    return;
  }
  if (auto written = recorder_->write_to_csv(path); !written) {
    ARVEX_LOG_WARN(kLogTarget, "failed to write records", log::field("error", written.error()));
  }
}

const std::shared_ptr<AsyncRecorder>& PoolScheduler::recorder() const noexcept { return recorder_; }

const CoreAllocation& PoolScheduler::core_allocation() const noexcept { return allocation_; }

}  // namespace arvex
