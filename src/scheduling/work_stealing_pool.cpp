#include "scheduling/work_stealing_pool.hpp"

// The queue library hands its blocks from consumers back to producers through standalone
// fences, which ThreadSanitizer does not understand (it reports the block reuse as a race).
// See QueueAccess below.
#include <concurrentqueue/concurrentqueue.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <latch>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "arvex/fatal.hpp"
#include "scheduling/chase_lev_deque.hpp"
#include "support/cache_line.hpp"
#include "support/event_count.hpp"
#include "support/spin_hint.hpp"

namespace arvex {

namespace {

// How long an idle thread keeps polling before it parks. A wake-up through the futex costs
// about 10 µs; spinning this long bridges the gaps of a busy stream without one, and pool
// threads sit on cores of their own, so the spin takes no time from other runtime threads.
constexpr auto kSpinBeforePark = std::chrono::microseconds(50);
// Empty polls between two clock reads while spinning.
constexpr unsigned kPollsPerClockRead = 16;
// Every this many polls the global queue is looked at first, so that outside spawns still
// start while pool threads keep feeding themselves local work.
constexpr std::uint32_t kGlobalFirstPeriod = 1024;
// An idle thread pauses twice as long between polls every kPollsPerBackoffStep empty polls, up
// to 2^kLongestBackoffStep pause instructions (a few microseconds at most).
constexpr unsigned kPollsPerBackoffStep = 8;
constexpr unsigned kLongestBackoffStep = 6;

// Multi-producer, multi-consumer and FIFO per producer: the global queue's producers are the
// outside spawners; a thread's FIFO queue has one producer (the owner) and many consumers (the
// owner and the stealers), which is exactly what spawn order needs. Jobs sit in it by value.
using JobQueue = moodycamel::ConcurrentQueue<PoolJob>;


#if defined(__SANITIZE_THREAD__)
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
// Under ThreadSanitizer, hides the queue library's own plain memory accesses (see the include).
// Its atomics stay visible, so the release/acquire pair that publishes each job still orders
// the spawner's writes before the runner's reads, and the pool's own code is checked in full.
struct QueueAccess {
  QueueAccess() noexcept {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~QueueAccess() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
  QueueAccess(const QueueAccess&) = delete;
  QueueAccess& operator=(const QueueAccess&) = delete;
};
#else
struct QueueAccess {};
#endif

// Every use of a JobQueue goes through these. False from a push means out of memory.
bool queue_push(JobQueue& queue, PoolJob&& job) {
  [[maybe_unused]] QueueAccess access;
  return queue.enqueue(std::move(job));
}
bool queue_push(JobQueue& queue, moodycamel::ProducerToken& token, PoolJob&& job) {
  [[maybe_unused]] QueueAccess access;
  return queue.enqueue(token, std::move(job));
}
// Into `job`, which the caller reuses: a job is copied once, from its queue to where it runs.
bool queue_pop(JobQueue& queue, PoolJob& job) {
  [[maybe_unused]] QueueAccess access;
  return queue.try_dequeue(job);
}

void run_job(const WorkStealingPool::JobRunner& runner, PoolJob& job) noexcept {
  try {
    if (runner) {
      runner(job);
    } else if (job.boxed) {
      job.boxed();
    }
  } catch (const std::exception& error) {
    fatal_stop("job panicked", error.what());
  } catch (...) {
    fatal_stop("job panicked", "unknown exception");
  }
}

}  // namespace

struct WorkStealingPool::Impl {
  // One pool thread's queues. Owned by the pool, so they outlive the thread that uses them.
  struct alignas(kCacheLine) Thread {
    Thread(Impl& owner, std::size_t i) : pool(&owner), index(i), fifo_token(fifo), next_victim(i + 1) {}

