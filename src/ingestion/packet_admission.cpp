#include "ingestion/packet_admission.hpp"

#include <algorithm>
#include <atomic>
#include <span>
#include <utility>

#include "arvex/fatal.hpp"
#include "engine/arg_resolution.hpp"
#include "engine/kernel_call.hpp"
#include "instrumentation/async_recorder.hpp"
#include "instrumentation/timed_work.hpp"
#include "logging/log.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_counters.hpp"
#include "scheduling/scheduler_config.hpp"
#include "scheduling/worker_identity.hpp"
#include "support/slot_limit.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core::network";
// A packet's record in the scheduler CSV spans this long (its arrival has no duration).
constexpr std::uint64_t kPacketRecordNs = 10'000;

void discard_late(SharedData& shared, std::size_t frame) {
  shared.network.late_packets.fetch_add(1, std::memory_order_relaxed);
  if (shared.network.claim_frame_flag(frame, kLateWarned)) {
    ARVEX_LOG_WARN(kLogTarget, "late packet discarded", log::field("frame", frame),
                   log::field("reason", "frame already completed"));
  }
}

void discard_excess(SharedData& shared, std::size_t frame, std::size_t index, std::string_view reason) {
  shared.network.excess_packets.fetch_add(1, std::memory_order_relaxed);
  if (shared.network.claim_frame_flag(frame, kExcessWarned)) {
    ARVEX_LOG_WARN(kLogTarget, "excess packet discarded", log::field("frame", frame), log::field("index", index),
                   log::field("frame_packets", shared.graph.network_config()->frame_packets),
                   log::field("reason", reason));
  }
}

// Frames past the budget are never admitted: a run takes frames 0 .. max_frames - 1, and a
// later frame in a slot would be counted in the budget's place. A packet right past the budget
// tells that the stream has sent the whole budget; an id beyond the trackable range (a stray or
// corrupt datagram) tells nothing, and touches nothing but its own count. True when discarded.
bool discard_past_budget(SharedData& shared, std::size_t frame) {
  NetworkInfra& net = shared.network;
  if (frame < shared.config.max_frames) return false;
  if (net.frame_tracked(frame)) {
    net.past_budget_packets.fetch_add(1, std::memory_order_relaxed);
    if (!net.beyond_budget_seen.load(std::memory_order_relaxed)) {
      net.beyond_budget_seen.store(true, std::memory_order_release);
    }
    return true;
  }
  net.beyond_range_packets.fetch_add(1, std::memory_order_relaxed);
  // Once per run: a stream of strays must not flood the log; the report gives their count.
  if (!net.beyond_range_warned.load(std::memory_order_relaxed) && !net.beyond_range_warned.exchange(true)) {
    ARVEX_LOG_WARN(kLogTarget, "packet beyond trackable frame range, discarded", log::field("frame", frame));
  }
  return true;
}

// Every frame of the budget is received in full or given up: no packet is needed any more.
// Called after each of the two counts grows; both are sequentially consistent, so the caller
// that settles the last frame sees the other count too.
void finish_receiving_when_settled(SharedData& shared) {
  NetworkInfra& net = shared.network;
  const std::size_t received = net.frames_received.load(std::memory_order_seq_cst);
  const std::size_t dropped = net.dropped_frames.load(std::memory_order_seq_cst);
  if (received + dropped < shared.config.max_frames) return;
  if (net.receive_finished.load(std::memory_order_acquire) || net.receive_finished.exchange(true)) return;
  ARVEX_LOG_INFO(kLogTarget, "all frames received, receivers will shut down",
                 log::field("frames", shared.config.max_frames),
                 log::field("packets_per_frame", shared.graph.network_config()->frame_packets),
                 log::field("dropped", dropped));
}

// The instance index and the slot's packet count after this packet.
struct InstanceClaim {
  std::size_t index = 0;
  std::size_t count = 0;
};

// The index the index function gives the packet, with its arguments as node 0 would see them.
std::optional<std::size_t> call_index_function(SharedData& shared, const GraphNetworkConfig& network,
                                               const CmTypes& value, std::size_t slot) {
  // Most index functions read the packet alone: then no argument list is built per packet.
  std::span<const CmTypes> call_args(&value, 1);
  std::vector<CmTypes> args;
  if (network.index_args && !network.index_args->empty()) {
    args.push_back(value);
    for (const Arg& arg : *network.index_args) {
      if (arg.condition) continue;
      bool stale = false;
      if (std::optional<std::vector<CmTypes>> values = collect_arg_result(arg, 0, 0, 0, slot, 0, shared, stale)) {
        args.insert(args.end(), std::make_move_iterator(values->begin()), std::make_move_iterator(values->end()));
      }
    }
    call_args = args;
  }
  CmTypes result;
  if (!call_kernel_guarded(shared, network.index_function_name, frame_in_slot(shared, slot), 0, *network.index_function,
                           call_args, result)) {
    return std::nullopt;
  }
  const std::optional<std::size_t> index = packet_number(result);
  if (!index) fatal_stop("index_function must return usize");
  return index;
}

