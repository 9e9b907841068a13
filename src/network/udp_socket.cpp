/*
 * Binds UDP sockets on a run of consecutive ports and reads datagrams from them in batches.
 * bind_udp_socket_range resolves and binds each port through bind_one, then sets blocking mode,
 * the receive buffer size and kernel drop counting on it, and logs what buffer size the kernel
 * granted. receive_datagrams fills the caller's buffers with one recvmmsg call that never waits,
 * and reports each datagram's real length and the drop count carried with it. receive_datagram
 * wraps it for a single buffer, and kernel_drop_count reads the drop count directly from the
 * socket. Resolve and bind failures stop the program, while option failures are only logged.
 */
#include "network/udp_socket.hpp"

#include <fmt/format.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "arvex/fatal.hpp"
#include "logging/log.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core::network";
constexpr std::size_t kMaxPort = 65535;

std::string system_error(int error) { return std::strerror(error); }

// "[::1]" and "::1" name the same host; getaddrinfo wants it without brackets.
std::string_view bare_host(std::string_view address) noexcept {
  // "[::1]" (size 5) becomes "::1"; a lone "[" is shorter than 2 and is returned unchanged.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};

// Binds one socket to `port` on `address`, or stops the program naming `text`.
NetworkSocket bind_one(std::string_view address, std::size_t port, const std::string& text) {
  // Host and port are resolved separately: "{host}:{port}" cannot be split back apart when the
  // host is an IPv6 literal.
  addrinfo hints{};
  // AF_UNSPEC lets one name yield both IPv4 and IPv6 candidates; AI_NUMERICSERV skips any
  // service-name lookup for the decimal port.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string host(bare_host(address));
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    // With EAI_SYSTEM the cause is in errno; every other code has its own gai_strerror text.
    const std::string error = resolved == EAI_SYSTEM ? system_error(errno) : ::gai_strerror(resolved);
    fatal_stop(fmt::format("Failed to bind UDP socket {}: {}", text, error));
  }
  const std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);

  // This is what gets reported if the list holds no candidate to try.
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* candidate = addresses.get(); candidate != nullptr; candidate = candidate->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor out of any program started with exec.
    UniqueFd fd(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    // The first candidate that both opens and binds wins; otherwise the errno of the last failure
    // is reported.
    if (::bind(fd.get(), candidate->ai_addr, candidate->ai_addrlen) != 0) {
      last_error = errno;
      continue;
    }
    return NetworkSocket(std::move(fd));
  }
  fatal_stop(fmt::format("Failed to bind UDP socket {}: {}", text, system_error(last_error)));
}

}  // namespace

std::string_view debug_name(SocketType type) noexcept {
  switch (type) {
    case SocketType::Udp: return "Udp";
  }
  return "Udp";
}

std::string socket_address_text(std::string_view address, std::size_t port) {
  const bool ipv6_literal = address.find(':') != std::string_view::npos && address.front() != '[';
  return ipv6_literal ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port);
}

bool set_socket_recv_buffer(const NetworkSocket& socket, std::size_t bytes) {
  // setsockopt takes an int, so a larger request is clamped to INT_MAX.
  const int size = bytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0) return true;
  const std::string error = system_error(errno);
  ARVEX_LOG_WARN(kLogTarget, "failed to set SO_RCVBUF", log::field("size", bytes), log::field("error", error));
  return false;
}

std::optional<std::size_t> socket_recv_buffer_bytes(const NetworkSocket& socket) noexcept {
  int reported = 0;
  socklen_t length = sizeof(reported);
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &reported, &length) != 0 || reported < 0) return std::nullopt;
  // Linux reports double the set value to cover bookkeeping overhead, so halving makes it
  // comparable with the request.
  return static_cast<std::size_t>(reported) / 2;
}

bool enable_kernel_drop_count(const NetworkSocket& socket) {
  const int on = 1;
  // Each datagram then carries the socket's running drop count as a control message, which
  // receive_datagrams extracts.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) == 0) return true;
  const std::string error = system_error(errno);
  ARVEX_LOG_WARN(kLogTarget, "failed to set SO_RXQ_OVFL", log::field("error", error));
  return false;
}

ReceivedDatagram receive_datagram(const NetworkSocket& socket, std::span<std::uint8_t> buffer) noexcept {
  const std::span<std::uint8_t> buffers[] = {buffer};
  ReceivedDatagram received;
  const ReceivedBatch batch = receive_datagrams(socket, buffers, std::span(&received, 1));
  // On success the error stays unset and size holds the length; on failure errno lands here.
  if (batch.count == 0) received.error = batch.error;
  return received;
}