    Impl* pool;
    std::size_t index;
    detail::ChaseLevDeque<PoolJob::Packed> lifo;
    JobQueue fifo;
    moodycamel::ProducerToken fifo_token;  // the owner's; only the owner enqueues into `fifo`
    std::uint32_t polls = 0;               // owner only
    unsigned local_takes = 0;              // owner only
    std::size_t next_victim;               // owner only
    std::thread thread;
  };

  // The pool thread running on this OS thread, if any (of whichever pool).
  static thread_local Thread* current;

  Impl(std::size_t thread_count, StartHandler handler, std::chrono::nanoseconds timeout, JobRunner job_runner)
      : on_start(std::move(handler)),
        runner(std::move(job_runner)),
        park_timeout(timeout),
        started(static_cast<std::ptrdiff_t>(thread_count)) {}

  // Single-threaded by then: the deques hold packed jobs, whose closures are freed here.
  ~Impl() {
    for (auto& thread : threads) {
      while (auto packed = thread->lifo.take()) (void)PoolJob::unpack(*packed);
    }
  }

  Thread* own_thread() const noexcept {
    Thread* self = current;
    return self != nullptr && self->pool == this ? self : nullptr;
  }

  void enqueue_global(PoolJob job) {
    if (!queue_push(global, std::move(job))) fatal_stop("thread pool: out of memory queueing a job");
  }

  // Called after a job is queued. The wake-up handshake with park() is one read-modify-write
  // of `sleepers` on each side, and RMWs of one word are totally ordered, so either
  //  - this RMW comes first: the parking thread's acq_rel increment reads from its release
  //    sequence, so the job queued before it is visible to the parking thread's re-check; or
  //  - the increment comes first: this acq_rel RMW reads a count above 0 and synchronises with
  //    it, so the parking thread's EventCount ticket is older than the notify_one() below.
  // An RMW rather than a seq_cst fence before a load: the argument needs no fence order, and
  // ThreadSanitizer sees it. The price is a cache line that concurrent spawners all write.
  void notify_work() noexcept {
    if (sleepers.fetch_add(0, std::memory_order_acq_rel) != 0) sleep.notify_one();
  }

  // After a job went onto a pool thread's own queue. That thread runs it in any case, so the
  // wake-up only lets a sleeping thread steal it sooner, and no handshake is owed: a plain look
  // at `sleepers` that misses a thread just going to sleep costs parallelism, never the job.
  // It spares every local spawn the read-modify-write of a line other spawners write.
  void notify_local_work() noexcept {
    if (sleepers.load(std::memory_order_relaxed) != 0) sleep.notify_one();
  }

  // Newest first, for locality, unless the oldest job belongs to an older frame, so that frames
  // finish in the order they began; and every kOldestFirstPeriod-th job the oldest whatever
  // its frame, so that nothing waits forever. Only jobs taken count towards the period, so the
  // pattern does not depend on idle polling. A pool of one thread has no thieves, so its deque
  // is taken from without the race for the last item.
  bool take_local(Thread& self, PoolJob& job) {
    const std::optional<std::uint64_t> newest = self.lifo.newest_key();
    if (!newest) return false;
    const bool alone = threads.size() == 1;
    bool oldest_first = self.local_takes % kOldestFirstPeriod == kOldestFirstPeriod - 1;
    if (!oldest_first) {
      const std::optional<std::uint64_t> oldest = self.lifo.oldest_key();
      oldest_first = oldest && *oldest < *newest;
    }
    std::optional<PoolJob::Packed> packed;
    if (oldest_first) packed = alone ? self.lifo.steal_alone() : self.lifo.steal();
    if (!packed) packed = alone ? self.lifo.take_alone() : self.lifo.take();
    if (!packed) return false;
    ++self.local_takes;
    job = PoolJob::unpack(*packed);
    return true;
  }