// Claims the packet's instance in the slot, or reports why it names none (the packet is then
// discarded and counted).
std::optional<InstanceClaim> claim_instance(SharedData& shared, const GraphNetworkConfig& network, std::size_t frame,
                                            const CmTypes& value, std::size_t slot) {
  SlotData& sd = shared.slots;
  NetworkInfra& net = shared.network;
  const std::size_t frame_packets = network.frame_packets;
  if (network.index_function) {
    const std::optional<std::size_t> index = call_index_function(shared, network, value, slot);
    if (!index) return std::nullopt;  // the index function failed; the run is ending
    if (*index >= frame_packets) {
      discard_excess(shared, frame, *index, "index beyond frame_packets");
      return std::nullopt;
    }
    if (!net.claim_instance(slot, *index)) {
      discard_excess(shared, frame, *index, "instance already received");
      return std::nullopt;
    }
    return InstanceClaim{*index, sd.packet_count[slot].fetch_add(1, std::memory_order_acq_rel) + 1};
  }
  // Arrival order: the count before this packet is its index, and a full count takes no more.
  std::size_t count = sd.packet_count[slot].load(std::memory_order_acquire);
  do {
    if (count >= frame_packets) {
      discard_excess(shared, frame, count, "frame already has all its packets");
      return std::nullopt;
    }
  } while (!sd.packet_count[slot].compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
  return InstanceClaim{count, count + 1};
}

void record_packet(SharedData& shared, std::size_t frame, std::size_t index,
                   std::chrono::steady_clock::time_point received_at, std::size_t receiver_core) {
  const Telemetry& telemetry = shared.telemetry;
  if (!telemetry.recorder) return;
  if (shared.config.record_frame && *shared.config.record_frame != frame) return;
  Record record;
  record.slot = shared.config.slots + shared.config.system_threads;
  record.job_id = shared.telemetry.jobs_recorded.fetch_add(1, std::memory_order_relaxed);
  record.start_ns = received_at > telemetry.start
                        ? static_cast<std::uint64_t>(std::chrono::nanoseconds(received_at - telemetry.start).count())
                        : 0;
  record.end_ns = record.start_ns + kPacketRecordNs;
  record.worker = receiver_core;
  record.task_id = 0;
  record.index = index;
  submit_record(record);
}

}  // namespace

void record_packet_completion(SharedData& shared, std::size_t slot, std::size_t index, CmTypes value,
                              PacketAdmissionCtx& ctx) {
  NodeInfo task;
  task.slot = slot;
  task.index = index;
  task.count = 1;
  task.node_id = 0;
  SlotData& sd = shared.slots;
  const auto active = [&] { return (sd.active_bitmap.load(std::memory_order_acquire) & slot_bit(slot)) != 0; };
  if (!active()) {
    // A Buffering slot resolves its packets when it is handed the turn. The hand-over sets the
    // slot's bit before it empties the buffer under this lock, so a bit still clear here
    // means the buffer will be collected.
    auto buffers = sd.slot_buffers.write();
    if (!active()) {
      (*buffers)[slot].push_back(TaskCompletion{task, std::move(value)});
      return;
    }
  }
  ctx.completions->push_back(TaskCompletion{task, std::move(value)});
}

void count_frame_received(SharedData& shared, std::size_t slot, std::size_t thread_id) {
  SlotData& sd = shared.slots;
  // The frame-loss policy takes the same exchange before it gives a frame up: the frame is
  // either received or dropped, whoever comes first.
  if (sd.packet_complete[slot].exchange(true, std::memory_order_acq_rel)) {
    ARVEX_DEBUG_PRINT("Thread {} -- Slot {} completion already claimed by another thread", thread_id, slot);
    return;
  }
  ARVEX_DEBUG_PRINT("Thread {} -- All {} packets received for slot {} | pending_tasks={}, pending_cond={}", thread_id,
                    shared.graph.network_config()->frame_packets, slot, sd.pending_tasks[slot].load(),
                    sd.pending_cond_tasks[slot].load());
  check_frame_completion(shared);
}

