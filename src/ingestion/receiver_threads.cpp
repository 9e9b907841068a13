/*
 * Starts the receiver threads that poll the network sockets and feed received packets into the
 * packet channel, and at the end stops them and reports what was lost. Sockets are split into
 * contiguous ranges, one per receiver thread, and each thread's loop arguments point into the
 * run's shared network state and take over the buffer-return receivers of its sockets. With inline
 * receive no threads start: the resolution threads build the same arguments for their own ranges.
 * Shutdown must follow the spawn; it reads the drop counters only after every receiver has been
 * joined, so the report sees their final values.
 */
#include "ingestion/receiver_threads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "arvex/fatal.hpp"
#include "logging/log.hpp"
#include "instrumentation/trace_recorder.hpp"
#include "network/receiver_loop.hpp"
#include "placement/core_allocation.hpp"
#include "runtime/shared_data.hpp"
#include "support/thread_name.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core::network";

// Falls back to a fixed library path when DYLIB_PATH is unset; here the value only goes into the
// startup log.
std::string dylib_path() {
  const char* path = std::getenv("DYLIB_PATH");
  return path != nullptr ? std::string(path) : std::string("./libfexolib.so");
}

// The loop arguments are built on the calling thread, so a socket whose buffer-return receiver was
// already taken stops the run here rather than inside the new thread.
std::thread spawn_receiver_thread(std::string name, const std::shared_ptr<SharedData>& shared, std::size_t thread_id,
                                  SocketRange range, std::size_t core_position) {
  ReceiverLoopArgs args = receiver_loop_args(*shared, thread_id, range, core_position);
  // The thread holds the run's state for as long as it polls the sockets in it.
  return std::thread([shared, name = std::move(name), args = std::move(args)]() mutable {
    set_thread_name(name);
    // The trace name is built from the thread id, so a multi-socket receiver is also traced as
    // "rx-N".
    TraceRecorder::name_this_thread(fmt::format("rx-{}", args.thread_id));
    try {
      // An exception escaping the loop becomes the run's fatal stop, naming the thread.
      multi_socket_receiver_loop(std::move(args));
    } catch (const std::exception& e) {
      fatal_stop(fmt::format("receiver thread {} failed", name), e.what());
    }
  });
}

// Every frame of the budget ends either completed in its slot with all its packets, or
// dropped for one reason; the report says whether the run's frames add up.
void report_frame_accounting(const SharedData& shared, std::size_t dropped) {
  // Walks frames from 0 and stops at the first one past the trackable range, so frames beyond it
  // are reported as unaccounted.
  const NetworkInfra& net = shared.network;
  const std::size_t budget = shared.config.max_frames;
  std::size_t completed = 0;
  for (std::size_t frame = 0; frame < budget && net.frame_tracked(frame); ++frame) {
    // A frame that finished but was also dropped is counted among the dropped only, never twice.
    if (net.frame_has(frame, kFrameFinished) && !net.frame_has(frame, kFrameDropped)) ++completed;
  }
  if (completed + dropped == budget) {
    ARVEX_LOG_INFO(kLogTarget, "every frame completed or dropped", log::field("frames", budget),
                   log::field("completed", completed), log::field("dropped", dropped));
  } else {
    ARVEX_LOG_WARN(kLogTarget, "frames neither completed nor dropped", log::field("frames", budget),
                   log::field("completed", completed), log::field("dropped", dropped),
                   log::field("unaccounted", budget - std::min(budget, completed + dropped)));
  }
}

}  // namespace

// The arguments hold pointers into `shared`, which must outlive the loop that uses them. Taking a
// socket's buffer-return receiver empties its slot, so building arguments twice for the same
// socket ends the run.
ReceiverLoopArgs receiver_loop_args(SharedData& shared, std::size_t thread_id, SocketRange range,
                                    std::size_t core_position) {
  NetworkInfra& net = shared.network;
  ReceiverLoopArgs args;
  args.packet_length = shared.graph.network_config()->packet_length;
  args.pool_size = shared.config.recv_pool_size;
  args.shutdown = &shared.shutdown;
  args.packets = &net.packet_channel;
  args.sockets = net.sockets;
  args.drop_counters = &net.drop_counters;
  args.kernel_drop_counters = &net.kernel_drop_counters;
  args.wrong_size_counters = &net.wrong_size_counters;
  args.empty_reads = &net.empty_reads;
  // A resolution thread reading its own sockets takes their packets in the same turn.
  if (!shared.config.inline_receive) args.packets_queued = &shared.slots.resolution_wake;
  args.thread_id = thread_id;
  args.first_socket = range.first;
  args.end_socket = range.end;
  args.core_position = core_position;
  if (TraceRecorder* trace = shared.telemetry.trace.get()) {
    // A capture-less lambda converts to a plain function pointer; the recorder travels separately
    // as the context pointer.
    args.on_packet = [](void* recorder, std::size_t bytes) { static_cast<TraceRecorder*>(recorder)->packet(bytes); };
    args.on_packet_context = trace;
  }
  for (std::size_t s = range.first; s < range.end; ++s) {
    std::optional<std::shared_ptr<BufferReturnChannel>> receiver = net.buffer_return_receivers[s].take();
    if (!receiver) fatal_stop("buffer_return_receivers already taken");
    args.return_receivers.push_back(std::move(*receiver));
  }
  return args;
}

