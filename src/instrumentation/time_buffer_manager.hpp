#pragma once
// TimeBufferManager: the one way the engine records --timing. A controller thread owns every
// update of the TimeBuffer; the hot paths (resolution threads, workers, packet admission) only
// take a clock reading and send a request through one FIFO ring (a resolution thread gathers
// its own times in a SlotBatch first), and only a waited-for end of a frame waits for an
// answer. The statistics and the report read the buffer after the run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arvex/expected.hpp"
#include "instrumentation/time_buffer.hpp"

namespace arvex {

namespace detail {
// A task time gathered in a SlotBatch: its name as an index into the batch's names.
struct BatchedTaskTime {
  std::uint32_t name = 0;
  std::uint64_t worker = 0;
  std::chrono::nanoseconds duration{0};
};
}  // namespace detail

class TimeBufferManager {
 public:
  // A buffer of `num_slots` slots (the runtime's slots plus one per resolution thread) that
  // keeps `warmup_frames` frames per slot in full, and its controller thread.
  TimeBufferManager(std::size_t num_slots, std::size_t system_threads, bool use_rdtsc, std::size_t warmup_frames = 0);
  // Sends Shutdown and joins the controller.
  ~TimeBufferManager();
  TimeBufferManager(const TimeBufferManager&) = delete;
  TimeBufferManager& operator=(const TimeBufferManager&) = delete;

  bool use_rdtsc() const noexcept;
  // The controller has ended (a broken request); nothing is recorded any more.
  bool stopped() const noexcept;

  // A frame starts in `slot` now.
  void start_slot_processing(std::size_t slot);
  // One task time under `name`; the name is copied into the request (or into the calling
  // thread's open SlotBatch for `slot`).
  void add_task_time(std::size_t slot, std::string_view name, std::uint64_t worker, std::chrono::nanoseconds duration);
  // The frame in `slot` ends now; waits for the controller's answer.
  Expected<SlotStats, std::string> finish_slot_processing(std::size_t slot);
  // The same without waiting: the frame is folded in with the requests sent before it, and a
  // failure is logged by the controller ("Failed to finish slot ... timing: ..."), which then
  // stops. False when the controller has already stopped. For the resolution threads, whose
  // packets and frames must not wait for the timing thread to be scheduled.
  bool end_slot_processing(std::size_t slot);

  // Gathers the calling thread's task times for one slot and sends them kBatchTimes at a time:
  // one request, one pass through the shared queue, instead of one each. Meant for a
  // resolution thread's own slot, which gets a time per packet and per loop turn and is only
  // read once the thread has left and the run finishes the slot: the batch's end sends what is
  // left, before anyone can wait for that finish. While it is open, add_task_time from this
  // thread for that slot lands in it. A null manager makes it do nothing.
  class SlotBatch {
   public:
    static constexpr std::size_t kBatchTimes = 256;

    SlotBatch(TimeBufferManager* manager, std::size_t slot);
    ~SlotBatch();
    SlotBatch(const SlotBatch&) = delete;
    SlotBatch& operator=(const SlotBatch&) = delete;

    // Sends the gathered times now.
    void flush();

   private:
    friend class TimeBufferManager;
    void add(std::string_view name, std::uint64_t worker, std::chrono::nanoseconds duration);

    TimeBufferManager* manager_;
    std::size_t slot_;
    SlotBatch* outer_;                // the batch this one hides on its thread, back on its end
    std::vector<std::string> names_;  // few: the thread's own step names
    std::vector<detail::BatchedTaskTime> times_;
  };

  // Runs `read` on the buffer under its lock (for the statistics and the report, after the run).
  template <class Read>
  auto with_buffer(Read&& read) const {
    const std::lock_guard lock(shared_->mutex);
    return read(static_cast<const TimeBuffer&>(shared_->buffer));
  }

  // The buffer and the mutex the controller holds while it applies a request.
  struct Shared {
    Shared(std::size_t num_slots, std::size_t system_threads, bool use_rdtsc, std::size_t warmup_frames)
        : buffer(num_slots, system_threads, use_rdtsc, warmup_frames) {}
    std::mutex mutex;
    TimeBuffer buffer;
  };

 private:
  void warn_send_failed();

  std::shared_ptr<Shared> shared_;
  struct Controller;
  std::unique_ptr<Controller> controller_;
};

}  // namespace arvex
