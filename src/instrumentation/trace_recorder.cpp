/*
 * Records a per-thread timeline and turns it into Chrome trace-event JSON. Each thread finds its
 * own ThreadBuffer through a thread-local cache keyed by recorder id, and registers it once under
 * the mutex. complete, frame_begin, frame_end and packet first filter through keeps(), then append
 * through push(), which caps each buffer and counts what it drops. frame_begin and frame_end also
 * maintain the in-flight counter and open or close the record window around the record frame.
 * to_json walks the buffers under the mutex, sorts each track by start time, and emits metadata,
 * complete, async, counter and instant events.
 */
#include "instrumentation/trace_recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "scheduling/worker_identity.hpp"
#include "support/write_file.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core::trace";

// Ids start at 1, so a thread whose cache was never filled (recorder 0) never matches a live
// recorder.
std::atomic<std::uint64_t> next_recorder_id{1};

struct ThreadTrace {
  std::uint64_t recorder = 0;  // the id of the recorder `buffer` belongs to
  TraceRecorder::ThreadBuffer* buffer = nullptr;
  std::string name;  // set by name_this_thread
};
// One entry per thread, shared by every recorder. A thread that records into a newer recorder
// registers again because the id differs, while its name carries over.
thread_local ThreadTrace THIS_THREAD;

// A JSON string literal of `text`. Names come from graph files and need not be UTF-8: a bad
// byte becomes U+FFFD rather than making the file unreadable.
std::string json_string(std::string_view text) {
  // With no indent and ensure_ascii off, non-ASCII text stays as it is. The replace handler puts
  // U+FFFD in place of invalid UTF-8 instead of throwing.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Microseconds with nanosecond digits, as the format wants them.
std::string micros(std::uint64_t ns) { return fmt::format("{}.{:03}", ns / 1000, ns % 1000); }

// A scheduler worker's track is named after its index in its pool; other threads name theirs.
std::string default_track_name(std::size_t registered) {
  // `registered` is the count of all buffers registered before this one, named or not; a fourth
  // unnamed-by-default thread registering third becomes "thread-2".
  if (WORKER_INDEX != kWorkerUnset) return fmt::format("worker-{}", WORKER_INDEX);
  return fmt::format("thread-{}", registered);
}

}  // namespace

// A relaxed increment is enough because the id only has to be unique.
TraceRecorder::TraceRecorder(std::chrono::steady_clock::time_point epoch, std::optional<std::uint64_t> record_frame,
                             std::size_t events_per_thread)
    : id_(next_recorder_id.fetch_add(1, std::memory_order_relaxed)),
      epoch_(epoch),
      record_frame_(record_frame),
      events_per_thread_(events_per_thread) {}

TraceRecorder::~TraceRecorder() = default;

void TraceRecorder::name_this_thread(std::string name) { THIS_THREAD.name = std::move(name); }

std::uint64_t TraceRecorder::now_ns() const noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - epoch_;
  // A reading before the epoch clamps to 0 instead of wrapping to a huge unsigned value.
  return elapsed.count() > 0 ? static_cast<std::uint64_t>(std::chrono::nanoseconds(elapsed).count()) : 0;
}

TraceRecorder::ThreadBuffer* TraceRecorder::buffer() noexcept {
  // Fast path without the lock: the cached buffer belongs to this recorder.
  if (THIS_THREAD.recorder == id_) return THIS_THREAD.buffer;
  try {
    // The lock only covers buffers_; after this, the buffer is written by its own thread alone.
    const std::lock_guard lock(mutex_);
    auto owned = std::make_unique<ThreadBuffer>();
    owned->track = THIS_THREAD.name.empty() ? default_track_name(buffers_.size()) : THIS_THREAD.name;
    // The reservation is capped at 4096, so a large limit does not allocate its whole size up
    // front.
    owned->events.reserve(std::min<std::size_t>(events_per_thread_, 4096));
    buffers_.push_back(std::move(owned));
    THIS_THREAD.recorder = id_;
    THIS_THREAD.buffer = buffers_.back().get();
    return THIS_THREAD.buffer;
  } catch (...) {
    return nullptr;  // out of memory: this thread records nothing
  }
}

