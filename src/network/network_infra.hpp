#pragma once
// NetworkInfra: what the UDP receivers and the resolution threads share: the bound sockets,
// the packet channel from receivers to resolution threads, the per-socket channels that bring
// packet buffers back to their receiver's pool, drop counters, and the table of packets parked
// for frames that have no slot yet. Without a network source it holds an unused packet channel
// of capacity 1 and nothing per socket.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "arvex/cm_types.hpp"
#include "network/packet_channels.hpp"
#include "network/udp_socket.hpp"
#include "support/cache_aligned_array.hpp"
#include "support/cache_line.hpp"

namespace arvex {

// A packet whose frame could not be placed in a slot yet, with its extracted payload.
struct PendingPacket {
  std::size_t receiver_core = 0;
  CmTypes value;
  std::chrono::steady_clock::time_point received_at;
};

// The receiving end of one socket's buffer-return channel, waiting for the receiver thread
// that serves the socket. Taken once; the mutex only guards that hand-over.
class BufferReturnSlot {
 public:
  explicit BufferReturnSlot(std::shared_ptr<BufferReturnChannel> receiver) : receiver_(std::move(receiver)) {}

  // The channel on the first call, nothing afterwards.
  std::optional<std::shared_ptr<BufferReturnChannel>> take();

 private:
  std::mutex mutex_;
  std::optional<std::shared_ptr<BufferReturnChannel>> receiver_;
};

// What is known of one frame id, as bits of one byte. Changed by sequentially consistent
// read-modify-writes: the finished bit pairs with a slot's processing_count (packet admission
// raises the count, then reads the bit; the slot check sets the bit, then reads the count).
// A bit is the claim of whoever set it first.
enum FrameFlag : std::uint8_t {
  kFrameDropped = 1,    // given up; its packets are discarded
  kFrameFinished = 2,   // completed in its slot; later packets of it are late
  kLateWarned = 4,      // a late packet of it has been reported
  kExcessWarned = 8,    // a packet naming no free instance of it has been reported
};

// Why a frame was given up. Every frame of the budget ends completed or given up for exactly
// one of these; the drop report counts each.
enum class FrameDropReason : std::uint8_t {
  NeverReceived,               // the stream went past it and none of its packets came
  PendingBufferFull,           // its packets could not wait: the pending-frame table was full
  IncompleteWhilePendingFull,  // it held a slot, missing packets, while the table overflowed
  IncompleteAtEndOfStream,     // it still missed packets once the stream passed the budget
};
inline constexpr std::size_t kFrameDropReasons = 4;

// The reason as the "frame dropped" warning gives it.
std::string_view reason_text(FrameDropReason reason) noexcept;

// The moment a packet right past the budget was first seen, as the counts of empty reads and of
// packets past the budget stood: the budget's last packets may still sit in other sockets or in
// the channel then, and a frame is given up as incomplete only once they have been admitted.
struct EndOfStreamMark {
  std::mutex mutex;  // taken only once the stream has passed the budget
  bool taken = false;
  std::vector<std::uint64_t> empty_reads;  // per socket
  std::size_t packets_past_budget = 0;     // trackable and beyond the trackable range
  std::atomic<bool> settled{false};        // everything in flight then has been admitted
};

// Frames with parked packets: frame id to its packets in parking order, smallest frame first.
struct PendingFrames {
  std::mutex mutex;
  std::map<std::size_t, std::vector<PendingPacket>> frames;
};

struct NetworkInfra {
  struct Parts {
    std::size_t packet_channel_capacity = 1;
    std::vector<NetworkSocket> sockets;  // one buffer-return channel and drop counter each
    std::size_t recv_pool_size = 1024;   // capacity of every buffer-return channel
    std::size_t tracked_frames = 0;      // flags for frame ids 0 .. tracked_frames - 1
    // With an index function: per slot, one bit per instance of the network source.
    std::size_t slots = 0;
    std::size_t frame_packets = 0;
    bool track_instances = false;
  };

  explicit NetworkInfra(Parts parts);
  NetworkInfra(const NetworkInfra&) = delete;
  NetworkInfra& operator=(const NetworkInfra&) = delete;

