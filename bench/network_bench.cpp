// Cost of taking datagrams off a UDP socket, as a receiver thread does: one system call per
// datagram (receive_datagram) against one per burst (receive_datagrams, up to 16 at a time),
// for datagrams of the MIMO example's size queued on loopback. Each iteration queues a burst
// with one sendmmsg call (not timed) and reads it back (timed); the figure is per datagram.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include "network/udp_socket.hpp"
#include "support/unique_fd.hpp"

namespace {

using namespace arvex;

constexpr std::size_t kLength = 1040;
constexpr std::size_t kSocketBuffer = std::size_t{8} << 20;

class Loopback {
 public:
  Loopback()
      : sockets_(bind_udp_socket_range("127.0.0.1", 0, 1, kSocketBuffer)),
        sender_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
        payload_(kLength, 0x5a) {
    socklen_t length = sizeof(to_);
    ::getsockname(sockets_[0].fd(), reinterpret_cast<sockaddr*>(&to_), &length);
  }

  const NetworkSocket& socket() const noexcept { return sockets_[0]; }

  // Queues `count` datagrams (at most kMaxReceiveBatch) in one call; false if the kernel took
  // fewer.
  bool send_burst(std::size_t count) {
    std::array<iovec, kMaxReceiveBatch> data{};
    std::array<mmsghdr, kMaxReceiveBatch> messages{};
    for (std::size_t i = 0; i < count; ++i) {
      data[i] = iovec{payload_.data(), payload_.size()};
      messages[i].msg_hdr.msg_name = &to_;
      messages[i].msg_hdr.msg_namelen = sizeof(to_);
      messages[i].msg_hdr.msg_iov = &data[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    return ::sendmmsg(sender_.get(), messages.data(), static_cast<unsigned>(count), 0) == static_cast<int>(count);
  }

 private:
  std::vector<NetworkSocket> sockets_;
  UniqueFd sender_;
  std::vector<std::uint8_t> payload_;
  sockaddr_in to_{};
};

void run(benchmark::State& state, bool batched) {
  Loopback loopback;
  const auto burst = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::uint8_t>> storage(kMaxReceiveBatch, std::vector<std::uint8_t>(kLength));
  std::array<std::span<std::uint8_t>, kMaxReceiveBatch> buffers;
  for (std::size_t i = 0; i < kMaxReceiveBatch; ++i) buffers[i] = storage[i];
  std::array<ReceivedDatagram, kMaxReceiveBatch> out;

  for (auto _ : state) {
    state.PauseTiming();
    if (!loopback.send_burst(burst)) {
      state.SkipWithError("the loopback send took fewer datagrams than asked");
      break;
    }
    state.ResumeTiming();
    // Loopback queues a datagram before its send returns; a read that finds none only waits
    // for the kernel to finish delivering.
    std::size_t taken = 0;
    while (taken < burst) {
      if (batched) {
        taken += receive_datagrams(loopback.socket(), buffers, out).count;
      } else if (receive_datagram(loopback.socket(), buffers[0]).size >= 0) {
        ++taken;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_ReceiveOneCallPerDatagram(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_ReceiveOneCallPerDatagram)->Arg(1)->Arg(4)->Arg(16);

void BM_ReceiveOneCallPerBurst(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ReceiveOneCallPerBurst)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