// Example with record frame 7: events of frame 7 are kept and frame 8's are not. Frameless events
// (kNoFrame) are kept only between frame_begin(7) and frame_end(7).
bool TraceRecorder::keeps(std::int64_t frame) const noexcept {
  if (!record_frame_) return true;
  if (frame == kNoFrame) return record_window_.load(std::memory_order_relaxed);
  return static_cast<std::uint64_t>(frame) == *record_frame_;
}

void TraceRecorder::push(const Event& event) noexcept {
  ThreadBuffer* mine = buffer();
  if (mine == nullptr) return;
  if (mine->events.size() >= events_per_thread_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    // The relaxed load skips a write to the shared flag on every dropped event. The exchange lets
    // exactly one thread win and warn.
    if (!full_warned_.load(std::memory_order_relaxed) && !full_warned_.exchange(true)) {
      ARVEX_LOG_WARN(kLogTarget, "trace buffer full, later events are dropped", log::field("track", mine->track),
                     log::field("events_per_thread", events_per_thread_));
    }
    return;
  }
  try {
    mine->events.push_back(event);
  } catch (...) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void TraceRecorder::complete(std::string_view name, std::uint64_t start_ns, std::uint64_t end_ns, std::int64_t frame,
                             std::size_t slot, std::size_t instance) noexcept {
  if (!keeps(frame)) return;
  // The end is raised to at least the start, so the later end_ns - start_ns never underflows.
  push(Event{start_ns, std::max(start_ns, end_ns), name, frame, static_cast<std::uint32_t>(slot),
             static_cast<std::uint32_t>(instance), 0, Kind::Complete});
}

void TraceRecorder::frame_begin(std::int64_t frame, std::size_t slot, std::size_t batch_queue_length) noexcept {
  // The frame >= 0 test stops kNoFrame, which casts to the largest uint64, from matching.
  if (record_frame_ && frame >= 0 && static_cast<std::uint64_t>(frame) == *record_frame_) {
    record_window_.store(true, std::memory_order_relaxed);
  }
  // The counter moves for every frame, kept or not, so its value stays true whenever events are
  // recorded.
  const std::int64_t in_flight = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!keeps(frame)) return;
  const std::uint64_t now = now_ns();
  push(Event{now, now, "frame", frame, static_cast<std::uint32_t>(slot), 0, 0, Kind::FrameBegin});
  push(Event{now, now, "frames in flight", kNoFrame, 0, 0, in_flight, Kind::InFlight});
  push(Event{now, now, "batch queue", kNoFrame, 0, 0, static_cast<std::int64_t>(batch_queue_length), Kind::QueueLength});
}

void TraceRecorder::frame_end(std::int64_t frame, std::size_t slot, std::size_t batch_queue_length) noexcept {
  // The window closes only after the end events, so the record frame's last counters are still
  // kept.
  const std::int64_t in_flight = in_flight_.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (keeps(frame)) {
    const std::uint64_t now = now_ns();
    push(Event{now, now, "frame", frame, static_cast<std::uint32_t>(slot), 0, 0, Kind::FrameEnd});
    push(Event{now, now, "frames in flight", kNoFrame, 0, 0, in_flight, Kind::InFlight});
    push(Event{now, now, "batch queue", kNoFrame, 0, 0, static_cast<std::int64_t>(batch_queue_length), Kind::QueueLength});
  }
  if (record_frame_ && frame >= 0 && static_cast<std::uint64_t>(frame) == *record_frame_) {
    record_window_.store(false, std::memory_order_relaxed);
  }
}

