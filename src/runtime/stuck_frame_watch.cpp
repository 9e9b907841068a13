/*
 * Detects a frame that stopped progressing. look runs at most once per kLookPeriod, takes a
 * snapshot only while the engine is quiet, and reports a StuckFrame failure when that snapshot
 * equals the previous one. A quiet snapshot requires equal spawned and completed totals, no busy
 * resolution thread and an empty batch queue. Its suspects are Active slots that have pending
 * tasks and nothing processing. The failure names the oldest suspect frame and lists up to
 * kListedNodes nodes still waiting on the dependency counter.
 */
#include "runtime/stuck_frame_watch.hpp"

#include <fmt/format.h>

#include <string>

#include "runtime/shared_data.hpp"
#include "scheduling/scheduler.hpp"

namespace arvex {

namespace {

// Beyond this many waiting nodes the message ends with "...".
constexpr std::size_t kListedNodes = 8;

bool resolution_busy(const SharedData& shared) {
  for (std::size_t i = 0; i < shared.exec.resolving.size(); ++i) {
    // Any raised resolving flag means a resolution thread is mid-work, so the snapshot is not
    // quiet.
    if (shared.exec.resolving[i].load(std::memory_order_seq_cst)) return true;
  }
  return false;
}

// "node 'e' waits for 7 completions (group 0), node 'f' waits for 2 completions".
std::string waiting_nodes(const SharedData& shared, std::size_t slot, std::uint32_t generation) {
  const DependencyCounter& counter = *shared.exec.counter;
  std::string text;
  std::size_t listed = 0;
  for (std::size_t node = 0; node < shared.cache.node_cache.size(); ++node) {
    const std::size_t groups = counter.group_count(node);
    std::string counts;
    for (std::size_t g = 0; g < groups; ++g) {
      // A missing count is treated as 0, meaning the group waits for nothing.
      const std::uint32_t left = counter.remaining(slot, node, g, generation).value_or(0);
      if (left == 0) continue;
      if (!counts.empty()) counts += ", ";
      // A node with one group reads "7"; with several groups each nonzero one reads "7 in group
      // 0".
      counts += groups == 1 ? fmt::format("{}", left) : fmt::format("{} in group {}", left, g);
    }
    if (counts.empty()) continue;
    // The ninth waiting node is not listed: "; ..." is appended and the scan stops.
    if (listed == kListedNodes) {
      text += "; ...";
      break;
    }
    if (listed > 0) text += "; ";
    text += fmt::format("node '{}' still waits for {} completions", shared.cache.node_cache[node].name, counts);
    ++listed;
  }
  // This fallback covers a frame whose pending counts are nonzero while no dependency group has a
  // count left.
  return text.empty() ? "no node waits for a completion, yet tasks of the frame are left uncounted" : text;
}

}  // namespace

std::optional<StuckFrameWatch::Snapshot> StuckFrameWatch::quiet_snapshot(const SharedData& shared) const {
  const SchedulerImpl& scheduler = *shared.exec.scheduler;
  // Completed first: a task counts as spawned before it is queued and as completed after it
  // ran, so equal totals read in this order mean that at the first read nothing was in flight.
  Snapshot snapshot;
  snapshot.completed = scheduler.total_completed();
  snapshot.spawned = scheduler.total_spawned();
  // Any work in flight, queued or being resolved makes this look non-quiet, and no snapshot is
  // returned.
  if (snapshot.spawned != snapshot.completed || resolution_busy(shared) || shared.exec.batch_queue.was_size() != 0) {
    return std::nullopt;
  }
  const SlotData& slots = shared.slots;
  const bool network = shared.graph.network_config() != nullptr;
  const auto states = slots.slot_states.read();
  for (std::size_t s = 0; s < states->size(); ++s) {
    if ((*states)[s] != SlotState::Active || slots.frame_id[s].load() < 0) continue;
    const std::size_t pending = slots.pending_tasks[s].load() + slots.pending_cond_tasks[s].load();
    // Pending 0 means the frame is done or being completed; a nonzero processing_count means work
    // is still under way, so neither case is a suspect.
    if (pending == 0 || slots.processing_count[s].load() != 0) continue;
    // A network frame still waiting for packets is not a suspect unless all its packets have
    // arrived or it was abandoned.
    if (network && !slots.packet_complete[s].load() && !slots.abandoned[s].load()) continue;
    snapshot.suspects.push_back(Suspect{s, slots.generation[s].load(), pending});
  }
  if (snapshot.suspects.empty()) return std::nullopt;
  return snapshot;
}

std::optional<RunFailure> StuckFrameWatch::look(const SharedData& shared, std::chrono::steady_clock::time_point now) {
  if (now < next_look_) return std::nullopt;
  next_look_ = now + kLookPeriod;
  std::optional<Snapshot> snapshot = quiet_snapshot(shared);
  // Both snapshots must exist and be equal, so any spawn, completion, generation change or pending
  // count change between two looks breaks the match.
  const bool stuck = snapshot && previous_ && *snapshot == *previous_;
  // A non-quiet look stores nullopt, which restarts the streak: a report needs two consecutive
  // quiet, equal snapshots at least kLookPeriod apart.
  previous_ = std::move(snapshot);
  if (!stuck) return std::nullopt;

  // The oldest frame first: later ones may only be waiting behind it.
  const Suspect* oldest = nullptr;
  for (const Suspect& suspect : previous_->suspects) {
    // The lowest frame_id wins, and on a tie the earlier suspect is kept; frame ids are read again
    // here rather than taken from the snapshot.
    if (oldest == nullptr ||
        shared.slots.frame_id[suspect.slot].load() < shared.slots.frame_id[oldest->slot].load()) {
      oldest = &suspect;
    }
  }
  RunFailure failure;
  failure.kind = RunFailure::Kind::StuckFrame;
  failure.frame_id = shared.slots.frame_id[oldest->slot].load();
  failure.message = fmt::format("nothing of it is queued or running, but {} of its tasks never ran: {}", oldest->pending,
                                waiting_nodes(shared, oldest->slot, static_cast<std::uint32_t>(oldest->generation)));
  return failure;
}

}  // namespace arvex
