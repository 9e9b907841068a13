/*
 * Builds a JSON snapshot of the run's configuration, graph sizes, network counters, progress
 * counters, scheduler totals and per-slot state. Atomics are read one at a time, and the only
 * locks taken are the pending_frames mutex, slot_states and running_frames, each released before
 * the next is taken. dump serialises the snapshot with two-space indentation and sends any
 * exception thrown while building or serialising it to fatal_stop.
 */
#include "runtime/state_dumper.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string_view>

#include "arvex/fatal.hpp"
#include "runtime/shared_data.hpp"

namespace arvex {

namespace {

// The switch covers all three states; any other value also prints as "inactive".
std::string_view state_text(SlotState state) noexcept {
  switch (state) {
    case SlotState::Active: return "active";
    case SlotState::Buffering: return "buffering";
    case SlotState::Inactive: return "inactive";
  }
  return "inactive";
}

nlohmann::json network_value(const SharedData& shared) {
  const NetworkInfra& net = shared.network;
  nlohmann::json parked = nlohmann::json::array();
  {
    // lock_guard needs a mutable mutex, which the const NetworkInfra cannot provide, hence the
    // cast; the lock is held only while the parked frame numbers are copied, and their packets are
    // not read.
    std::lock_guard lock(const_cast<NetworkInfra&>(net).pending_frames.mutex);
    for (const auto& [frame, packets] : net.pending_frames.frames) parked.push_back(frame);
  }
  return {
      {"dropped_frames", net.dropped_frames.load()},
      {"frames_received", net.frames_received.load()},
      {"parked_frames", std::move(parked)},
      {"parked_packets", net.parked_packets.load()},
      {"receive_finished", net.receive_finished.load()},
  };
}

nlohmann::json slot_data_value(const SharedData& shared) {
  const SlotData& sd = shared.slots;
  // One lock at a time, each in read mode.
  std::vector<SlotState> states;
  {
    const auto locked = sd.slot_states.read();
    // The state vector is copied so that its lock is released before running_frames is locked and
    // the per-slot atomics are read; as a result, a slot's state and counters may come from
    // different moments.
    states = *locked;
  }
  nlohmann::json running = nlohmann::json::array();
  {
    const auto locked = sd.running_frames.read();
    // Each entry becomes a two-element array [frame_id, slot], not an object.
    for (const RunningFrame& entry : *locked) running.push_back({entry.frame_id, entry.slot});
  }
  nlohmann::json slots = nlohmann::json::array();
  // The loop runs over slot_count(), while the state comes from the copied vector; an index past
  // its end prints "inactive".
  for (std::size_t s = 0; s < sd.slot_count(); ++s) {
    const std::int64_t frame = sd.frame_id[s].load();
    slots.push_back({
        {"frame_id", frame < 0 ? nlohmann::json(nullptr) : nlohmann::json(frame)},
        {"generation", sd.generation[s].load()},
        {"needs_check", sd.needs_check[s].load()},
        {"packet_complete", sd.packet_complete[s].load()},
        {"packet_count", sd.packet_count[s].load()},
        {"pending_cond_tasks", sd.pending_cond_tasks[s].load()},
        {"pending_tasks", sd.pending_tasks[s].load()},
        {"processing_count", sd.processing_count[s].load()},
        {"slot", s},
        {"state", s < states.size() ? state_text(states[s]) : "inactive"},
    });
  }
  return {
      {"active_bitmap", fmt::format("{:#x}", sd.active_bitmap.load())},
      {"last_assigned", sd.last_assigned.load()},
      {"running_frames", std::move(running)},
      {"slots", std::move(slots)},
  };
}

}  // namespace

nlohmann::json StateDumper::dump_value(const SharedData& shared) {
  const RunConfig& config = shared.config;
  const SchedulerImpl& scheduler = *shared.exec.scheduler;
  return {
      {"config",
       {{"max_frames", config.max_frames},
        {"slots", config.slots},
        {"system_threads", config.system_threads},
        {"workers", config.workers}}},
      {"graph",
       {{"nodes", shared.graph.nodes().size()},
        {"total_cond_tasks_per_frame", shared.cache.total_cond_tasks_per_frame},
        {"total_tasks_per_frame", shared.cache.total_tasks_per_frame}}},
      {"network", network_value(shared)},
      {"progress",
       {{"frames_completed", shared.telemetry.frames_completed.load()},
        {"jobs_recorded", shared.telemetry.jobs_recorded.load()},
        {"shutdown", shared.shutdown.load()}}},
      {"scheduler",
       {{"batch_queue_len", shared.exec.batch_queue.was_size()},
        {"total_completed", scheduler.total_completed()},
        {"total_spawned", scheduler.total_spawned()}}},
      {"slot_data", slot_data_value(shared)},
  };
}

std::string StateDumper::dump(const SharedData& shared) {
  try {
    // This serialises with two-space indentation; an error from serialisation or from building the
    // value is caught below.
    return dump_value(shared).dump(2);
  } catch (const std::exception& e) {
    // Any exception is passed to fatal_stop with "state JSON" as its context.
    fatal_stop("state JSON", e.what());
  }
}

}  // namespace arvex