void TraceRecorder::packet(std::size_t bytes) noexcept {
  if (!keeps(kNoFrame)) return;
  const std::uint64_t now = now_ns();
  push(Event{now, now, "packet", kNoFrame, 0, 0, static_cast<std::int64_t>(bytes), Kind::Packet});
}

std::string TraceRecorder::to_json() const {
  const std::lock_guard lock(mutex_);
  std::string out = "{\"displayTimeUnit\":\"ns\",\"otherData\":{";
  // The doubled braces close "otherData" right after the drop count.
  fmt::format_to(std::back_inserter(out), "\"dropped_events\":{}}},\"traceEvents\":[\n", dropped());
  bool first = true;
  const auto line = [&](const std::string& event) {
    if (!first) out += ",\n";
    first = false;
    out += event;
  };
  // tid 0 carries the process name; thread tracks are numbered from 1 in registration order.
  line(R"({"ph":"M","pid":1,"tid":0,"name":"process_name","args":{"name":"arvex-core"}})");
  for (std::size_t t = 0; t < buffers_.size(); ++t) {
    const ThreadBuffer& buffer = *buffers_[t];
    const std::size_t tid = t + 1;
    line(fmt::format(R"({{"ph":"M","pid":1,"tid":{},"name":"thread_name","args":{{"name":{}}}}})", tid,
                     json_string(buffer.track)));
    // Events are appended when they end; a track reads in start order.
    std::vector<const Event*> ordered;
    ordered.reserve(buffer.events.size());
    for (const Event& e : buffer.events) ordered.push_back(&e);
    // A stable sort keeps append order among equal starts, such as a frame's begin and its two
    // counters, which share one `now`.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Event* a, const Event* b) { return a->start_ns < b->start_ns; });
    for (const Event* e : ordered) {
      switch (e->kind) {
        case Kind::Complete:
          // Frameless work has no frame, slot or instance, so it is written without args.
          if (e->frame == kNoFrame) {
            line(fmt::format(R"({{"ph":"X","pid":1,"tid":{},"ts":{},"dur":{},"name":{}}})", tid, micros(e->start_ns),
                             micros(e->end_ns - e->start_ns), json_string(e->name)));
          } else {
            line(fmt::format(
                R"({{"ph":"X","pid":1,"tid":{},"ts":{},"dur":{},"name":{},"args":{{"frame":{},"slot":{},"instance":{}}}}})",
                tid, micros(e->start_ns), micros(e->end_ns - e->start_ns), json_string(e->name), e->frame, e->slot,
                e->instance));
          }
          break;
        case Kind::FrameBegin:
        case Kind::FrameEnd:
          // Async events of one name share the "frames" track (overlapping frames side by side);
          // the id pairs a frame's begin and end.
          line(fmt::format(
              R"({{"ph":"{}","pid":1,"tid":{},"ts":{},"cat":"frames","id":{},"name":"frames","args":{{"frame":{},"slot":{}}}}})",
              e->kind == Kind::FrameBegin ? "b" : "e", tid, micros(e->start_ns), e->frame, e->frame, e->slot));
          break;
        case Kind::InFlight:
        case Kind::QueueLength:
          line(fmt::format(R"({{"ph":"C","pid":1,"tid":{},"ts":{},"name":{},"args":{{"value":{}}}}})", tid,
                           micros(e->start_ns), json_string(e->name), e->value));
          break;
        // This is a thread-scoped instant event whose value is the datagram's size in bytes.
        case Kind::Packet:
          line(fmt::format(R"({{"ph":"i","s":"t","pid":1,"tid":{},"ts":{},"name":"packet","args":{{"bytes":{}}}}})", tid,
                           micros(e->start_ns), e->value));
          break;
      }
    }
  }
  out += "\n]}\n";
  return out;
}

Expected<void, std::string> TraceRecorder::write(const std::string& path) const { return write_text_file(path, to_json()); }

}  // namespace arvex
