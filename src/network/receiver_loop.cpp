#include "network/receiver_loop.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "logging/log.hpp"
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

// Kept short in case a receive ever blocks; the loop itself receives without waiting.
void set_short_receive_timeout(const NetworkSocket& socket) {
  timeval timeout{};
  timeout.tv_usec = 1;
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

std::string duration_text(std::chrono::steady_clock::duration duration) {
  return fmt::format("{:.6f}s", std::chrono::duration<double>(duration).count());
}

// One socket's buffers: a stack, so the most recently returned (cache-warm) buffer goes first.
class BufferPool {
 public:
  BufferPool(std::size_t packet_length, std::size_t size, std::shared_ptr<BufferReturnChannel> returns)
      : packet_length_(packet_length), returns_(std::move(returns)) {
    buffers_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) buffers_.emplace_back(packet_length_, 0);
  }

  // Brings back what the resolution threads returned, without waiting.
  void collect_returns() {
    if (!returns_) return;
    PacketBuffer buffer;
    while (returns_->try_pop(buffer)) buffers_.push_back(std::move(buffer));
  }

  // A buffer whose datagram could not be passed on goes straight back; freeing it would cost
  // an allocation later.
  void put_back(PacketBuffer buffer) { buffers_.push_back(std::move(buffer)); }

  // An empty pool is bridged by a fresh buffer.
  PacketBuffer take() {
    if (buffers_.empty()) return PacketBuffer(packet_length_, 0);
    PacketBuffer buffer = std::move(buffers_.back());
    buffers_.pop_back();
    // A returned buffer has its full length; resize only guards against a foreign one.
    buffer.resize(packet_length_);
    return buffer;
  }

 private:
  std::size_t packet_length_;
  std::shared_ptr<BufferReturnChannel> returns_;
  std::vector<PacketBuffer> buffers_;
};

// The buffers one socket's next receive fills. A buffer leaves only with a datagram passed on
// and is refilled from the pool then, so a read that finds the socket empty costs no pool
// traffic.
class ReceiveBatch {
 public:
  // Fills the places whose buffer went out with a datagram and returns the buffers to receive
  // into.
  std::span<const std::span<std::uint8_t>> refill(BufferPool& pool) {
    for (std::size_t i = 0; i < kMaxReceiveBatch; ++i) {
      if (filled_[i]) continue;
      buffers_[i] = pool.take();
      views_[i] = buffers_[i];
      filled_[i] = true;
    }
    return views_;
  }

  // Hands datagram i's buffer on; its place is refilled before the next receive.
  PacketBuffer lend(std::size_t i) noexcept {
    filled_[i] = false;
    return std::move(buffers_[i]);
  }

  std::span<ReceivedDatagram> received() noexcept { return received_; }

 private:
  std::array<PacketBuffer, kMaxReceiveBatch> buffers_;
  std::array<std::span<std::uint8_t>, kMaxReceiveBatch> views_;
  std::array<bool, kMaxReceiveBatch> filled_{};  // none at first: the first refill takes them all
  std::array<ReceivedDatagram, kMaxReceiveBatch> received_;
};

// Turns the kernel's running drop count of one socket (32 bits, wrapping) into additions to
// the socket's 64-bit counter.
class KernelDropTally {
 public:
  void update(std::optional<std::uint32_t> reported, std::atomic<std::size_t>& counter) noexcept {
    if (!reported) return;
    const std::uint32_t added = *reported - last_;  // modulo 2^32, as the kernel counts
    last_ = *reported;
    if (added != 0) counter.fetch_add(added, std::memory_order_relaxed);
  }

 private:
  std::uint32_t last_ = 0;
};

using EmptyReads = CacheAlignedArray<PaddedAtomic<std::uint64_t>>;

// One more read found socket `s` empty; only the socket's receiver writes the count.
void count_empty_read(EmptyReads* empty_reads, std::size_t s) noexcept {
  if (empty_reads == nullptr) return;
  PaddedAtomic<std::uint64_t>& count = (*empty_reads)[s];
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// However the loop ends, its sockets are read no more: whoever waits for them to be found
// empty must not wait for ever.
class ClosedForReadingOnExit {
 public:
  ClosedForReadingOnExit(EmptyReads* empty_reads, std::size_t first, std::size_t end) noexcept
      : empty_reads_(empty_reads), first_(first), end_(end) {}
  ClosedForReadingOnExit(const ClosedForReadingOnExit&) = delete;
  ClosedForReadingOnExit& operator=(const ClosedForReadingOnExit&) = delete;
  ~ClosedForReadingOnExit() {
    if (empty_reads_ == nullptr) return;
    for (std::size_t s = first_; s < end_; ++s) (*empty_reads_)[s].store(kSocketClosedForReading, std::memory_order_release);
  }

 private:
  EmptyReads* empty_reads_;
  std::size_t first_;
  std::size_t end_;
};

}  // namespace

