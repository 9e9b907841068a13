#pragma once
// The --trace recorder: a timeline of the run in the Chrome trace-event format, which
// ui.perfetto.dev and chrome://tracing open. Every thread appends to a buffer of its own (found
// through a thread-local pointer, registered once under a mutex), so recording takes no lock
// and touches no line another thread writes; the buffers are written out after the run.
//
// What is recorded: one complete event per kernel call on its worker's track (named after the
// node, with frame, slot and instance), the resolution threads' own work on theirs, each
// frame's life from slot assignment to completion as an async span on the "frames" track,
// counters of frames in flight and of the batch queue's length, and the receivers' packets.
// Each thread keeps at most `events_per_thread` events; past that it drops events and the run
// warns once. With a record frame only that frame's events are kept, and the resolution
// threads' and receivers' work only while that frame is in flight.

#include <atomic>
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

namespace arvex {

class TraceRecorder {
 public:
  static constexpr std::size_t kDefaultEventsPerThread = 1 << 20;
  static constexpr std::int64_t kNoFrame = -1;

  // Timestamps count from `epoch` (the run's start).
  TraceRecorder(std::chrono::steady_clock::time_point epoch, std::optional<std::uint64_t> record_frame,
                std::size_t events_per_thread = kDefaultEventsPerThread);
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // The track name of the calling thread ("resolution-0", "rx-1", ...); workers are named
  // "worker-<id>" without asking. Applies to every recorder the thread records into later.
  static void name_this_thread(std::string name);

  std::uint64_t now_ns() const noexcept;

  // Work from `start_ns` to `end_ns` under `name`, which must outlive the recorder (a node
  // name of the run or a literal). A kernel call passes its frame, slot and instance.
  void complete(std::string_view name, std::uint64_t start_ns, std::uint64_t end_ns, std::int64_t frame = kNoFrame,
                std::size_t slot = 0, std::size_t instance = 0) noexcept;
  // A frame takes a slot, and completes; the counters follow.
  void frame_begin(std::int64_t frame, std::size_t slot, std::size_t batch_queue_length) noexcept;
  void frame_end(std::int64_t frame, std::size_t slot, std::size_t batch_queue_length) noexcept;
  // One datagram taken by a receiver.
  void packet(std::size_t bytes) noexcept;

  // The whole trace as JSON text (object form, "traceEvents", microsecond timestamps), each
  // track's events in time order. Call after every recording thread has stopped.
  std::string to_json() const;
  // to_json() written to `path`; "Unable to write file: ..." on failure.
  Expected<void, std::string> write(const std::string& path) const;
  // Events dropped because a thread's buffer was full.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  enum class Kind : std::uint8_t { Complete, FrameBegin, FrameEnd, InFlight, QueueLength, Packet };
  struct Event {
    std::uint64_t start_ns;
    std::uint64_t end_ns;
    std::string_view name;
    std::int64_t frame;
    std::uint32_t slot;
    std::uint32_t instance;
    std::int64_t value;
    Kind kind;
  };
  struct ThreadBuffer {
    std::string track;
    std::vector<Event> events;
  };

 private:
  ThreadBuffer* buffer() noexcept;
  bool keeps(std::int64_t frame) const noexcept;
  void push(const Event& event) noexcept;

  const std::uint64_t id_;  // tells a thread's cached buffer of an older recorder from this one's
  const std::chrono::steady_clock::time_point epoch_;
  const std::optional<std::uint64_t> record_frame_;
  const std::size_t events_per_thread_;
  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<bool> record_window_{false};  // the record frame is in flight
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> full_warned_{false};
  mutable std::mutex mutex_;  // guards buffers_ (registration and writing only)
  std::vector<std::unique_ptr<ThreadBuffer>> buffers_;
};

}  // namespace arvex
