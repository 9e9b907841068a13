#pragma once
// WorkStealingPool: a fixed set of threads that run PoolJobs, node tasks and boxed closures,
// held by value in its queues. The pool scheduler runs every job of a run on one; anything else
// that needs a plain work-stealing pool may use it too.
//
// Where a spawned job goes:
//   spawn       from a thread of this pool: its local deque (the owner takes newest first,
//               others steal oldest first); from any other thread: the global queue.
//   spawn_fifo  from a thread of this pool: its local FIFO queue, so that one thread's spawns
//               start in spawn order; from any other thread: the global queue.
//   deferred    a queue of its own, from any thread, looked at only when no other queue has a
//               job: a deferred job waits for work queued somewhere in the pool (a FIFO-per-
//               producer global queue could hand the same deferred job back ahead of it).
// Newest first keeps a thread on the data it just made, but a long stream of new work would
// leave the oldest job of a deque waiting indefinitely: a local take prefers the deque's oldest
// job when it belongs to an older frame (NodeTaskDesc::frame), and every kOldestFirstPeriod-th
// local take is the oldest job whatever its frame.
// Idle threads spin briefly, then sleep until a spawn wakes them. Destroying the pool stops
// the threads after their current job, joins them, and destroys queued jobs unrun.
// A job that throws stops the program ("job panicked").

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "scheduling/pool_job.hpp"
#include "scheduling/unique_job.hpp"

namespace arvex {

class WorkStealingPool {
 public:
  // Runs once on each pool thread, with its index (0 .. threads − 1), before it takes a job.
  // May be empty.
  using StartHandler = std::function<void(std::size_t index)>;
  // Runs one job on a pool thread. Empty: a boxed job runs its closure and a node task is
  // dropped (only an owner with a runner of its own has node tasks to run).
  using JobRunner = std::function<void(PoolJob& job)>;

  // Where a job goes; see the header comment.
  enum class Order { Default, Fifo, Deferred };

  // Local takes between two takes of the deque's oldest job.
  static constexpr unsigned kOldestFirstPeriod = 8;

  // How long an idle thread sleeps before it looks for work again even though nobody woke it.
  // Wake-ups do not depend on it; it only bounds the delay if a queue ever reports empty
  // while a concurrent consumer backs off from the job just queued.
  static constexpr std::chrono::nanoseconds kDefaultParkTimeout = std::chrono::milliseconds(10);

  // Starts `threads` threads and returns once each has run `on_start`. Zero threads, a thread
  // that cannot be started or a start handler that throws stop the program.
  WorkStealingPool(std::size_t threads, StartHandler on_start,
                   std::chrono::nanoseconds park_timeout = kDefaultParkTimeout, JobRunner runner = {});

  WorkStealingPool(const WorkStealingPool&) = delete;
  WorkStealingPool& operator=(const WorkStealingPool&) = delete;

  // Stops and joins the threads; a job still running is finished first, queued jobs are
  // destroyed unrun. Must not be called from a thread of this pool.
  ~WorkStealingPool();

  // Stops and joins the threads as destruction does, while the pool object stays valid for the
  // jobs still finishing, which may spawn (what they spawn is destroyed unrun with the pool).
  // Idempotent; must not be called from a thread of this pool or concurrently with itself.
  void stop_and_join();

  std::size_t thread_count() const noexcept;
  // The calling thread's index when it is one of this pool's threads.
  std::optional<std::size_t> own_thread_index() const noexcept;

  // Callable from any thread, concurrently. An empty closure is ignored.
  void spawn(UniqueJob job);
  void spawn_fifo(UniqueJob job);
  // The same for a job of either kind, with its metadata. Allocates nothing once the queues
  // have grown to the run's needs.
  void submit(PoolJob job, Order order);
  // The same for a node task: a pool thread's own spawn goes from `desc` straight into its
  // deque, without the intermediate jobs a PoolJob would be copied through.
  void submit_node(const NodeTaskDesc& desc, Order order);

  // True once destruction has begun; a long job may poll it to end early.
  bool stop_requested() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace arvex