void multi_socket_receiver_loop(ReceiverLoopArgs args) {
  pin_to_position(args.core_position);
  const std::size_t first = args.first_socket;
  const std::size_t end = std::max(args.end_socket, first);
  const ClosedForReadingOnExit closed_on_exit(args.empty_reads, first, end);
  std::vector<BufferPool> pools;
  pools.reserve(end - first);
  std::vector<ReceiveBatch> batches(end - first);
  std::vector<pollfd> readable;
  std::vector<KernelDropTally> kernel_drops(end - first);
  for (std::size_t s = first; s < end; ++s) {
    set_short_receive_timeout(args.sockets[s]);
    readable.push_back(pollfd{args.sockets[s].fd(), POLLIN, 0});
    const std::size_t k = s - first;
    pools.emplace_back(args.packet_length, args.pool_size,
                       k < args.return_receivers.size() ? args.return_receivers[k] : nullptr);
  }
  ARVEX_LOG_INFO(kLogTarget, "multi-socket receiver thread started", log::field("thread_id", args.thread_id),
                 log::field("socket_range", fmt::format("{}..{}", args.first_socket, args.end_socket)),
                 log::field("core_id", args.core_position));

  using Clock = std::chrono::steady_clock;
  Clock::time_point first_packet = Clock::now();
  Clock::time_point last_packet = first_packet;
  bool accepted_any = false;

  // Sockets are read without waiting, so an empty socket never holds up its neighbours (a
  // receive timeout is rounded up to a scheduler tick). After a run of empty passes the thread
  // sleeps until a socket is readable: a busy core stays busy, an idle one is given back.
  // A read takes every datagram queued, up to a batch, in one system call: under load the
  // cost of the call is shared by the batch.
  std::size_t empty_passes = 0;
  while (!args.shutdown->load(std::memory_order_acquire)) {
    if (++empty_passes > kSpinPassesBeforeWait) {
      (void)::poll(readable.data(), readable.size(), kIdleWaitMs);
      empty_passes = 0;
    }
    for (std::size_t s = first; s < end; ++s) {
      bool queued = false;
      BufferPool& pool = pools[s - first];
      ReceiveBatch& batch = batches[s - first];
      pool.collect_returns();
      const ReceivedBatch got = receive_datagrams(args.sockets[s], batch.refill(pool), batch.received());
      if (got.count == 0) {
        const int error = got.error;
        if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR) {
          if (error != EINTR) count_empty_read(args.empty_reads, s);
          continue;
        }
        ARVEX_LOG_ERROR(kLogTarget, "recv error, exiting", log::field("thread_id", args.thread_id),
                        log::field("socket_id", s), log::field("error", std::string(std::strerror(error))));
        return;
      }
      const Clock::time_point received_at = Clock::now();
      for (std::size_t i = 0; i < got.count; ++i) {
        const ReceivedDatagram& received = batch.received()[i];
        kernel_drops[s - first].update(received.kernel_drops, (*args.kernel_drop_counters)[s]);
        const auto size = static_cast<std::size_t>(received.size);
        if (size != args.packet_length) {
          // The buffer stays in the batch for the next receive.
          (*args.wrong_size_counters)[s].fetch_add(1, std::memory_order_relaxed);
          ARVEX_LOG_WARN(kLogTarget, "unexpected packet size", log::field("thread_id", args.thread_id),
                         log::field("socket_id", s), log::field("size", size),
                         log::field("packet_length", args.packet_length));
          continue;
        }
        empty_passes = 0;
        if (accepted_any) {
          last_packet = received_at;
        } else {
          first_packet = received_at;
          accepted_any = true;
        }
        if (args.on_packet != nullptr) args.on_packet(args.on_packet_context, args.packet_length);
        PacketMessage message{batch.lend(i), received_at, s, args.core_position};
        if (args.packets->try_push(std::move(message))) {
          queued = true;
        } else {
          pool.put_back(std::move(message.data));  // a failed push leaves the message untouched
          (*args.drop_counters)[s].fetch_add(1, std::memory_order_relaxed);
          ARVEX_LOG_WARN(kLogTarget, "channel full, packet dropped", log::field("thread_id", args.thread_id),
                         log::field("socket_id", s));
        }
      }
      // After each socket's batch rather than each pass: a sleeping resolution thread should not
      // wait while the next socket's batch is read.
      if (queued && args.packets_queued != nullptr) args.packets_queued->notify();
    }
  }
  // Drops after the last datagram queued ride on no datagram: one last look at the count.
  for (std::size_t s = first; s < end; ++s) {
    kernel_drops[s - first].update(kernel_drop_count(args.sockets[s]), (*args.kernel_drop_counters)[s]);
  }
  // Fewer than two accepted packets leave both instants equal: a duration of zero.
  const auto duration = last_packet > first_packet ? last_packet - first_packet : Clock::duration::zero();
  ARVEX_LOG_INFO(kLogTarget, "multi-socket receiver shutting down", log::field("thread_id", args.thread_id),
                 log::field("duration", duration_text(duration)));
}

}  // namespace arvex
