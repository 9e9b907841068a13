#pragma once
// The body of one UDP receiver thread: it polls a range of sockets, copies every datagram of
// the expected size into a pooled buffer and hands it to the resolution threads. Receivers
// never touch frames, slots or the graph.

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "network/packet_channels.hpp"
#include "network/udp_socket.hpp"
#include "support/cache_aligned_array.hpp"
#include "support/cache_line.hpp"
#include "support/wake_signal.hpp"

namespace arvex {

struct ReceiverLoopArgs {
  std::size_t packet_length = 0;
  std::size_t pool_size = 0;  // buffers each socket's pool starts with
  const std::atomic<bool>* shutdown = nullptr;
  PacketChannel* packets = nullptr;
  // All sockets of the run in port order, and their counters (NetworkInfra's: packets the
  // channel refused, packets the kernel dropped, datagrams of another size); the loop serves
  // [first_socket, end_socket).
  std::span<const NetworkSocket> sockets;
  CacheAlignedArray<std::atomic<std::size_t>>* drop_counters = nullptr;
  CacheAlignedArray<std::atomic<std::size_t>>* kernel_drop_counters = nullptr;
  CacheAlignedArray<std::atomic<std::size_t>>* wrong_size_counters = nullptr;
  // Reads that found each socket empty (NetworkInfra::empty_reads), when set.
  CacheAlignedArray<PaddedAtomic<std::uint64_t>>* empty_reads = nullptr;
  std::size_t thread_id = 0;
  std::size_t first_socket = 0;
  std::size_t end_socket = 0;
  // Position in the list of usable cores; past the list the thread runs unpinned.
  std::size_t core_position = 0;
  // The return channels of the served sockets, in socket order.
  std::vector<std::shared_ptr<BufferReturnChannel>> return_receivers;
  // Told of every datagram taken (its length), when set: the trace's packet marks.
  void (*on_packet)(void* context, std::size_t bytes) = nullptr;
  void* on_packet_context = nullptr;
  // Told after every read of a socket that queued packets, when set: it wakes resolution
  // threads that sleep while idle.
  WakeSignal* packets_queued = nullptr;
};

// Runs until `shutdown` is set (read once per pass over the sockets, and at least every
// millisecond while the sockets are idle) or a receive fails with an error other than "would
// block". Datagrams of another size, shorter or longer, are logged, counted and discarded;
// intact packets that find the packet channel full are counted in their socket's drop
// counter, and what the kernel reports dropped from a full socket buffer in its kernel drop
// counter (read once more before the loop returns). Every read that finds a socket empty is
// counted in `empty_reads`; a socket's count is set to kSocketClosedForReading when the loop
// returns.
void multi_socket_receiver_loop(ReceiverLoopArgs args);

}  // namespace arvex