// `threads` must be at least one, as both callers ensure, since the chunk size divides by it. With
// threads at or above the socket count, each of the first num_sockets threads gets one socket and
// any further thread gets no range.
std::vector<SocketRange> receiver_socket_ranges(std::size_t threads, std::size_t num_sockets) {
  std::vector<SocketRange> ranges;
  if (threads >= num_sockets) {
    for (std::size_t i = 0; i < num_sockets; ++i) ranges.push_back({i, i + 1});
    return ranges;
  }
  // Ceiling division. Example: 3 threads and 8 sockets give chunk 3 and ranges 0..3, 3..6, 6..8.
  const std::size_t chunk = (num_sockets + threads - 1) / threads;
  for (std::size_t t = 0; t < threads; ++t) {
    const std::size_t first = t * chunk;
    ranges.push_back({first, std::min(first + chunk, num_sockets)});
  }
  return ranges;
}

// Returns an empty list, not an error, when the graph has no network source or the sockets are
// read inline; only a failed thread spawn yields an error.
Expected<std::vector<std::thread>, std::string> spawn_receiver_threads(const std::shared_ptr<SharedData>& shared) {
  std::vector<std::thread> threads;
  const GraphNetworkConfig* network = shared->graph.network_config().get();
  if (network == nullptr) {
    ARVEX_LOG_DEBUG(kLogTarget, "No network_config present - skipping network receiver setup");
    return threads;
  }
  ARVEX_LOG_INFO(kLogTarget, "initializing network receiver infrastructure", log::field("num_sockets", network->num_sockets),
                 log::field("buffer_depth", network->buffer_depth));
  const std::size_t bound = shared->network.sockets.size();
  // The sockets were bound before this call; a count that differs from the graph's configuration
  // stops the run.
  if (bound != network->num_sockets) {
    fatal_stop(fmt::format("Network config expected {} sockets but {} were allocated", network->num_sockets, bound));
  }
  const RunConfig& config = shared->config;
  if (config.inline_receive) {
    ARVEX_LOG_INFO(kLogTarget, "sockets read by the resolution threads (--inline-receive), no receiver threads",
                   log::field("num_sockets", network->num_sockets), log::field("resolution_threads", config.system_threads));
    return threads;
  }
  // The builder guarantees at least one receiver with a network source.
  const std::size_t receivers = std::max<std::size_t>(config.receiver_threads, 1);
  const std::size_t offset = config.receiver_core_start;
  // Past the usable cores a receiver runs unpinned.
  const std::size_t unpinned = usable_cores().size();
  ARVEX_LOG_INFO(kLogTarget, "spawning receiver threads", log::field("receiver_threads", receivers),
                 log::field("receiver_offset", offset), log::field("dylib", dylib_path()));

  const bool one_to_one = receivers >= network->num_sockets;
  if (one_to_one) {
    ARVEX_LOG_DEBUG(kLogTarget, "using 1:1 thread-to-socket mapping");
  } else {
    ARVEX_LOG_WARN(kLogTarget, "receiver_threads < num_sockets, using round-robin polling",
                   log::field("receiver_threads", receivers), log::field("num_sockets", network->num_sockets));
  }
  const std::vector<SocketRange> ranges = receiver_socket_ranges(receivers, network->num_sockets);
  for (std::size_t id = 0; id < ranges.size(); ++id) {
    // The first pinned_receivers threads take consecutive cores from the offset; the rest get a
    // position no lower than the usable core count. Example: offset 2, one pinned, 4 usable cores:
    // thread 0 gets core 2, thread 1 gets max(4, 3) = 4, so it runs unpinned.
    const std::size_t core = id < config.pinned_receivers ? offset + id : std::max(unpinned, offset + id);
    try {
      threads.push_back(spawn_receiver_thread(one_to_one ? fmt::format("rx-{}", id) : fmt::format("rx-multi-{}", id), shared, id,
                                              ranges[id], core));
    } catch (const std::system_error& e) {
      // Destroying a joinable std::thread terminates the process, so threads already started are
      // detached before the error is returned.
      for (std::thread& started : threads) started.detach();
      return Unexpected{fmt::format("failed to spawn receiver thread {}: {}", id, e.what())};
    }
    if (one_to_one) {
      ARVEX_LOG_DEBUG(kLogTarget, "receiver thread spawned", log::field("socket_id", id), log::field("core_id", core));
    } else {
      ARVEX_LOG_DEBUG(kLogTarget, "multi-socket receiver spawned", log::field("thread_id", id),
                      log::field("socket_range_display", fmt::format("{}..{}", ranges[id].first, ranges[id].end)),
                      log::field("core_id", core));
    }
  }
  ARVEX_LOG_INFO(kLogTarget, "network receiver infrastructure ready");
  return threads;
}