  // Into `job` (the running thread's one PoolJob, reused); false when there is nothing to run.
  bool find_job(Thread& self, PoolJob& job) {
    if (++self.polls % kGlobalFirstPeriod == 0 && queue_pop(global, job)) return true;
    // Last: a deferred job waits for work queued somewhere else, which must go first.
    return take_local(self, job) || queue_pop(self.fifo, job) || queue_pop(global, job) || steal(self, job) ||
           queue_pop(deferred, job);
  }

  // Victims in turn from a rotating start, so that stealers do not all pile onto thread 0.
  bool steal(Thread& self, PoolJob& job) {
    const std::size_t n = threads.size();
    for (std::size_t k = 0; k < n; ++k) {
      Thread& victim = *threads[(self.next_victim + k) % n];
      if (&victim == &self) continue;
      if (auto stolen = victim.lifo.steal()) {
        job = PoolJob::unpack(*stolen);
      } else if (!queue_pop(victim.fifo, job)) {
        continue;
      }
      self.next_victim = victim.index + 1;
      return true;
    }
    return false;
  }

  // Announces this thread as a sleeper, re-checks, then sleeps until a spawn or the timeout.
  // Returns whether the re-check found a job (into `job`).
  bool park(Thread& self, PoolJob& job) {
    const EventCount::Ticket ticket = sleep.prepare_wait();
    // acq_rel, after the ticket: the handshake described at notify_work(), also used by the
    // destructor for the stop flag.
    sleepers.fetch_add(1, std::memory_order_acq_rel);
    const bool found = !stop.load(std::memory_order_relaxed) && find_job(self, job);
    if (found || stop.load(std::memory_order_relaxed)) {
      sleep.cancel_wait();
    } else {
      sleep.wait(ticket, park_timeout);
    }
    // Relaxed: leaving needs no ordering; a spawner that still counts this thread only wakes
    // it (or nobody) needlessly.
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return found;
  }

  void run_thread(Thread& self) {
    current = &self;
    try {
      if (on_start) on_start(self.index);
    } catch (const std::exception& error) {
      fatal_stop("thread pool start handler failed", error.what());
    } catch (...) {
      fatal_stop("thread pool start handler failed", "unknown exception");
    }
    started.count_down();

    unsigned idle_polls = 0;
    std::chrono::steady_clock::time_point idle_since;
    PoolJob job;
    // Relaxed: the flag carries no data, and park() re-reads it inside the wake-up handshake,
    // so a thread never sleeps through it; a busy thread sees it within a job or two.
    while (!stop.load(std::memory_order_relaxed)) {
      if (!find_job(self, job)) {
        if (idle_polls++ == 0) idle_since = std::chrono::steady_clock::now();
        if (idle_polls % kPollsPerClockRead != 0 || std::chrono::steady_clock::now() - idle_since < kSpinBeforePark) {
          // Backing off: each poll reads the other threads' queue ends, and a tight loop of reads
          // takes those lines from their owners at every push and take.
          const unsigned pauses = 1u << std::min(idle_polls / kPollsPerBackoffStep, kLongestBackoffStep);
          for (unsigned i = 0; i < pauses; ++i) detail::spin_hint();
          continue;
        }
        const bool found = park(self, job);
        idle_polls = 0;
        if (!found) continue;
      }
      idle_polls = 0;
      run_job(runner, job);
      // A boxed closure goes now, not when the next job overwrites it: what it holds is released.
      if (job.boxed) job.boxed = UniqueJob{};
    }
    current = nullptr;
  }

