#include "driver/resolution_parking.hpp"

#include "runtime/shared_data.hpp"

namespace arvex {

bool resolution_work_visible(SharedData& shared) noexcept {
  if (!shared.exec.batch_queue.was_empty()) return true;
  if (shared.graph.network_config() && !shared.network.receive_finished.load(std::memory_order_acquire) &&
      !shared.network.packet_channel.was_empty()) {
    return true;
  }
  const SlotData& slots = shared.slots;
  for (std::size_t s = 0; s < slots.slot_count(); ++s) {
    if (slots.needs_check[s].load(std::memory_order_seq_cst)) return true;
  }
  return shared.shutdown.load(std::memory_order_acquire);
}

bool ResolutionParking::idle(SharedData& shared) {
  const auto now = std::chrono::steady_clock::now();
  if (!idle_since_) {
    idle_since_ = now;
    return false;
  }
  if (now - *idle_since_ < park_after_) return false;
  // The ticket comes before the re-check: work published after the re-check finds the
  // waiter counted and bumps the ticket, so the wait returns at once.
  EventCount& events = shared.slots.resolution_wake.events();
  const EventCount::Ticket ticket = events.prepare_wait();
  if (resolution_work_visible(shared)) {
    events.cancel_wait();
    return false;
  }
  events.wait(ticket, longest_sleep_);
  return true;
}

}  // namespace arvex
