#include "network/socket_reader.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "logging/log.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core::network";

// Kept short in case a receive ever blocks; the reader itself receives without waiting.
void set_short_receive_timeout(const NetworkSocket& socket) {
  timeval timeout{};
  timeout.tv_usec = 1;
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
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

}  // namespace

struct SocketReader::Socket {
  std::size_t id = 0;
  BufferPool pool;
  ReceiveBatch batch;
  KernelDropTally kernel_drops;
};

SocketReader::SocketReader(ReceiverLoopArgs args) : args_(std::move(args)) {
  const std::size_t first = args_.first_socket;
  const std::size_t end = std::max(args_.end_socket, first);
  sockets_.reserve(end - first);
  for (std::size_t s = first; s < end; ++s) {
    set_short_receive_timeout(args_.sockets[s]);
    readable_.push_back(pollfd{args_.sockets[s].fd(), POLLIN, 0});
    const std::size_t k = s - first;
    sockets_.push_back(Socket{s,
                              BufferPool(args_.packet_length, args_.pool_size,
                                         k < args_.return_receivers.size() ? args_.return_receivers[k] : nullptr),
                              ReceiveBatch{}, KernelDropTally{}});
  }
  first_packet_ = last_packet_ = std::chrono::steady_clock::now();
}

SocketReader::~SocketReader() {
  for (Socket& socket : sockets_) {
    socket.kernel_drops.update(kernel_drop_count(args_.sockets[socket.id]), (*args_.kernel_drop_counters)[socket.id]);
    if (args_.empty_reads != nullptr) {
      (*args_.empty_reads)[socket.id].store(kSocketClosedForReading, std::memory_order_release);
    }
  }
}

std::chrono::steady_clock::duration SocketReader::busy_duration() const noexcept {
  return last_packet_ > first_packet_ ? last_packet_ - first_packet_ : std::chrono::steady_clock::duration::zero();
}

SocketReader::Pass SocketReader::read_pass() {
  using Clock = std::chrono::steady_clock;
  Pass pass;
  for (Socket& socket : sockets_) {
    const std::size_t s = socket.id;
    bool queued = false;
    socket.pool.collect_returns();
    const ReceivedBatch got = receive_datagrams(args_.sockets[s], socket.batch.refill(socket.pool), socket.batch.received());
    if (got.count == 0) {
      const int error = got.error;
      if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR) {
        // Only this reader writes the count; a read that finds the socket empty proves that
        // everything it held before has been queued.
        if (error != EINTR && args_.empty_reads != nullptr) {
          PaddedAtomic<std::uint64_t>& count = (*args_.empty_reads)[s];
          count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
        continue;
      }
      ARVEX_LOG_ERROR(kLogTarget, "recv error, exiting", log::field("thread_id", args_.thread_id),
                      log::field("socket_id", s), log::field("error", std::string(std::strerror(error))));
      pass.error = error;
      return pass;
    }
    const Clock::time_point received_at = Clock::now();
    for (std::size_t i = 0; i < got.count; ++i) {
      const ReceivedDatagram& received = socket.batch.received()[i];
      socket.kernel_drops.update(received.kernel_drops, (*args_.kernel_drop_counters)[s]);
      const auto size = static_cast<std::size_t>(received.size);
      if (size != args_.packet_length) {
        // The buffer stays in the batch for the next receive.
        (*args_.wrong_size_counters)[s].fetch_add(1, std::memory_order_relaxed);
        ARVEX_LOG_WARN(kLogTarget, "unexpected packet size", log::field("thread_id", args_.thread_id),
                       log::field("socket_id", s), log::field("size", size),
                       log::field("packet_length", args_.packet_length));
        continue;
      }
      pass.accepted = true;
      if (accepted_any_) {
        last_packet_ = received_at;
      } else {
        first_packet_ = last_packet_ = received_at;
        accepted_any_ = true;
      }
      if (args_.on_packet != nullptr) args_.on_packet(args_.on_packet_context, args_.packet_length);
      PacketMessage message{socket.batch.lend(i), received_at, s, args_.core_position};
      if (args_.packets->try_push(std::move(message))) {
        queued = true;
      } else {
        socket.pool.put_back(std::move(message.data));  // a failed push leaves the message untouched
        (*args_.drop_counters)[s].fetch_add(1, std::memory_order_relaxed);
        ARVEX_LOG_WARN(kLogTarget, "channel full, packet dropped", log::field("thread_id", args_.thread_id),
                       log::field("socket_id", s));
      }
    }
    // After each socket's batch rather than each pass: a sleeping resolution thread should not
    // wait while the next socket's batch is read.
    if (queued && args_.packets_queued != nullptr) args_.packets_queued->notify();
    pass.queued = pass.queued || queued;
  }
  return pass;
}

}  // namespace arvex
