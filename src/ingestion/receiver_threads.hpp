#pragma once
// The UDP receiver threads of a run: how many run, which sockets each polls, where each is
// pinned, and how they are stopped and accounted for. The run loop starts them before the
// resolution threads and stops them after the resolution threads have ended.

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arvex/expected.hpp"
#include "network/receiver_loop.hpp"

namespace arvex {

class SharedData;

// The sockets one receiver thread serves: [first, end); empty when first >= end.
struct SocketRange {
  std::size_t first = 0;
  std::size_t end = 0;

  friend bool operator==(const SocketRange&, const SocketRange&) = default;
};

// One socket per thread when there are at least as many threads as sockets (only num_sockets
// threads then); otherwise ceil(num_sockets / threads) consecutive sockets per thread, the last
// ranges shorter or empty. `threads` must be at least 1.
std::vector<SocketRange> receiver_socket_ranges(std::size_t threads, std::size_t num_sockets);

// What the loop reading `range` of the run's sockets needs: the run's channels and counters, the
// buffer-return receivers of those sockets (taken out of the run's network state: each can be
// taken once) and, when packets are handed to other threads, the resolution threads' wake-up.
ReceiverLoopArgs receiver_loop_args(SharedData& shared, std::size_t thread_id, SocketRange range,
                                    std::size_t core_position);

// Starts the receivers of a run with a network source ("rx-{i}" one-to-one, "rx-multi-{t}"
// round-robin), each on core position receiver_core_start + its id; without a network source,
// or with --inline-receive, starts none. A thread that cannot be started detaches the ones
// already running and returns the system error.
Expected<std::vector<std::thread>, std::string> spawn_receiver_threads(const std::shared_ptr<SharedData>& shared);

// Sets shutdown, joins the receivers in start order and reports the drops: packets per socket
// and in total (at the packet channel, at the socket buffer), the frames given up by reason,
// the packets discarded (wrong size, late, excess, past the budget, beyond the trackable
// range), and whether every frame of the budget ended completed or dropped. Does nothing for
// an empty list, unless the resolution threads read the sockets (--inline-receive): then it
// reports, after they have been joined.
void shutdown_receiver_threads(SharedData& shared, std::vector<std::thread>& threads);

}  // namespace arvex