std::optional<std::size_t> packet_number(const CmTypes& value) noexcept {
  const auto non_negative = [](auto v) -> std::optional<std::size_t> {
    if (v < 0) return std::nullopt;
    return static_cast<std::size_t>(v);
  };
  switch (value.tag()) {
    case CmTag::I8: return non_negative(value.get_i8());
    case CmTag::I16: return non_negative(value.get_i16());
    case CmTag::I32: return non_negative(value.get_i32());
    case CmTag::I64: return non_negative(value.get_i64());
    case CmTag::U8: return value.get_u8();
    case CmTag::U16: return value.get_u16();
    case CmTag::U32: return value.get_u32();
    case CmTag::U64: return value.get_u64();
    case CmTag::Usize: return value.get_usize();
    case CmTag::I128:
      if (value.get_i128() < 0) return std::nullopt;
      return static_cast<std::size_t>(static_cast<std::uint64_t>(value.get_i128()));
    case CmTag::U128: return static_cast<std::size_t>(static_cast<std::uint64_t>(value.get_u128()));
    default: return std::nullopt;
  }
}

void admit_packet(SharedData& shared, std::size_t frame, CmTypes value,
                  std::chrono::steady_clock::time_point received_at, std::size_t receiver_core,
                  PacketAdmissionCtx& ctx) {
  NetworkInfra& net = shared.network;
  if (discard_past_budget(shared, frame)) return;
  if (net.frame_has(frame, kFrameDropped)) return;

  TimedWork timing(shared.telemetry.time_buffers.get(), shared.telemetry.trace.get());
  SlotAssignResult assigned = assign_frame_to_available_slot(shared, frame, *ctx.hooks);
  while (assigned.outcome == SlotAssignment::NoSlot) {
    std::optional<CmTypes> unparked = park_pending_packet(shared, frame, std::move(value), received_at, receiver_core);
    if (!unparked) return;
    // Another thread placed the frame in a slot after this one found none.
    value = std::move(*unparked);
    assigned = assign_frame_to_available_slot(shared, frame, *ctx.hooks);
  }
  const std::size_t slot = assigned.slot;
  timing.add(ctx.timing_slot, "Slot Assignment", WORKER_ID);
  switch (assigned.outcome) {
    case SlotAssignment::NoSlot:
      return;  // left the loop above only with a slot
    case SlotAssignment::Finished:
      if (!net.frame_has(frame, kFrameDropped)) discard_late(shared, frame);
      return;
    case SlotAssignment::Activated: {
      *ctx.running_slots_dirty = true;
      const std::size_t slots[] = {slot};
      std::vector<NodeInfo> tasks = initial_nodes(shared.graph, slots);
      if (!tasks.empty()) {
        ARVEX_DEBUG_PRINT("Slot {} newly activated (frame {}), spawning {} initial nodes", slot, frame, tasks.size());
        if (ctx.hooks->dispatch) ctx.hooks->dispatch(tasks);
      }
      break;
    }
    case SlotAssignment::Existing:
      break;
  }

  SlotData& sd = shared.slots;
  const SlotHold hold = SlotHold::slot(sd, slot);
  // The slot may have completed this frame (and taken another) since the assignment: the
  // packet is then surplus. The hold makes the answer final until the packet is recorded.
  if (sd.frame_id[slot].load() != static_cast<std::int64_t>(frame) || net.frame_has(frame, kFrameFinished)) {
    discard_late(shared, frame);
    return;
  }
  shared.telemetry.frame_latency.packet_received(slot, received_at);
  const GraphNetworkConfig& network = *shared.graph.network_config();
  const std::optional<InstanceClaim> claim = claim_instance(shared, network, frame, value, slot);
  if (!claim) return;

  record_packet_completion(shared, slot, claim->index, std::move(value), ctx);
  record_packet(shared, frame, claim->index, received_at, receiver_core);

  if (claim->count == network.frame_packets) count_frame_received(shared, slot, ctx.thread_id);
}

