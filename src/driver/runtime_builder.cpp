#include "driver/runtime_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "arvex/fatal.hpp"
#include "engine/resolution_strategy.hpp"
#include "engine/task_job.hpp"
#include "instrumentation/time_buffer_manager.hpp"
#include "instrumentation/trace_recorder.hpp"
#include "logging/log.hpp"
#include "network/udp_socket.hpp"
#include "placement/core_allocation.hpp"
#include "runtime/shared_data.hpp"
#include "support/slot_limit.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core::runtime";
// The collector interval of a recorder the builder creates itself.
constexpr std::uint64_t kRecorderIntervalMs = 100;
// 2^30 frames: a gibibyte of per-frame flags, about 30 hours of frames at 10 000 frames a second.
constexpr std::size_t kMaxNetworkFrames = std::size_t{1} << 30;

// A network step cannot run without its extract and ID functions (nor with an index function
// named but not registered), and a frame of no packets on no sockets would never arrive:
// refuse such a source before anything is bound.
std::optional<std::string> check_network_config(const GraphNetworkConfig* network) {
  if (network == nullptr) return std::nullopt;
  if (!network->extract_packet_func) {
    return fmt::format("network function '{}' not found in registry", network->extract_packet_func_name);
  }
  if (!network->id_function) return fmt::format("network function '{}' not found in registry", network->id_function_name);
  if (network->frame_packets == 0) return "network_config frame_packets must be >= 1 (got 0)";
  if (network->num_sockets == 0) return "network_config num_sockets must be >= 1 (got 0)";
  // An empty name asks for arrival order; a name that is not registered is a mistake, which
  // would otherwise place packets silently in arrival order.
  if (!network->index_function && !network->index_function_name.empty()) {
    return fmt::format("network function '{}' not found in registry", network->index_function_name);
  }
  return std::nullopt;
}

std::optional<std::string> check_config(const ArvexRtBuilder& b) {
  const RunConfig& c = b.config;
  if (c.slots == 0) return fmt::format("slots must be >= 1 (got {})", c.slots);
  if (c.slots > kMaxSlots) {
    return fmt::format(
        "Αρβέξ supports at most {} concurrent slots (got {}); this limit is enforced by the u64 completion bitmaps",
        kMaxSlots, c.slots);
  }
  if (c.batch_queue_capacity == 0) {
    return fmt::format("batch_queue_capacity must be > 0 (got {})", c.batch_queue_capacity);
  }
  // A network run keeps a byte of bookkeeping per frame of its budget (received, finished,
  // dropped); refused here rather than failing to allocate it.
  if (b.compiled.graph.network_config() != nullptr && c.max_frames > kMaxNetworkFrames) {
    return fmt::format("a network run tracks every frame of its budget and takes at most {} frames (got max_frames {})",
                       kMaxNetworkFrames, c.max_frames);
  }
  return check_network_config(b.compiled.graph.network_config().get());
}

// The graph compiler never marks a node as an unchecked wrapper, so the selection only reports.
void select_unchecked_wrappers(std::span<const NodeCacheEntry> node_cache) {
  if (std::getenv(kDisableUncheckedWrappersEnv) != nullptr) {
    ARVEX_LOG_INFO(kLogTarget, "unchecked wrappers disabled via ARVEX_DISABLE_UNCHECKED_WRAPPERS");
    return;
  }
  const auto selected = static_cast<std::size_t>(
      std::count_if(node_cache.begin(), node_cache.end(), [](const NodeCacheEntry& e) { return e.unchecked_wrapper; }));
  ARVEX_LOG_INFO(kLogTarget, "unchecked wrapper selection complete", log::field("selected", selected),
                 log::field("total", node_cache.size()));
}

// What every slot starts a frame with: counted tasks (every node but the condition nodes),
// condition tasks, and per node the condition-spawn word of generation 0.
SlotData::Shape slot_shape(std::size_t slots, std::span<const NodeCacheEntry> node_cache) {
  SlotData::Shape shape;
  shape.slots = slots;
  shape.cond_spawn_initial.reserve(node_cache.size());
  for (const NodeCacheEntry& entry : node_cache) {
    if (entry.is_condition) {
      shape.cond_tasks_per_frame += entry.factor;
    } else {
      shape.tasks_per_frame += entry.factor;
    }
    shape.cond_spawn_initial.push_back(entry.is_condition ? entry.factor : 0);
  }
  return shape;
}

// The thread requests become what the scheduler's core allocation granted.
void adopt_thread_layout(RunConfig& c, const ThreadLayout& layout, bool has_network) {
  const std::size_t requested_receivers = c.receiver_threads;
  c.system_threads = layout.system_threads;
  c.core_offset = layout.system_core_start;
  c.receiver_threads = layout.receiver_threads;
  c.receiver_core_start = layout.receiver_core_start;
  c.pinned_receivers = 0;
  c.workers = layout.worker_threads;
  if (has_network) {
    // The socket range must be polled, and every requested receiver runs: those the core
    // allocation left no core for run unpinned rather than on a worker's or resolver's core.
    const std::size_t wanted = std::max({requested_receivers, layout.receiver_threads, std::size_t{1}});
    c.pinned_receivers = layout.receiver_threads;
    if (c.pinned_receivers == 0) c.receiver_core_start = usable_cores().size();
    c.receiver_threads = wanted;
    if (wanted > c.pinned_receivers) {
      ARVEX_LOG_WARN(kLogTarget, "receiver threads beyond the allocated cores run unpinned",
                     log::field("requested_receiver_threads", requested_receivers),
                     log::field("receiver_threads", c.receiver_threads), log::field("pinned", c.pinned_receivers));
    }
  }
  c.single_slot = c.slots == 1;
}