ReceivedBatch receive_datagrams(const NetworkSocket& socket, std::span<const std::span<std::uint8_t>> buffers,
                                std::span<ReceivedDatagram> out) noexcept {
  // The batch is bounded by the smallest of the buffers, the output slots and kMaxReceiveBatch.
  const std::size_t wanted = std::min({buffers.size(), out.size(), kMaxReceiveBatch});
  if (wanted == 0) return {};
  // Room per datagram for the one control message the socket is asked for, aligned as
  // cmsghdr wants.
  struct alignas(cmsghdr) Control {
    // CMSG_SPACE covers the header, the 32-bit drop count and padding.
    std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint32_t))];
  };
  iovec data[kMaxReceiveBatch];
  Control control[kMaxReceiveBatch];
  mmsghdr messages[kMaxReceiveBatch] = {};
  for (std::size_t i = 0; i < wanted; ++i) {
    data[i] = iovec{buffers[i].data(), buffers[i].size()};
    msghdr& header = messages[i].msg_hdr;
    header.msg_iov = &data[i];
    header.msg_iovlen = 1;
    header.msg_control = control[i].bytes;
    header.msg_controllen = sizeof(control[i].bytes);
  }
  // MSG_TRUNC makes the kernel give each datagram's real length: a longer datagram is then
  // seen for what it is instead of passing as one of exactly the buffer's size.
  const int taken = ::recvmmsg(socket.fd(), messages, static_cast<unsigned>(wanted), MSG_DONTWAIT | MSG_TRUNC, nullptr);
  // EAGAIN or EWOULDBLOCK here means the socket was empty, which SocketReader counts as an empty
  // read.
  if (taken < 0) return {0, errno};
  for (std::size_t i = 0; i < static_cast<std::size_t>(taken); ++i) {
    ReceivedDatagram& received = out[i];
    received = ReceivedDatagram{};
    // Under MSG_TRUNC a 1500-byte datagram read into a 1024-byte buffer reports 1500, so the size
    // check upstream rejects it.
    received.size = static_cast<std::ptrdiff_t>(messages[i].msg_len);
    msghdr& header = messages[i].msg_hdr;
    // A datagram without the drop message keeps kernel_drops unset, so the tally skips it.
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
      std::uint32_t drops = 0;
      // memcpy because CMSG_DATA need not be aligned for a uint32_t.
      std::memcpy(&drops, CMSG_DATA(c), sizeof(drops));
      received.kernel_drops = drops;
    }
  }
  return {static_cast<std::size_t>(taken), 0};
}

std::optional<std::uint32_t> kernel_drop_count(const NetworkSocket& socket) noexcept {
  std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof(meminfo);
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_MEMINFO, meminfo, &length) != 0) return std::nullopt;
  // A kernel may return fewer counters than SK_MEMINFO_VARS; without the drops entry there is no
  // answer.
  if (length < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) return std::nullopt;
  return meminfo[SK_MEMINFO_DROPS];
}

std::vector<NetworkSocket> bind_udp_socket_range(std::string_view address, std::size_t start_port, std::size_t count,
                                                 std::size_t recv_buf_bytes) {
  std::vector<NetworkSocket> sockets;
  // Returning here keeps sockets.front() below from running on an empty vector.
  if (count == 0) return sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Checked before adding, so that neither the port nor the sum can wrap around.
    if (start_port > kMaxPort || i > kMaxPort - start_port) {
      fatal_stop(fmt::format("Failed to bind UDP socket {}: port out of range (0 to {})",
                             socket_address_text(address, start_port + i), kMaxPort));
    }
    const std::size_t port = start_port + i;
    const std::string text = socket_address_text(address, port);
    NetworkSocket socket = bind_one(address, port, text);

    int non_blocking = 0;
    // FIONBIO with 0 clears non-blocking mode; reads still never wait because they pass
    // MSG_DONTWAIT.
    if (::ioctl(socket.fd(), FIONBIO, &non_blocking) != 0) {
      fatal_stop("Failed to set blocking mode", system_error(errno));
    }
    // Failures of these two options are logged but the socket is kept.
    set_socket_recv_buffer(socket, recv_buf_bytes);
    enable_kernel_drop_count(socket);
    sockets.push_back(std::move(socket));
  }
  // Every socket asked for the same size, so the first tells what the kernel grants. A capped
  // buffer is what overflows first when the reading thread stalls.
  const std::size_t requested = std::min<std::size_t>(recv_buf_bytes, INT_MAX);
  if (const std::optional<std::size_t> granted = socket_recv_buffer_bytes(sockets.front()); granted && *granted < requested) {
    ARVEX_LOG_INFO(kLogTarget, "socket receive buffer capped by the kernel", log::field("requested_bytes", recv_buf_bytes),
                   log::field("granted_bytes", *granted), log::field("limit", "net.core.rmem_max"));
  }
  // count is at least 1 here, so this cannot wrap.
  const std::size_t end_port = start_port + count - 1;
  const std::size_t recv_buf_mb = recv_buf_bytes / (1024 * 1024);
  ARVEX_LOG_INFO(kLogTarget, "bound UDP sockets", log::field("start_port", start_port), log::field("end_port", end_port),
                 log::field("address", address), log::field("recv_buf_mb", recv_buf_mb));
  return sockets;
}

}  // namespace arvex