// Also runs with no receiver threads when the resolution threads read the sockets, so the loss
// report is still produced.
void shutdown_receiver_threads(SharedData& shared, std::vector<std::thread>& threads) {
  // Sockets read by the resolution threads have been read for the last time when they ended.
  const bool read_inline = shared.config.inline_receive && shared.graph.network_config();
  if (threads.empty() && !read_inline) return;
  if (!threads.empty()) {
    ARVEX_LOG_INFO(kLogTarget, "shutting down receiver threads", log::field("count", threads.size()));
    // The flag is set before any join so that every receiver loop can see it and return; joining
    // first would wait forever.
    shared.shutdown.store(true, std::memory_order_release);
    for (std::size_t idx = 0; idx < threads.size(); ++idx) {
      if (threads[idx].joinable()) threads[idx].join();
      ARVEX_LOG_DEBUG(kLogTarget, "receiver thread shut down", log::field("idx", idx));
    }
    threads.clear();
  }

  NetworkInfra& net = shared.network;
  // A packet is dropped where it meets a full queue: the socket's buffer in the kernel, or the
  // packet channel to the resolution threads.
  std::size_t channel_total = 0;
  std::size_t kernel_total = 0;
  std::size_t wrong_size = 0;
  // Each socket gets its own warning only when it lost packets; wrong-size packets are summed
  // separately and are not counted as drops.
  for (std::size_t s = 0; s < net.drop_counters.size(); ++s) {
    const std::size_t channel = net.drop_counters[s].load(std::memory_order_acquire);
    const std::size_t kernel = net.kernel_drop_counters[s].load(std::memory_order_acquire);
    wrong_size += net.wrong_size_counters[s].load(std::memory_order_acquire);
    channel_total += channel;
    kernel_total += kernel;
    if (channel + kernel == 0) continue;
    ARVEX_LOG_WARN(kLogTarget, "packets dropped", log::field("socket_id", s), log::field("drops", channel + kernel),
                   log::field("channel_full", channel), log::field("socket_buffer_full", kernel));
  }
  if (channel_total + kernel_total == 0) {
    ARVEX_LOG_INFO(kLogTarget, "no packets dropped");
  } else {
    ARVEX_LOG_WARN(kLogTarget, "total packets dropped across all sockets",
                   log::field("total_drops", channel_total + kernel_total), log::field("channel_full", channel_total),
                   log::field("socket_buffer_full", kernel_total));
  }
  if (wrong_size != 0) {
    ARVEX_LOG_WARN(kLogTarget, "packets of unexpected size discarded", log::field("packets", wrong_size));
  }
  const auto by_reason = [&](FrameDropReason reason) {
    return net.dropped_by_reason[static_cast<std::size_t>(reason)].load(std::memory_order_acquire);
  };
  // The per-reason counts come from the admission and frame-loss code and together make up this
  // total.
  const std::size_t dropped = net.dropped_frames.load(std::memory_order_acquire);
  if (dropped != 0) {
    ARVEX_LOG_WARN(kLogTarget, "frames dropped (no available slots)", log::field("dropped_frames", dropped),
                   log::field("never_received", by_reason(FrameDropReason::NeverReceived)),
                   log::field("pending_buffer_full", by_reason(FrameDropReason::PendingBufferFull)),
                   log::field("incomplete_while_pending_full", by_reason(FrameDropReason::IncompleteWhilePendingFull)),
                   log::field("incomplete_at_end_of_stream", by_reason(FrameDropReason::IncompleteAtEndOfStream)));
  }
  // Discarded packets are counts only: each kind is reported once here whatever its number.
  if (const std::size_t late = net.late_packets.load(std::memory_order_acquire); late != 0) {
    ARVEX_LOG_WARN(kLogTarget, "late packets discarded", log::field("late_packets", late));
  }
  if (const std::size_t excess = net.excess_packets.load(std::memory_order_acquire); excess != 0) {
    ARVEX_LOG_WARN(kLogTarget, "excess packets discarded", log::field("excess_packets", excess));
  }
  if (const std::size_t past = net.past_budget_packets.load(std::memory_order_acquire); past != 0) {
    ARVEX_LOG_INFO(kLogTarget, "packets past the frame budget discarded", log::field("past_budget_packets", past));
  }
  if (const std::size_t beyond = net.beyond_range_packets.load(std::memory_order_acquire); beyond != 0) {
    ARVEX_LOG_WARN(kLogTarget, "packets beyond trackable frame range discarded",
                   log::field("beyond_range_packets", beyond));
  }
  // Runs last, once every receiver has been joined and the drop totals are final.
  report_frame_accounting(shared, dropped);
}

}  // namespace arvex
