#include "instrumentation/time_buffer_manager.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "arvex/fatal.hpp"
#include "logging/log.hpp"
#include "support/bounded_mpmc_queue.hpp"
#include "support/event_count.hpp"
#include "support/thread_name.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core::timing";
// How long the controller sleeps between drains when nobody waits for a reply. Task times and
// frame starts only need to be folded in before their frame's end, which wakes it at once.
constexpr auto kDrainPeriod = std::chrono::milliseconds(1);
// Requests queued at most: a millisecond of a busy run is a few hundred; a sender finding the
// queue full wakes the controller and waits for room.
constexpr std::size_t kQueueCapacity = 16384;

using FinishResult = Expected<SlotStats, std::string>;

struct AddTaskTime {
  std::size_t slot = 0;
  std::string name;
  std::uint64_t worker = kNoWorker;
  std::chrono::nanoseconds duration{0};
};
struct AddTaskTimes {
  std::size_t slot = 0;
  std::vector<std::string> names;
  std::vector<detail::BatchedTaskTime> times;
};
struct Start {
  std::size_t slot;
  TimingPoint at;
};
struct Finish {
  std::size_t slot;
  TimingPoint at;
  // Empty when nobody waits for the reply: the controller then reports a failure itself.
  std::optional<std::promise<FinishResult>> reply;
};
struct Shutdown {};

using TimingRequest = std::variant<AddTaskTime, AddTaskTimes, Start, Finish, Shutdown>;

// The batch open on this thread, if any; add_task_time looks here first.
thread_local TimeBufferManager::SlotBatch* open_batch = nullptr;

// A broken precondition of a caller; it ends the controller.
struct ControllerFault {
  std::string message;
};

Expected<void, std::string> check_slot(const TimeBuffer& buffer, std::size_t slot) {
  if (slot >= buffer.num_slots) return Unexpected{fmt::format("Slot ID {} out of bounds (max: {})", slot, buffer.num_slots - 1)};
  return {};
}

}  // namespace

struct TimeBufferManager::Controller {
  explicit Controller(bool rdtsc) : use_rdtsc(rdtsc) {}

  std::atomic<bool> send_warned{false};

  // Fails once the controller has ended. Senders of a request someone waits on announce
  // themselves in `sending` before they look at `closed`, so a dying controller that sees no
  // such sender after closing knows that no reply can be left pending behind its last drain. The
  // others skip it (two updates of a line every sender shares, per task): one that slips in
  // behind the last drain only stays in the ring until the manager goes.
  //
  // Only a request someone waits on (a frame's end, the shutdown) wakes the controller: a wake-up
  // per task time would cost a system call per task and keep the controller spinning between
  // them, on cores the run needs. The queue is one FIFO ring, so requests are applied in the
  // order they were sent: a frame's task times (sent before its tasks were counted) always
  // come before its end, and its end before the next frame's start in that slot.
  bool send(TimingRequest&& request) {
    const auto* finish = std::get_if<Finish>(&request);
    const bool urgent = (finish != nullptr && finish->reply) || std::holds_alternative<Shutdown>(request);
    if (urgent) sending.fetch_add(1, std::memory_order_seq_cst);
    bool sent = false;
    while (!closed.load(std::memory_order_seq_cst)) {
      if (queue.try_push(std::move(request))) {  // a failed push leaves the request untouched
        sent = true;
        break;
      }
      wake.notify_all();
      std::this_thread::yield();
    }
    if (urgent) sending.fetch_sub(1, std::memory_order_seq_cst);
    if (sent && urgent) wake.notify_all();
    return sent;
  }

  // The next request, sleeping between drains while there is none.
  void next_request(TimingRequest& request) {
    while (!queue.try_pop(request)) {
      const EventCount::Ticket ticket = wake.prepare_wait();
      if (queue.try_pop(request)) {
        wake.cancel_wait();
        return;
      }
      wake.wait(ticket, kDrainPeriod);
    }
  }

  void run(TimeBufferManager::Shared& shared) {
    TimingRequest request;
    for (;;) {
      next_request(request);
      if (std::holds_alternative<Shutdown>(request)) break;
      std::optional<std::string> fault;
      try {
        apply(shared, request);
      } catch (const ControllerFault& f) {
        fault = f.message;
      } catch (const std::exception& e) {
        fault = e.what();
      }
      if (fault) {
        ARVEX_LOG_ERROR(kLogTarget, "timing controller stopped", log::field("error", *fault));
        failed = true;
        // Closed before the failing request is dropped, so its sender, once its reply breaks,
        // finds every later send refused.
        close_and_drain();
        return;
      }
    }
    close_and_drain();
  }

  static void apply(TimeBufferManager::Shared& shared, TimingRequest& request) {
    const std::lock_guard lock(shared.mutex);
    TimeBuffer& buffer = shared.buffer;
    if (auto* add = std::get_if<AddTaskTime>(&request)) {
      fail_unless(check_slot(buffer, add->slot));
      buffer.add_task_time(add->slot, std::move(add->name), TaskTime{add->worker, add->duration});
    } else if (auto* times = std::get_if<AddTaskTimes>(&request)) {
      fail_unless(check_slot(buffer, times->slot));
      for (const detail::BatchedTaskTime& time : times->times) {
        buffer.add_task_time(times->slot, times->names.at(time.name), TaskTime{time.worker, time.duration});
      }
    } else if (auto* start = std::get_if<Start>(&request)) {
      fail_unless(check_slot(buffer, start->slot));
      buffer.slot_starts[start->slot] = start->at;
    } else if (auto* finish = std::get_if<Finish>(&request)) {
      auto stats = buffer.finish_slot_processing_with_time(finish->slot, finish->at);
      if (!stats) {
        if (!finish->reply) {
          ARVEX_LOG_WARN("arvex_core::runtime", "Failed to finish slot {} timing: {}", finish->slot, stats.error());
        }
        throw ControllerFault{std::move(stats).error()};
      }
      if (!finish->reply) return;
      try {
        finish->reply->set_value(std::move(stats));
      } catch (const std::future_error&) {
        // The caller is gone; the frame is recorded all the same.
      }
    }
  }

