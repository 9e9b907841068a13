#pragma once
// Reads a range of a run's UDP sockets: every datagram of the expected size goes into a pooled
// buffer and, as a PacketMessage, into the packet channel. A receiver thread runs one in a
// loop; with --inline-receive a resolution thread runs one as part of its network step, so no
// thread stands between the sockets and the admission of their packets.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "network/receiver_loop.hpp"

namespace arvex {

class SocketReader {
 public:
  // Serves [args.first_socket, args.end_socket) with args' counters and channels; does not pin
  // the calling thread.
  explicit SocketReader(ReceiverLoopArgs args);
  // Takes the kernel's drop count once more (drops after the last datagram ride on none) and
  // marks the sockets closed for reading: whoever waits for them to be found empty must not
  // wait for ever.
  ~SocketReader();
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

  struct Pass {
    bool accepted = false;  // a datagram of the expected size was taken
    bool queued = false;    // one of them went into the packet channel
    int error = 0;          // errno of a receive that failed for good: stop reading then
  };
  // One read of every socket, without waiting; each read takes what is queued, up to a batch.
  Pass read_pass();

  // The sockets, for a poll() that waits until one is readable.
  std::span<const pollfd> readable() const noexcept { return readable_; }

  // Last accepted packet's arrival minus the first's; zero with fewer than two.
  std::chrono::steady_clock::duration busy_duration() const noexcept;

  const ReceiverLoopArgs& args() const noexcept { return args_; }

 private:
  struct Socket;
  ReceiverLoopArgs args_;
  std::vector<Socket> sockets_;
  std::vector<pollfd> readable_;
  std::chrono::steady_clock::time_point first_packet_;
  std::chrono::steady_clock::time_point last_packet_;
  bool accepted_any_ = false;
};

}  // namespace arvex
