/*
 * Places frames into slots and lists the tasks a started slot begins with.
 * assign_frame_to_available_slot holds running_frames and then slot_states for writing while it
 * picks a slot and records the frame in running_frames and frame_id. It lets go of running_frames
 * before starting the frame's timing but keeps slot_states until it returns. initial_nodes and
 * initial_nodes_into both expand every initial node into one task per instance through
 * append_initial_nodes.
 */
#include "runtime/slot_management.hpp"

#include <chrono>
#include <optional>

#include "logging/log.hpp"
#include "runtime/shared_data.hpp"
#include "support/slot_limit.hpp"

namespace arvex {

SlotAssignResult assign_frame_to_available_slot(SharedData& shared, std::size_t frame,
                                                const SlotHooks& hooks) {
  SlotData& sd = shared.slots;
  // Kept in an optional so that reset() can release running_frames early on both assigning paths
  // while the slot_states lock is still held.
  std::optional running(sd.running_frames.write());
  for (const RunningFrame& entry : **running) {
    // A frame already listed, whether Active or Buffering, keeps its slot unchanged, so a later
    // packet of the same frame lands in the slot its first packet got.
    if (entry.frame_id == frame) return {entry.slot, SlotAssignment::Existing};
  }
  // Under the lock: the slot check marks a frame finished, and the lost-frame sweep marks a
  // frame dropped, before they let go of running_frames.
  if (shared.network.frame_has(frame, kFrameFinished | kFrameDropped)) return {0, SlotAssignment::Finished};

  const std::size_t last = sd.last_assigned.load();
  auto states = sd.slot_states.write();
  const std::size_t n = states->size();

  const auto activate = [&](std::size_t s, std::string_view how) {
    (*states)[s] = SlotState::Active;
    sd.active_bitmap.fetch_or(slot_bit(s), std::memory_order_acq_rel);
    sd.raise_needs_check(s);
    (*running)->push_back({frame, s});
    sd.frame_id[s].store(static_cast<std::int64_t>(frame));
    sd.last_assigned.store(s);
    ARVEX_DEBUG_PRINT("Assigned frame {} to slot {} (Inactive) -> Active ({})", frame, s, how);
    running.reset();
    // Still under the slot_states lock: no other assignment or release of this slot can
    // interleave with the generation change.
    sd.generation[s].fetch_add(1, std::memory_order_acq_rel);
    shared.telemetry.frame_latency.frame_began(s, std::chrono::steady_clock::now());
    if (hooks.start_slot_timing) hooks.start_slot_timing(s);
    return SlotAssignResult{s, SlotAssignment::Activated};
  };

  // last_assigned is tried first and turns Active at once; for example, with 4 slots and
  // last_assigned 2 Inactive, the frame takes slot 2.
  if ((*states)[last] == SlotState::Inactive) return activate(last, "last assigned");

  const bool start_at_once = shared.graph.network_config() && !shared.config.slot_priority;
  for (std::size_t k = 1; k < n; ++k) {
    // With n = 4 and last = 2 this visits slots 3, 0, 1; with a single slot the loop is empty and
    // the result is NoSlot.
    const std::size_t s = (last + k) % n;
    if ((*states)[s] != SlotState::Inactive) continue;
    if (start_at_once) return activate(s, "round robin");
    (*states)[s] = SlotState::Buffering;
    (*running)->push_back({frame, s});
    sd.frame_id[s].store(static_cast<std::int64_t>(frame));
    sd.last_assigned.store(s);
    ARVEX_DEBUG_PRINT("Assigned frame {} to slot {} (Inactive) -> Buffering", frame, s);
    running.reset();
    // The frame's time starts now, not when it is handed the turn later: it waits for it.
    shared.telemetry.frame_latency.frame_began(s, std::chrono::steady_clock::now());
    if (hooks.start_slot_timing) hooks.start_slot_timing(s);
    return {s, SlotAssignment::Existing};
  }
  return {last, SlotAssignment::NoSlot};
}

namespace {

void append_initial_nodes(const Graph& graph, std::size_t slot, std::vector<NodeInfo>& out) {
  const std::vector<Node>& nodes = graph.nodes();
  for (const std::uint16_t id : graph.initial_nodes()) {
    // One task per instance: a node with factor 3 yields indices 0, 1 and 2, and a factor of 0
    // yields none.
    for (std::size_t index = 0; index < nodes[id].factor; ++index) {
      NodeInfo task;
      task.slot = slot;
      task.index = index;
      task.node_id = id;
      out.push_back(task);
    }
  }
}

}  // namespace

std::vector<NodeInfo> initial_nodes(const Graph& graph, std::span<const std::size_t> slots) {
  std::vector<NodeInfo> tasks;
  // Tasks come grouped by slot in the given order, and within a slot by the order of
  // graph.initial_nodes().
  for (const std::size_t slot : slots) append_initial_nodes(graph, slot, tasks);
  return tasks;
}

void initial_nodes_into(const Graph& graph, std::size_t slot, std::vector<NodeInfo>& out) {
  // Clearing first keeps a reused buffer from still holding the tasks of the slot it was last
  // filled for.
  out.clear();
  append_initial_nodes(graph, slot, out);
}

}  // namespace arvex