  static void fail_unless(Expected<void, std::string> check) {
    if (!check) throw ControllerFault{std::move(check).error()};
  }

  // Drops every queued request (breaking pending replies) until no sender can add another.
  void close_and_drain() {
    closed.store(true, std::memory_order_seq_cst);
    TimingRequest dropped;
    for (;;) {
      const bool quiet = sending.load(std::memory_order_seq_cst) == 0;
      while (queue.try_pop(dropped)) dropped = TimingRequest{};
      if (quiet) return;
      std::this_thread::yield();
    }
  }

  const bool use_rdtsc;
  BoundedMpmcQueue<TimingRequest> queue{kQueueCapacity};
  EventCount wake;
  std::atomic<bool> closed{false};
  std::atomic<std::uint32_t> sending{0};
  bool failed = false;  // read only after the join
  std::thread thread;
};

TimeBufferManager::TimeBufferManager(std::size_t num_slots, std::size_t system_threads, bool use_rdtsc,
                                     std::size_t warmup_frames)
    : shared_(std::make_shared<Shared>(num_slots, system_threads, use_rdtsc, warmup_frames)),
      controller_(std::make_unique<Controller>(use_rdtsc)) {
  try {
    controller_->thread = std::thread([controller = controller_.get(), shared = shared_] {
      set_thread_name("timing");
      controller->run(*shared);
    });
  } catch (const std::system_error& error) {
    fatal_stop("failed to spawn thread", error.what());
  }
}

TimeBufferManager::~TimeBufferManager() {
  if (!controller_->send(Shutdown{})) ARVEX_LOG_WARN(kLogTarget, "failed to send shutdown request");
  try {
    controller_->thread.join();
  } catch (const std::system_error& error) {
    ARVEX_LOG_WARN(kLogTarget, "controller thread panicked during shutdown", log::field("error", error.what()));
    return;
  }
  if (controller_->failed) ARVEX_LOG_WARN(kLogTarget, "controller thread panicked during shutdown");
}

bool TimeBufferManager::use_rdtsc() const noexcept { return controller_->use_rdtsc; }

bool TimeBufferManager::stopped() const noexcept { return controller_->closed.load(std::memory_order_acquire); }

// Once the controller has ended every frame and task would fail to send; the run goes on
// without timing and says so once.
void TimeBufferManager::warn_send_failed() {
  if (controller_->send_warned.exchange(true, std::memory_order_relaxed)) return;
  ARVEX_LOG_WARN(kLogTarget, "failed to send timing request - controller may have shut down");
}

void TimeBufferManager::start_slot_processing(std::size_t slot) {
  if (!controller_->send(Start{slot, TimingPoint::now(controller_->use_rdtsc)})) {
    warn_send_failed();
  }
}

void TimeBufferManager::add_task_time(std::size_t slot, std::string_view name, std::uint64_t worker,
                                      std::chrono::nanoseconds duration) {
  if (SlotBatch* batch = open_batch; batch != nullptr && batch->manager_ == this && batch->slot_ == slot) {
    batch->add(name, worker, duration);
    return;
  }
  if (!controller_->send(AddTaskTime{slot, std::string(name), worker, duration})) {
    warn_send_failed();
  }
}

bool TimeBufferManager::end_slot_processing(std::size_t slot) {
  const TimingPoint end = TimingPoint::now(controller_->use_rdtsc);
  return controller_->send(Finish{slot, end, std::nullopt});
}

Expected<SlotStats, std::string> TimeBufferManager::finish_slot_processing(std::size_t slot) {
  const TimingPoint end = TimingPoint::now(controller_->use_rdtsc);
  std::promise<FinishResult> reply;
  std::future<FinishResult> answer = reply.get_future();
  if (!controller_->send(Finish{slot, end, std::move(reply)})) {
    return Unexpected{std::string("Failed to send request - controller may have shut down")};
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Unexpected{std::string("Failed to receive response from controller")};
  }
}

TimeBufferManager::SlotBatch::SlotBatch(TimeBufferManager* manager, std::size_t slot)
    : manager_(manager), slot_(slot), outer_(open_batch) {
  if (manager_ == nullptr) return;
  times_.reserve(kBatchTimes);
  open_batch = this;
}

TimeBufferManager::SlotBatch::~SlotBatch() {
  if (manager_ == nullptr) return;
  open_batch = outer_;
  flush();
}

void TimeBufferManager::SlotBatch::add(std::string_view name, std::uint64_t worker, std::chrono::nanoseconds duration) {
  std::size_t index = 0;
  while (index < names_.size() && names_[index] != name) ++index;
  if (index == names_.size()) names_.emplace_back(name);
  times_.push_back(detail::BatchedTaskTime{static_cast<std::uint32_t>(index), worker, duration});
  if (times_.size() >= kBatchTimes) flush();
}

void TimeBufferManager::SlotBatch::flush() {
  if (manager_ == nullptr || times_.empty()) return;
  std::vector<detail::BatchedTaskTime> times;
  times.reserve(kBatchTimes);
  times.swap(times_);
  if (!manager_->controller_->send(AddTaskTimes{slot_, names_, std::move(times)})) manager_->warn_send_failed();
}

}  // namespace arvex
