#pragma once
// Sleeping while idle, for resolution threads (--resolution-park-us). A polling resolution
// thread holds its core even when the workers, the receivers and the sender of a packet stream
// need it more; with parking it sleeps once it has found nothing to do for a while, until the
// work it would poll for is announced (SlotData::resolution_wake) or a millisecond has passed.
// The timeout bounds how late the timed duties (lost frames, the end of the stream, the stuck
// frame watch, a stop) are noticed, so none of them depends on a wake-up.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace arvex {

class SharedData;

// Owned by one resolution thread. Tell it after every pass of the loop whether the pass did
// anything; after enough idle passes it sleeps inside idle().
class ResolutionParking {
 public:
  static constexpr std::chrono::microseconds kLongestSleep{1000};
  // Longer idle times are taken as this one (about eleven days), so that the comparison with
  // the clock's nanoseconds cannot overflow.
  static constexpr std::uint64_t kLongestParkAfterUs = 1'000'000'000'000;

  // 0 never sleeps. `longest_sleep` is kLongestSleep but in tests.
  explicit ResolutionParking(std::uint64_t park_after_us,
                             std::chrono::microseconds longest_sleep = kLongestSleep) noexcept
      : park_after_(static_cast<std::int64_t>(std::min(park_after_us, kLongestParkAfterUs))),
        longest_sleep_(longest_sleep) {}

  bool enabled() const noexcept { return park_after_.count() > 0; }
  void worked() noexcept { idle_since_.reset(); }
  // Sleeps when the thread has been idle for park_after and no work is visible (the batch
  // queue, the packet channel, a raised needs_check). Given `sockets` (those the thread reads
  // itself) and a wake-up with a descriptor, it sleeps in poll() and a readable socket ends
  // the sleep too. Returns whether it slept.
  bool idle(SharedData& shared, std::span<const pollfd> sockets = {});

 private:
  std::chrono::microseconds park_after_;
  std::chrono::microseconds longest_sleep_;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
  std::vector<pollfd> poll_set_;  // the wake-up's descriptor, then the sockets; reused
};

// Whether a resolution thread would find something to do: a completion queued, a packet
// received, or a slot to check.
bool resolution_work_visible(SharedData& shared) noexcept;

}  // namespace arvex