std::optional<CmTypes> park_pending_packet(SharedData& shared, std::size_t frame, CmTypes value,
                                           std::chrono::steady_clock::time_point received_at,
                                           std::size_t receiver_core) {
  NetworkInfra& net = shared.network;
  if (discard_past_budget(shared, frame)) return std::nullopt;
  if (net.frame_has(frame, kFrameDropped)) return std::nullopt;

  const std::size_t capacity = shared.config.park_frames * shared.graph.network_config()->frame_packets;
  // Frames gain slots under running_frames held for writing: reading it (taken before the
  // table's mutex, the order the lost-frame sweep uses) keeps every frame's slot as it is while
  // a victim is chosen. A frame in a slot is never dropped from here: it would later complete
  // and be counted twice.
  const auto running = shared.slots.running_frames.read();
  const auto has_slot = [&running](std::size_t f) {
    return std::any_of(running->begin(), running->end(), [f](const RunningFrame& entry) { return entry.frame_id == f; });
  };
  if (has_slot(frame)) return value;
  std::lock_guard lock(net.pending_frames.mutex);
  auto& frames = net.pending_frames.frames;
  if (net.parked_packets.load(std::memory_order_acquire) >= capacity) {
    net.pending_overflow.store(true, std::memory_order_release);
    std::size_t victim = frame;
    for (auto it = frames.rbegin(); it != frames.rend() && it->first > frame; ++it) {
      if (!has_slot(it->first)) {
        victim = it->first;
        break;
      }
    }
    if (auto it = frames.find(victim); it != frames.end()) {
      net.parked_packets.fetch_sub(it->second.size(), std::memory_order_acq_rel);
      frames.erase(it);
    }
    mark_frame_dropped(shared, victim, FrameDropReason::PendingBufferFull);
    if (victim == frame) return std::nullopt;
  }
  frames[frame].push_back(PendingPacket{receiver_core, std::move(value), received_at});
  net.parked_packets.fetch_add(1, std::memory_order_acq_rel);
  return std::nullopt;
}

std::size_t reinject_parked_packets(SharedData& shared, PacketAdmissionCtx& ctx) {
  NetworkInfra& net = shared.network;
  if (net.parked_packets.load(std::memory_order_acquire) == 0) return 0;
  // With no slot free, a parked frame without a slot would only be parked again; one that was
  // placed in a slot after its first packets were parked is admitted all the same.
  bool free_slot = false;
  {
    const auto states = shared.slots.slot_states.read();
    free_slot = std::any_of(states->begin(), states->end(), [](SlotState s) { return s == SlotState::Inactive; });
  }
  const std::size_t limit = shared.telemetry.frames_completed.load(std::memory_order_acquire) + shared.config.slots;
  std::vector<std::pair<std::size_t, std::vector<PendingPacket>>> due;
  {
    const auto running = shared.slots.running_frames.read();  // before the table's mutex, as everywhere
    std::lock_guard lock(net.pending_frames.mutex);
    auto& frames = net.pending_frames.frames;
    for (auto it = frames.begin(); it != frames.end() && it->first < limit;) {
      const std::size_t frame = it->first;
      const bool has_slot = std::any_of(running->begin(), running->end(),
                                        [frame](const RunningFrame& entry) { return entry.frame_id == frame; });
      if (!free_slot && !has_slot) {
        ++it;
        continue;
      }
      auto node = frames.extract(it++);
      net.parked_packets.fetch_sub(node.mapped().size(), std::memory_order_acq_rel);
      due.emplace_back(node.key(), std::move(node.mapped()));
    }
  }
  std::size_t reinjected = 0;
  for (auto& [frame, packets] : due) {
    ARVEX_DEBUG_PRINT("Thread {} -- Re-injecting {} parked packets for frame {}", ctx.thread_id, packets.size(),
                      frame);
    for (PendingPacket& packet : packets) {
      admit_packet(shared, frame, std::move(packet.value), packet.received_at, packet.receiver_core, ctx);
    }
    reinjected += packets.size();
  }
  return reinjected;
}

void mark_frame_dropped(SharedData& shared, std::size_t frame, FrameDropReason reason) {
  NetworkInfra& net = shared.network;
  if (!net.claim_frame_flag(frame, kFrameDropped)) return;
  shared.telemetry.frames_completed.fetch_add(1, std::memory_order_acq_rel);
  count_frame_dropped(shared, frame, reason);
}

void count_frame_dropped(SharedData& shared, std::size_t frame, FrameDropReason reason) {
  NetworkInfra& net = shared.network;
  const std::size_t total = net.dropped_frames.fetch_add(1, std::memory_order_seq_cst) + 1;
  net.dropped_by_reason[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  ARVEX_LOG_WARN(kLogTarget, "frame dropped", log::field("frame", frame), log::field("total_dropped", total),
                 log::field("reason", reason_text(reason)));
  finish_receiving_when_settled(shared);
}

std::size_t check_frame_completion(SharedData& shared) {
  NetworkInfra& net = shared.network;
  const std::size_t received = net.frames_received.fetch_add(1, std::memory_order_seq_cst) + 1;
  finish_receiving_when_settled(shared);
  return received;
}

}  // namespace arvex

