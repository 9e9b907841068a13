#include "network/receiver_loop.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "network/socket_reader.hpp"
#include "placement/core_allocation.hpp"
#include "placement/cpu_pinning.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core::network";
// Empty passes over the sockets before the thread waits for one to become readable, and the
// longest such wait (shutdown is noticed within it).
constexpr std::size_t kSpinPassesBeforeWait = 16;
constexpr int kIdleWaitMs = 1;

// A pinned thread is the fast path; a position past the usable cores (more receivers than
// cores) runs unpinned, silently.
void pin_to_position(std::size_t position) {
  std::vector<std::size_t> cores;
  try {
    cores = usable_cores();
  } catch (...) {
    return;
  }
  if (position < cores.size()) (void)pin_current_thread(cores[position]);
}

std::string duration_text(std::chrono::steady_clock::duration duration) {
  return fmt::format("{:.6f}s", std::chrono::duration<double>(duration).count());
}

}  // namespace

void multi_socket_receiver_loop(ReceiverLoopArgs args) {
  pin_to_position(args.core_position);
  SocketReader reader(std::move(args));
  const ReceiverLoopArgs& a = reader.args();
  ARVEX_LOG_INFO(kLogTarget, "multi-socket receiver thread started", log::field("thread_id", a.thread_id),
                 log::field("socket_range", fmt::format("{}..{}", a.first_socket, a.end_socket)),
                 log::field("core_id", a.core_position));

  // Sockets are read without waiting, so an empty socket never holds up its neighbours (a
  // receive timeout is rounded up to a scheduler tick). After a run of empty passes the thread
  // sleeps until a socket is readable: a busy core stays busy, an idle one is given back.
  std::vector<pollfd> readable(reader.readable().begin(), reader.readable().end());
  std::size_t empty_passes = 0;
  while (!a.shutdown->load(std::memory_order_acquire)) {
    if (++empty_passes > kSpinPassesBeforeWait) {
      (void)::poll(readable.data(), readable.size(), kIdleWaitMs);
      empty_passes = 0;
    }
    const SocketReader::Pass pass = reader.read_pass();
    if (pass.error != 0) return;
    if (pass.accepted) empty_passes = 0;
  }
  ARVEX_LOG_INFO(kLogTarget, "multi-socket receiver shutting down", log::field("thread_id", a.thread_id),
                 log::field("duration", duration_text(reader.busy_duration())));
}

}  // namespace arvex
