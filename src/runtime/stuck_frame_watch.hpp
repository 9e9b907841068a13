#pragma once
// StuckFrameWatch: the safety net for frames that can never complete, whatever the graph check
// before the run missed. A frame is stuck when its slot is active, its counts are not at zero,
// and nothing that could change them exists: no task queued or running anywhere (the
// scheduler's spawned and completed totals agree), no completion waiting in the batch queue or
// held by a resolution thread, no resolution working on the slot, and, for a network frame, all
// its packets in. Seen so on two looks in a row with nothing moved between them, the run stops.
// A slow kernel is a running task and a frame short of packets is waiting for them: neither is
// stuck.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/run_failure.hpp"

namespace arvex {

class SharedData;

class StuckFrameWatch {
 public:
  // Between two looks; two looks with nothing moved make a stuck frame.
  static constexpr std::chrono::milliseconds kLookPeriod{100};

  // Called by one resolution thread on each turn of its loop, between its own batches; looks
  // only once per kLookPeriod. The failure to record when a frame is stuck, naming the nodes
  // that still wait and their remaining counts.
  std::optional<RunFailure> look(const SharedData& shared, std::chrono::steady_clock::time_point now);

 private:
  struct Suspect {
    std::size_t slot = 0;
    std::uint64_t generation = 0;
    std::size_t pending = 0;

    friend bool operator==(const Suspect&, const Suspect&) = default;
  };
  struct Snapshot {
    std::uint64_t spawned = 0;
    std::uint64_t completed = 0;
    std::vector<Suspect> suspects;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  std::optional<Snapshot> quiet_snapshot(const SharedData& shared) const;

  std::chrono::steady_clock::time_point next_look_{};
  std::optional<Snapshot> previous_;
};

}  // namespace arvex
