// Binding the UDP socket range on loopback: ports in order, blocking mode, the summary line,
// the receive-buffer warning, and the faults that stop the program.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "network/udp_socket.hpp"

namespace arvex {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::size_t kMiB = 1024 * 1024;

// A UDP socket on 127.0.0.1 at `port` (0: the kernel picks one), or an invalid one when the
// port is taken.
UniqueFd loopback_socket(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return UniqueFd();
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// The first of `count` consecutive loopback ports that were all free a moment ago: the kernel
// picks the first, the others are probed.
std::uint16_t free_ports(std::size_t count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const UniqueFd first = loopback_socket(0);
    const std::uint16_t start = local_port(first.get());
    if (start + count - 1 > 65535) continue;
    bool free = true;
    for (std::size_t i = 1; i < count && free; ++i) {
      free = static_cast<bool>(loopback_socket(static_cast<std::uint16_t>(start + i)));
    }
    if (free) return start;
  }
  ADD_FAILURE() << "no run of " << count << " free loopback ports";
  return 0;
}

class UdpSocketTest : public test_support::LogCaptureTest {};

TEST_F(UdpSocketTest, BindsConsecutivePortsInBlockingModeAndReportsTheRange) {
  const std::uint16_t start = free_ports(2);
  const std::vector<NetworkSocket> sockets = bind_udp_socket_range(kLoopback, start, 2, 8 * kMiB);

  ASSERT_EQ(sockets.size(), 2u);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    EXPECT_EQ(local_port(sockets[i].fd()), start + i) << "socket id " << i << " is start_port + " << i;
    EXPECT_EQ(::fcntl(sockets[i].fd(), F_GETFL) & O_NONBLOCK, 0) << "socket " << i << " must block";
  }
  EXPECT_TRUE(logged(fmt::format("bound UDP sockets start_port={} end_port={} address=127.0.0.1 recv_buf_mb=8",
                                 start, start + 1)))
      << logged();