  // Resolution threads push returned buffers through these, one per socket.
  std::vector<std::shared_ptr<BufferReturnChannel>> buffer_return_senders;
  // Parallel to buffer_return_senders: the receiving ends, each taken by one receiver thread.
  // A deque, which builds its elements in place: a slot holds a mutex and cannot move.
  std::deque<BufferReturnSlot> buffer_return_receivers;
  // Set once (seq_cst store), never cleared, when every expected frame has been received.
  std::atomic<bool> receive_finished{false};
  PacketChannel packet_channel;
  // In port order; a socket's position is its socket id. Closed when the run ends.
  std::vector<NetworkSocket> sockets;
  // Intact packets dropped because the packet channel was full, per socket. Relaxed
  // increments by the socket's receiver; read after the receivers are joined.
  CacheAlignedArray<std::atomic<std::size_t>> drop_counters;
  // Per socket, datagrams the kernel dropped because the socket's receive buffer was full, as
  // far as the receiver has learnt it (the count rides on the datagrams it receives, and on a
  // last look when it leaves); and datagrams of another size than packet_length, discarded.
  // Relaxed additions by the socket's receiver; read after the receivers are joined.
  CacheAlignedArray<std::atomic<std::size_t>> kernel_drop_counters;
  CacheAlignedArray<std::atomic<std::size_t>> wrong_size_counters;
  // Per socket, the reads that found it empty: a read that starts after some moment and finds
  // the socket empty shows that everything the socket held then has been queued. Release
  // stores by the socket's one receiver, which reads them while idle, hence a line each;
  // kSocketClosedForReading once that receiver has left.
  CacheAlignedArray<PaddedAtomic<std::uint64_t>> empty_reads;
  // Frames of the budget received in full, and frames given up (a frame is one or the other,
  // never both). Sequentially consistent increments by the resolution thread that decides, each
  // followed by a read of the other: whichever settles the budget's last frame sees the sum.
  std::atomic<std::size_t> frames_received{0};
  std::atomic<std::size_t> dropped_frames{0};
  // dropped_frames by reason; relaxed, read for the drop report.
  std::array<std::atomic<std::size_t>, kFrameDropReasons> dropped_by_reason{};
  // Per frame id, FrameFlag bits. Frame ids beyond the array cannot be tracked.
  CacheAlignedArray<std::atomic<std::uint8_t>> frame_flags;
  // Packets discarded because their frame had completed, and because they named an instance
  // out of range or already received; reported with the drop report.
  std::atomic<std::size_t> late_packets{0};
  std::atomic<std::size_t> excess_packets{0};
  // Packets of frames past the budget, never admitted: those right past it (trackable: they
  // tell that the stream has sent the whole budget) and those beyond (strays; reported once).
  std::atomic<std::size_t> past_budget_packets{0};
  std::atomic<std::size_t> beyond_range_packets{0};
  std::atomic<bool> beyond_range_warned{false};
  // With an index function, which instances each slot's frame has received: words_per_slot
  // words per slot, one bit per instance, claimed by fetch_or (claim_instance), cleared when the
  // slot is reset (clear_instances). Empty otherwise.
  CacheAlignedArray<std::atomic<std::uint64_t>> instance_seen;
  std::size_t instance_words_per_slot = 0;
  static constexpr std::size_t kInstancesPerWord = 64;

  // Marks `instance` of `slot`'s frame received; true when this call marked it. Acquire-release,
  // so that of two claims of one instance exactly one wins.
  bool claim_instance(std::size_t slot, std::size_t instance) noexcept {
    const std::uint64_t bit = std::uint64_t{1} << (instance % kInstancesPerWord);
    std::atomic<std::uint64_t>& word = instance_seen[slot * instance_words_per_slot + instance / kInstancesPerWord];
    return (word.fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
  }
  // Forgets every instance of `slot`; only the thread resetting the slot calls it, while no
  // packet of the slot's old frame can be admitted.
  void clear_instances(std::size_t slot) noexcept {
    for (std::size_t w = 0; w < instance_words_per_slot; ++w) {
      instance_seen[slot * instance_words_per_slot + w].store(0, std::memory_order_relaxed);
    }
  }

  bool frame_tracked(std::size_t frame) const noexcept { return frame < frame_flags.size(); }
  bool frame_has(std::size_t frame, std::uint8_t flag) const noexcept {
    return frame_tracked(frame) && (frame_flags[frame].load(std::memory_order_seq_cst) & flag) != 0;
  }
  // Sets `flag` on a tracked frame; true when this call set it.
  bool claim_frame_flag(std::size_t frame, std::uint8_t flag) noexcept {
    return frame_tracked(frame) && (frame_flags[frame].fetch_or(flag, std::memory_order_seq_cst) & flag) == 0;
  }
  void clear_frame_flag(std::size_t frame, std::uint8_t flag) noexcept {
    if (frame_tracked(frame)) frame_flags[frame].fetch_and(static_cast<std::uint8_t>(~flag), std::memory_order_seq_cst);
  }
  PendingFrames pending_frames;
  // Raised when the pending-frame table overflowed: the slots are held by frames that may have
  // lost packets, and the next network step gives the oldest incomplete one up.
  std::atomic<bool> pending_overflow{false};
  // A packet of a frame right past the budget (still trackable) arrived: every frame of the
  // budget has been sent. From the next network step on, budget frames that never arrived
  // (swept once) or stay incomplete are given up. Frame ids beyond the trackable range do not
  // count: one stray datagram must not end the stream.
  std::atomic<bool> beyond_budget_seen{false};
  std::atomic<bool> lost_frames_swept{false};
  // When the stream passed the budget, what was in flight (see end_of_stream.hpp).
  EndOfStreamMark end_of_stream;
  // Every frame below it is finished or dropped; advanced by the lost-frame sweeps (under
  // running_frames and the pending-frame mutex) so that each sweep starts where the last ended.
  std::atomic<std::size_t> settled_below{0};
  // Packets in pending_frames; changed under its mutex, read without it.
  std::atomic<std::size_t> parked_packets{0};
};

// Entries of the packet channel: four frames' worth of packets, but at least 65536, so that a
// burst does not drop packets while the resolution threads catch up.
std::size_t packet_channel_capacity(std::size_t frame_packets) noexcept;

}  // namespace arvex