  StartHandler on_start;
  const JobRunner runner;
  const std::chrono::nanoseconds park_timeout;
  std::latch started;
  EventCount sleep;
  // Threads between announcing a sleep and leaving it; see notify_work().
  alignas(kCacheLine) std::atomic<std::uint32_t> sleepers{0};
  alignas(kCacheLine) std::atomic<bool> stop{false};
  alignas(kCacheLine) JobQueue global;
  alignas(kCacheLine) JobQueue deferred;
  // Filled before any thread starts and never resized, so threads read it without a lock.
  std::vector<std::unique_ptr<Thread>> threads;
};

thread_local WorkStealingPool::Impl::Thread* WorkStealingPool::Impl::current = nullptr;

WorkStealingPool::WorkStealingPool(std::size_t threads, StartHandler on_start, std::chrono::nanoseconds park_timeout,
                                   JobRunner runner) {
  if (threads == 0) fatal_stop("thread pool needs at least one thread");
  impl_ = std::make_unique<Impl>(threads, std::move(on_start), park_timeout, std::move(runner));
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) impl_->threads.push_back(std::make_unique<Impl::Thread>(*impl_, i));
  for (auto& thread : impl_->threads) {
    try {
      thread->thread = std::thread([impl = impl_.get(), self = thread.get()] { impl->run_thread(*self); });
    } catch (const std::system_error& error) {
      fatal_stop("failed to spawn thread", error.what());
    }
  }
  impl_->started.wait();
}

WorkStealingPool::~WorkStealingPool() {
  if (impl_->own_thread() != nullptr) fatal_stop("thread pool destroyed from one of its own threads");
  stop_and_join();
  // The queues, and the jobs still in them, are destroyed with impl_.
}

void WorkStealingPool::stop_and_join() {
  if (impl_->own_thread() != nullptr) fatal_stop("thread pool stopped from one of its own threads");
  // The stop flag goes through the same handshake as a queued job (see notify_work()).
  impl_->stop.store(true, std::memory_order_relaxed);
  impl_->sleepers.fetch_add(0, std::memory_order_acq_rel);
  impl_->sleep.notify_all();
  for (auto& thread : impl_->threads) {
    if (thread->thread.joinable()) thread->thread.join();
  }
}

std::size_t WorkStealingPool::thread_count() const noexcept { return impl_->threads.size(); }

std::optional<std::size_t> WorkStealingPool::own_thread_index() const noexcept {
  if (const Impl::Thread* self = impl_->own_thread()) return self->index;
  return std::nullopt;
}

bool WorkStealingPool::stop_requested() const noexcept {
  // Relaxed: the flag publishes no data; a caller polling it sees the store soon enough.
  return impl_->stop.load(std::memory_order_relaxed);
}

void WorkStealingPool::spawn(UniqueJob job) {
  if (job) submit(PoolJob{NodeTaskDesc{}, std::move(job)}, Order::Default);
}

void WorkStealingPool::spawn_fifo(UniqueJob job) {
  if (job) submit(PoolJob{NodeTaskDesc{}, std::move(job)}, Order::Fifo);
}

void WorkStealingPool::submit_node(const NodeTaskDesc& desc, Order order) {
  Impl::Thread* self = order == Order::Default ? impl_->own_thread() : nullptr;
  if (self == nullptr) {
    submit(PoolJob{desc, UniqueJob{}}, order);
    return;
  }
  self->lifo.push(PoolJob::Packed{desc, nullptr});  // no closure to free if the deque cannot grow
  impl_->notify_local_work();
}

void WorkStealingPool::submit(PoolJob job, Order order) {
  if (order == Order::Deferred) {
    if (!queue_push(impl_->deferred, std::move(job))) fatal_stop("thread pool: out of memory queueing a job");
    impl_->notify_work();
    return;
  }
  Impl::Thread* self = impl_->own_thread();
  if (self == nullptr) {
    impl_->enqueue_global(std::move(job));
    impl_->notify_work();
    return;
  }
  if (order == Order::Fifo) {
    if (!queue_push(self->fifo, self->fifo_token, std::move(job))) fatal_stop("thread pool: out of memory queueing a job");
  } else {
    const PoolJob::Packed packed = std::move(job).pack();
    try {
      self->lifo.push(packed);
    } catch (...) {
      (void)PoolJob::unpack(packed);  // the deque could not grow: free the closure, then fail
      throw;
    }
  }
  impl_->notify_local_work();
}

}  // namespace arvex
