#pragma once
// A wake-up for threads that may sleep while they have nothing to do. Producers call notify()
// after publishing work. Switched off (the consumers always poll), notify() is one predictable
// branch: no fence and no shared line touched, so a polling run pays nothing for it.

#include "support/event_count.hpp"

namespace arvex {

class WakeSignal {
 public:
  explicit WakeSignal(bool enabled = false) noexcept : enabled_(enabled) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool enabled() const noexcept { return enabled_; }
  void notify() noexcept {
    if (enabled_) events_.notify_all();
  }
  // For the sleeping side: prepare_wait, re-check, then wait or cancel_wait.
  EventCount& events() noexcept { return events_; }

 private:
  bool enabled_;
  EventCount events_;
};

}  // namespace arvex
