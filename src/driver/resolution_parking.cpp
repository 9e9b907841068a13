#include "driver/resolution_parking.hpp"

#include <ctime>

#include "runtime/shared_data.hpp"
#include "support/wake_signal.hpp"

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

bool ResolutionParking::idle(SharedData& shared, std::span<const pollfd> sockets) {
  const auto now = std::chrono::steady_clock::now();
  if (!idle_since_) {
    idle_since_ = now;
    return false;
  }
  if (now - *idle_since_ < park_after_) return false;
  // The ticket comes before the re-check: work published after the re-check finds the
  // waiter counted and bumps the ticket, so the wait returns at once.
  WakeSignal& wake = shared.slots.resolution_wake;
  EventCount& events = wake.events();
  const EventCount::Ticket ticket = events.prepare_wait();
  if (resolution_work_visible(shared)) {
    events.cancel_wait();
    return false;
  }
  if (sockets.empty() || wake.descriptor() < 0) {
    events.wait(ticket, longest_sleep_);
    return true;
  }
  // Counted as a waiter, the thread is sent the descriptor by every notify from here on; poll()
  // sees a datagram that arrived before it as well as one that arrives during it.
  poll_set_.clear();
  poll_set_.push_back(pollfd{wake.descriptor(), POLLIN, 0});
  poll_set_.insert(poll_set_.end(), sockets.begin(), sockets.end());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(longest_sleep_).count();
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  (void)::ppoll(poll_set_.data(), poll_set_.size(), &timeout, nullptr);
  wake.consume_descriptor();
  events.cancel_wait();
  return true;
}

}  // namespace arvex
