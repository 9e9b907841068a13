#include "ingestion/frame_loss.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "ingestion/end_of_stream.hpp"
#include "ingestion/packet_admission.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_counters.hpp"

namespace arvex {

namespace {

// Gives up the frame in `slot` with packets missing: its missing instances complete with no
// payload and its remaining tasks run no kernel, so the frame drains through the usual slot
// completion (which counts it completed) instead of holding the slot forever. It counts as
// dropped, never as received: it takes the slot's packet_complete exchange first, which the
// packet completing the frame takes too.
void give_up_frame_in_slot(SharedData& shared, std::size_t slot, std::size_t frame, FrameDropReason reason,
                           PacketAdmissionCtx& ctx) {
  SlotData& sd = shared.slots;
  NetworkInfra& net = shared.network;
  const SlotHold hold = SlotHold::slot(sd, slot);
  if (sd.frame_id[slot].load() != static_cast<std::int64_t>(frame) || net.frame_has(frame, kFrameFinished)) return;
  if (sd.packet_complete[slot].exchange(true, std::memory_order_acq_rel)) return;  // received in full after all
  // Counted once; a frame already marked dropped still needs its slot drained.
  if (net.claim_frame_flag(frame, kFrameDropped)) count_frame_dropped(shared, frame, reason);
  sd.abandoned[slot].store(true, std::memory_order_release);

  const GraphNetworkConfig& network = *shared.graph.network_config();
  const std::size_t frame_packets = network.frame_packets;
  if (network.index_function) {
    for (std::size_t index = 0; index < frame_packets; ++index) {
      if (!net.claim_instance(slot, index)) continue;
      record_packet_completion(shared, slot, index, CmTypes::none(), ctx);
      sd.packet_count[slot].fetch_add(1, std::memory_order_acq_rel);
    }
  } else {
    std::size_t first = sd.packet_count[slot].load(std::memory_order_acquire);
    while (first < frame_packets &&
           !sd.packet_count[slot].compare_exchange_weak(first, frame_packets, std::memory_order_acq_rel)) {
    }
    for (std::size_t index = first; index < frame_packets; ++index) {
      record_packet_completion(shared, slot, index, CmTypes::none(), ctx);
    }
  }
}

// The Active frames still missing packets, oldest first.
std::vector<RunningFrame> incomplete_frames(SharedData& shared) {
  SlotData& sd = shared.slots;
  std::vector<RunningFrame> frames;
  {
    const auto running = sd.running_frames.read();
    const auto states = sd.slot_states.read();
    for (const RunningFrame& entry : *running) {
      if ((*states)[entry.slot] == SlotState::Active && !sd.packet_complete[entry.slot].load()) frames.push_back(entry);
    }
  }
  std::sort(frames.begin(), frames.end(),
            [](const RunningFrame& a, const RunningFrame& b) { return a.frame_id < b.frame_id; });
  return frames;
}

// Frames the stream has passed without a trace (no slot, nothing parked, neither finished nor
// dropped), below `below`, are counted dropped. The admission window counts frames, so each
// such hole would otherwise hold it back for the rest of the run. Frames below the settled
// cursor are finished or dropped already and are not visited again.
void drop_frames_never_received(SharedData& shared, std::size_t below) {
  NetworkInfra& net = shared.network;
  // Held for writing: no frame is assigned a slot while the sweep decides it is lost.
  const auto running = shared.slots.running_frames.write();
  const std::lock_guard lock(net.pending_frames.mutex);
  std::size_t frame = net.settled_below.load(std::memory_order_relaxed);
  while (frame < below && net.frame_has(frame, kFrameFinished | kFrameDropped)) ++frame;
  net.settled_below.store(frame, std::memory_order_relaxed);
  for (; frame < below && net.frame_tracked(frame); ++frame) {
    if (net.frame_has(frame, kFrameFinished | kFrameDropped) || net.pending_frames.frames.contains(frame)) continue;
    const bool in_slot = std::any_of(running->begin(), running->end(),
                                     [&](const RunningFrame& entry) { return entry.frame_id == frame; });
    if (!in_slot) mark_frame_dropped(shared, frame, FrameDropReason::NeverReceived);
  }
}

// The lowest parked frame, if any.
std::optional<std::size_t> lowest_parked_frame(NetworkInfra& net) {
  const std::lock_guard lock(net.pending_frames.mutex);
  if (net.pending_frames.frames.empty()) return std::nullopt;
  return net.pending_frames.frames.begin()->first;
}

}  // namespace

void give_up_stalled_frames(SharedData& shared, PacketAdmissionCtx& ctx) {
  NetworkInfra& net = shared.network;
  if (net.pending_overflow.load(std::memory_order_acquire) && net.pending_overflow.exchange(false)) {
    // A whole slot's worth of packets of later frames waits: what the stream skipped below
    // them is lost.
    if (const std::optional<std::size_t> lowest = lowest_parked_frame(net)) drop_frames_never_received(shared, *lowest);
    const std::vector<RunningFrame> stalled = incomplete_frames(shared);
    if (!stalled.empty()) {
      give_up_frame_in_slot(shared, stalled.front().slot, stalled.front().frame_id,
                            FrameDropReason::IncompleteWhilePendingFull, ctx);
    }
  }
  if (!net.beyond_budget_seen.load(std::memory_order_acquire)) return;
  if (!end_of_stream_settled(shared, ctx.thread_id)) return;
  if (!net.lost_frames_swept.exchange(true)) drop_frames_never_received(shared, shared.config.max_frames);
  // Every step from now on: a parked frame re-injected incomplete has lost its packets too.
  for (const RunningFrame& stalled : incomplete_frames(shared)) {
    give_up_frame_in_slot(shared, stalled.slot, stalled.frame_id, FrameDropReason::IncompleteAtEndOfStream, ctx);
  }
}

}  // namespace arvex
