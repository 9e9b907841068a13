/*
 * Builds the state that receivers and resolution threads share, and supplies the drop-reason texts
 * and the packet channel's size. The constructor sizes the per-socket counters from the sockets it
 * takes over, sizes the frame flags and the optional per-slot instance bitmap from Parts, and
 * gives each socket one buffer-return channel. That channel's sending end goes into
 * buffer_return_senders and its receiving end into a BufferReturnSlot, at the socket's own index.
 */
#include "network/network_infra.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace arvex {

namespace {

constexpr std::size_t kMinPacketChannel = 65536;
constexpr std::size_t kFramesInChannel = 4;

// Ceiling division: 130 instances need 3 words of 64 bits.
std::size_t instance_words(std::size_t instances) noexcept {
  return (instances + NetworkInfra::kInstancesPerWord - 1) / NetworkInfra::kInstancesPerWord;
}

}  // namespace

std::optional<std::shared_ptr<BufferReturnChannel>> BufferReturnSlot::take() {
  std::lock_guard lock(mutex_);
  // The exchange leaves nothing behind, so under the mutex exactly one caller gets the channel.
  return std::exchange(receiver_, std::nullopt);
}

std::string_view reason_text(FrameDropReason reason) noexcept {
  switch (reason) {
    case FrameDropReason::NeverReceived: return "never received";
    case FrameDropReason::PendingBufferFull: return "pending-frame buffer full";
    case FrameDropReason::IncompleteWhilePendingFull: return "incomplete while the pending-frame buffer is full";
    case FrameDropReason::IncompleteAtEndOfStream: return "incomplete at the end of the stream";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::size_t packet_channel_capacity(std::size_t frame_packets) noexcept {
  // Saturates rather than wraps; the queue rejects a capacity that large with a message.
  if (frame_packets > std::numeric_limits<std::size_t>::max() / kFramesInChannel) {
    return std::numeric_limits<std::size_t>::max();
  }
  // Example: 10000 packets per frame gives 40000, which is raised to 65536; 20000 gives 80000.
  return std::max(kFramesInChannel * frame_packets, kMinPacketChannel);
}

// The per-socket counters read sockets.size() from the member that has already taken the moved
// vector.
NetworkInfra::NetworkInfra(Parts parts)
    : packet_channel(parts.packet_channel_capacity),
      sockets(std::move(parts.sockets)),
      drop_counters(sockets.size()),
      kernel_drop_counters(sockets.size()),
      wrong_size_counters(sockets.size()),
      empty_reads(sockets.size()),
      frame_flags(parts.tracked_frames),
      instance_seen(parts.track_instances ? parts.slots * instance_words(parts.frame_packets) : 0),
      instance_words_per_slot(parts.track_instances ? instance_words(parts.frame_packets) : 0) {
  buffer_return_senders.reserve(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // Both ends share one channel of recv_pool_size entries, and index i of senders, receivers and
    // sockets refers to the same socket.
    auto channel = std::make_shared<BufferReturnChannel>(parts.recv_pool_size);
    buffer_return_receivers.emplace_back(channel);
    buffer_return_senders.push_back(std::move(channel));
  }
}

}  // namespace arvex