  // The second socket receives what is sent to start_port + 1.
  const UniqueFd sender = loopback_socket(0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(start + 1));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::array<std::uint8_t, 3> payload{1, 2, 3};
  ASSERT_EQ(::sendto(sender.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            3);
  pollfd ready{sockets[1].fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "loopback datagram never arrived";
  std::array<std::uint8_t, 8> received{};
  EXPECT_EQ(::recv(sockets[1].fd(), received.data(), received.size(), 0), 3);
  EXPECT_EQ(received[2], 3);
}

TEST_F(UdpSocketTest, ReceiveBufferIsReportedInWholeMebibytes) {
  struct Case {
    std::size_t bytes;
    std::size_t mib;
  };
  for (const Case& c : {Case{8388608, 8}, Case{16777216, 16}, Case{kMiB - 1, 0}, Case{3 * kMiB + 1, 3}}) {
    clear_log();
    const std::uint16_t port = free_ports(1);
    const auto sockets = bind_udp_socket_range(kLoopback, port, 1, c.bytes);
    EXPECT_TRUE(logged(fmt::format("start_port={} end_port={} address=127.0.0.1 recv_buf_mb={}", port, port, c.mib)))
        << c.bytes << " bytes: " << logged();
  }
}

// A request beyond any kernel's limit is granted less, and the run says how much it got, once
// for the range; a small request is granted in full and says nothing.
TEST_F(UdpSocketTest, AReceiveBufferTheKernelCapsIsReportedOnceWithWhatWasGranted) {
  const std::uint16_t start = free_ports(2);
  const std::size_t huge = std::size_t{1} << 40;
  const auto capped = bind_udp_socket_range(kLoopback, start, 2, huge);
  ASSERT_EQ(capped.size(), 2u);
  const std::optional<std::size_t> granted = socket_recv_buffer_bytes(capped[0]);
  ASSERT_TRUE(granted.has_value());
  EXPECT_LT(*granted, huge);
  const std::string line = fmt::format("socket receive buffer capped by the kernel requested_bytes={} granted_bytes={}", huge, *granted);
  const std::string text = logged();
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "reported once per range: " << text;

  clear_log();
  const auto small = bind_udp_socket_range(kLoopback, free_ports(1), 1, 4096);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_GE(socket_recv_buffer_bytes(small[0]).value_or(0), 4096u) << "granted in the units it was asked in";
  EXPECT_FALSE(logged("capped by the kernel")) << logged();
}

TEST_F(UdpSocketTest, NoSocketsBindsAndLogsNothing) {
  EXPECT_TRUE(bind_udp_socket_range(kLoopback, 5000, 0, kMiB).empty());
  EXPECT_FALSE(logged("bound UDP sockets"));
}

TEST_F(UdpSocketTest, Ipv6LoopbackBindsWithOrWithoutBrackets) {
  UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  if (!probe || ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const std::uint16_t port = local_port(probe.get());
  probe.reset();
  for (const char* address : {"::1", "[::1]"}) {
    const auto sockets = bind_udp_socket_range(address, port, 1, kMiB);
    ASSERT_EQ(sockets.size(), 1u) << address;
    EXPECT_EQ(local_port(sockets[0].fd()), port) << address;
  }
}

TEST(SocketAddressText, Ipv6LiteralsAreBracketed) {
  EXPECT_EQ(socket_address_text("127.0.0.1", 5000), "127.0.0.1:5000");
  EXPECT_EQ(socket_address_text("::1", 5000), "[::1]:5000");
  EXPECT_EQ(socket_address_text("[::1]", 5000), "[::1]:5000");
  EXPECT_EQ(socket_address_text("localhost", 1), "localhost:1");
}

TEST_F(UdpSocketTest, RefusedReceiveBufferWarnsAndKeepsGoing) {
  // Not a socket: setsockopt fails with ENOTSOCK.
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  const NetworkSocket not_a_socket{UniqueFd(pipe_fds[0])};
  const UniqueFd write_end(pipe_fds[1]);

  EXPECT_FALSE(set_socket_recv_buffer(not_a_socket, 4096));
  EXPECT_TRUE(logged("WARN")) << logged();
  EXPECT_TRUE(logged("failed to set SO_RCVBUF size=4096 error=Socket operation on non-socket")) << logged();
}

TEST_F(UdpSocketTest, AcceptedReceiveBufferIsQuiet) {
  const NetworkSocket socket{loopback_socket(0)};
  // Beyond INT_MAX: saturated rather than wrapped to a negative size.
  EXPECT_TRUE(set_socket_recv_buffer(socket, std::size_t{1} << 40));
  EXPECT_FALSE(logged("failed to set SO_RCVBUF")) << logged();
}

// Sends `length` zero bytes from `from` to 127.0.0.1:port.
void send_to(const UniqueFd& from, std::uint16_t port, std::size_t length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<std::uint8_t> bytes(length);
  ASSERT_EQ(::sendto(from.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(length));
}

// Waits (bounded) until `socket` has a datagram queued.
bool readable(const NetworkSocket& socket) {
  pollfd ready{socket.fd(), POLLIN, 0};
  return ::poll(&ready, 1, 10'000) == 1;
}

TEST_F(UdpSocketTest, AReceiveReportsTheDatagramsRealSizeEvenWhenItDoesNotFit) {
  const std::uint16_t port = free_ports(1);
  const std::vector<NetworkSocket> sockets = bind_udp_socket_range(kLoopback, port, 1, kMiB);
  const UniqueFd sender = loopback_socket(0);
  std::vector<std::uint8_t> buffer(64);
  // A longer datagram is cut to the buffer by the kernel; only its real size gives it away.
  for (const std::size_t length : {std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{65000}}) {
    SCOPED_TRACE(length);
    send_to(sender, port, length);
    ASSERT_TRUE(readable(sockets[0]));
    const ReceivedDatagram received = receive_datagram(sockets[0], buffer);
    EXPECT_EQ(received.size, static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(received.kernel_drops.has_value()) << "nothing was dropped";
  }
  const ReceivedDatagram nothing = receive_datagram(sockets[0], buffer);
  EXPECT_EQ(nothing.size, -1);
  EXPECT_TRUE(nothing.error == EAGAIN || nothing.error == EWOULDBLOCK) << nothing.error;
}

TEST_F(UdpSocketTest, ABatchedReceiveTakesWhatIsQueuedUpToOneDatagramPerBuffer) {
  const std::uint16_t port = free_ports(1);
  const std::vector<NetworkSocket> sockets = bind_udp_socket_range(kLoopback, port, 1, kMiB);
  const UniqueFd sender = loopback_socket(0);
  for (const std::size_t length : {10, 70, 20}) send_to(sender, port, length);
  std::vector<std::uint8_t> first(64);
  std::vector<std::uint8_t> second(64);
  const std::span<std::uint8_t> buffers[] = {first, second};
  std::array<ReceivedDatagram, kMaxReceiveBatch> out;

  // Loopback may deliver a moment after the send returns: read until all three are in.
  std::vector<std::ptrdiff_t> sizes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sizes.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(readable(sockets[0]));
    const ReceivedBatch batch = receive_datagrams(sockets[0], buffers, out);
    ASSERT_EQ(batch.error, 0);
    // Two buffers take two datagrams at most; the longer one is cut but keeps its real size.
    ASSERT_LE(batch.count, 2U);
    for (std::size_t i = 0; i < batch.count; ++i) sizes.push_back(out[i].size);
  }
  EXPECT_EQ(sizes, (std::vector<std::ptrdiff_t>{10, 70, 20}));
  const ReceivedBatch nothing = receive_datagrams(sockets[0], buffers, out);
  EXPECT_EQ(nothing.count, 0U);
  EXPECT_TRUE(nothing.error == EAGAIN || nothing.error == EWOULDBLOCK) << nothing.error;
}

TEST_F(UdpSocketTest, TheKernelsDropsFromAFullSocketBufferAreCounted) {
  const std::uint16_t port = free_ports(1);
  // The smallest receive buffer the kernel grants holds a few datagrams of this size.
  const std::vector<NetworkSocket> sockets = bind_udp_socket_range(kLoopback, port, 1, 1);
  const UniqueFd sender = loopback_socket(0);
  constexpr std::size_t kSent = 200;
  constexpr std::size_t kLength = 1000;
  for (std::size_t i = 0; i < kSent; ++i) send_to(sender, port, kLength);

  // Loopback delivers a moment after the send returns: read until every datagram is either
  // received or counted dropped.
  std::vector<std::uint8_t> buffer(kLength);
  std::size_t queued = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queued + kernel_drop_count(sockets[0]).value_or(0) < kSent && std::chrono::steady_clock::now() < deadline) {
    if (receive_datagram(sockets[0], buffer).size == static_cast<std::ptrdiff_t>(kLength)) {
      ++queued;
    } else {
      pollfd ready{sockets[0].fd(), POLLIN, 0};
      (void)::poll(&ready, 1, 10);
    }
  }
  ASSERT_LT(queued, kSent) << "the buffer should have overflowed";
  const std::uint32_t dropped = static_cast<std::uint32_t>(kSent - queued);
  EXPECT_EQ(kernel_drop_count(sockets[0]), dropped);

  // The next datagram carries the count too.
  send_to(sender, port, kLength);
  ASSERT_TRUE(readable(sockets[0]));
  EXPECT_EQ(receive_datagram(sockets[0], buffer).kernel_drops, dropped);
}

TEST(UdpSocketDeathTest, TakenPortStopsTheProgram) {
  const UniqueFd holder = loopback_socket(0);
  const std::uint16_t port = local_port(holder.get());
  EXPECT_EXIT(bind_udp_socket_range(kLoopback, port, 1, kMiB), ::testing::ExitedWithCode(101),
              fmt::format("Failed to bind UDP socket 127.0.0.1:{}: Address already in use", port));
}

TEST(UdpSocketDeathTest, PortsBeyond65535StopTheProgramInsteadOfWrapping) {
  struct Case {
    std::size_t start_port;
    std::size_t count;
    const char* message;
  };
  // 70000 would wrap to 4464 as a 16-bit port.
  for (const Case& c : {Case{65536, 1, "Failed to bind UDP socket 127.0.0.1:65536: port out of range"},
                        Case{70000, 1, "Failed to bind UDP socket 127.0.0.1:70000: port out of range"}}) {
    EXPECT_EXIT(bind_udp_socket_range(kLoopback, c.start_port, c.count, kMiB), ::testing::ExitedWithCode(101),
                c.message);
  }
}

TEST(UdpSocketDeathTest, UnresolvableAddressStopsTheProgram) {
  // The empty name fails in the resolver itself, without asking any name server.
  EXPECT_EXIT(bind_udp_socket_range("", 5000, 1, kMiB), ::testing::ExitedWithCode(101),
              "Failed to bind UDP socket :5000: ");
}

}  // namespace
}  // namespace arvex