NetworkInfra::Parts network_parts(const ArvexRtBuilder& b, const GraphNetworkConfig* network) {
  const RunConfig& c = b.config;
  NetworkInfra::Parts parts;
  parts.recv_pool_size = c.recv_pool_size;
  if (network == nullptr) return parts;  // an unused channel of capacity 1, nothing per frame or socket
  // Past the budget, frame ids are tracked as far as a stream that goes on could reach while
  // the last frames run or wait: their packets mark the end of the stream. Ids beyond are strays.
  parts.tracked_frames = c.max_frames + std::max(c.slots, c.park_frames);
  parts.packet_channel_capacity = b.packet_channel_capacity.value_or(packet_channel_capacity(network->frame_packets));
  parts.slots = c.slots;
  parts.frame_packets = network->frame_packets;
  parts.track_instances = network->index_function.has_value();
  parts.sockets =
      bind_udp_socket_range(network->address, network->start_port, network->num_sockets, c.socket_recv_buf_bytes);
  return parts;
}

// The result map's node layout: post results share the table (in the post slot, under the
// post node's id), so each id needs room for the larger of its node's and post node's factor.
std::vector<Node> result_map_layout(const std::vector<Node>& nodes, const std::optional<std::vector<Node>>& post) {
  const std::size_t count = std::max(nodes.size(), post ? post->size() : 0);
  std::vector<Node> layout(count);
  for (std::size_t id = 0; id < count; ++id) {
    layout[id].id = static_cast<std::uint16_t>(id);
    const std::size_t own = id < nodes.size() ? nodes[id].factor : 0;
    const std::size_t posted = post && id < post->size() ? (*post)[id].factor : 0;
    layout[id].factor = std::max(own, posted);
  }
  return layout;
}

}  // namespace

SchedulerConfig scheduler_config_for(const RunConfig& config, SchedulerKind kind) {
  SchedulerConfig scheduler;
  scheduler.core_offset = config.core_offset;
  scheduler.workers = config.workers;
  scheduler.system_threads = config.system_threads;
  scheduler.receiver_threads = config.receiver_threads;
  scheduler.system_may_share = config.resolution_park_us > 0;
  scheduler.record = config.record;
  scheduler.kind = kind;
  return scheduler;
}

Expected<ArvexRt, std::string> build(ArvexRtBuilder builder) {
  if (!builder.scheduler) fatal_stop("the runtime builder needs the run's scheduler");
  RunConfig& config = builder.config;
  config.slots = std::min(config.slots, config.max_frames);
  if (config.park_frames == 0) config.park_frames = config.slots;
  if (auto error = check_config(builder)) return Unexpected{std::move(*error)};

  GraphCompiled& compiled = builder.compiled;
  const std::vector<Node>& nodes = compiled.graph.nodes();
  const GraphNetworkConfig* network = compiled.graph.network_config().get();

  select_unchecked_wrappers(compiled.node_cache);
  SlotData::Shape shape = slot_shape(config.slots, compiled.node_cache);
  shape.resolution_may_sleep = config.resolution_park_us > 0;
  shape.resolution_sleeps_on_sockets = config.inline_receive;
  adopt_thread_layout(config, builder.scheduler->thread_layout(), network != nullptr);

  // One time-buffer slot per frame slot and one per resolution thread.
  std::shared_ptr<TimeBufferManager> time_buffers;
  if (config.timing) {
    time_buffers =
        std::make_shared<TimeBufferManager>(config.slots + config.system_threads, config.system_threads, config.use_rdtsc,
                                            config.timing_warmup_frames);
  }

  std::shared_ptr<AsyncRecorder> recorder;
  if (config.record) {
    recorder = builder.recorder ? std::move(builder.recorder)
                                : AsyncRecorder::create(config.slots + config.system_threads + config.receiver_threads,
                                                        kRecorderIntervalMs);
  }
  builder.recorder.reset();

  auto counter = std::make_shared<MultiThreadedCounter>(config.slots, compiled.dep_counts, nodes);
  ARVEX_LOG_DEBUG(kLogTarget, "\nDependencyCounter initialized:\n{}\n", counter->debug_info());

  NetworkInfra::Parts network_infra = network_parts(builder, network);
  std::optional<std::uint64_t> record_frame;
  if (config.record_frame) record_frame = static_cast<std::uint64_t>(*config.record_frame);
  // Slots 0 .. slots - 1 hold frames; slot slots + system_threads is the post nodes'.
  auto result_map = std::make_shared<LockFreeResultMap>(result_map_layout(nodes, compiled.graph.post_nodes()),
                                                        config.slots + config.system_threads + 1);

  SharedData::Parts parts{
      .config = config,
      .compiled = std::move(builder.compiled),
      .network = std::move(network_infra),
      .slots = std::move(shape),
      .telemetry = {.start = builder.epoch,
                    .time_buffers = std::move(time_buffers),
                    .recorder = std::move(recorder),
                    .trace = config.trace ? std::make_shared<TraceRecorder>(builder.epoch, record_frame) : nullptr},
      .exec = {.batch_queue_capacity = config.batch_queue_capacity,
               .scheduler = std::move(builder.scheduler),
               .counter = std::move(counter),
               .result_map = std::move(result_map),
               .strategy = std::make_shared<MultiSlotBatchStrategy>(),
               .resolution_threads = config.system_threads},
  };
  auto shared = std::make_shared<SharedData>(std::move(parts));
  shared->exec.scheduler->set_node_executor(make_node_executor(*shared));
  return ArvexRt(std::move(shared));
}

}  // namespace arvex
