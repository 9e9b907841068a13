#pragma once
// A wake-up for threads that may sleep while they have nothing to do. Producers call notify()
// after publishing work. Switched off (the consumers always poll), notify() is one predictable
// branch: no fence and no shared line touched, so a polling run pays nothing for it.
//
// A signal made with a descriptor also makes that descriptor (an eventfd) readable whenever it
// wakes waiters, so that a thread can sleep in poll() on it together with sockets.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "support/event_count.hpp"
#include "support/unique_fd.hpp"

namespace arvex {

class WakeSignal {
 public:
  explicit WakeSignal(bool enabled = false, bool with_descriptor = false) noexcept
      : enabled_(enabled),
        descriptor_(enabled && with_descriptor ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool enabled() const noexcept { return enabled_; }
  void notify() noexcept {
    if (!enabled_) return;
    if (events_.notify_all() && descriptor_) {
      const std::uint64_t one = 1;
      // A full counter (never reached) or a failed write still leaves the descriptor readable.
      (void)!::write(descriptor_.get(), &one, sizeof(one));
    }
  }
  // For the sleeping side: prepare_wait, re-check, then wait or cancel_wait.
  EventCount& events() noexcept { return events_; }

  // The eventfd, or -1 without one (also when it could not be made: sleepers then fall back
  // to the futex). After a wake-up the sleeper clears it with consume_descriptor().
  int descriptor() const noexcept { return descriptor_.get(); }
  void consume_descriptor() noexcept {
    std::uint64_t count = 0;
    if (descriptor_) (void)!::read(descriptor_.get(), &count, sizeof(count));
  }

 private:
  bool enabled_;
  EventCount events_;
  UniqueFd descriptor_;
};

}  // namespace arvex
