#pragma once
// The UDP side of the network source: the sockets of a run, bound once on a contiguous port
// range while the runtime is built, and the message a receiver thread hands to the resolution
// threads for every accepted datagram. Receivers read the sockets; they never touch frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/unique_fd.hpp"

namespace arvex {

// The transport a network configuration names; UDP is the only one.
enum class SocketType : std::uint8_t { Udp };

// "Udp".
std::string_view debug_name(SocketType type) noexcept;

// One bound UDP socket, owning its descriptor (closed on destruction). A socket's position in
// the run's socket vector is its socket id: 0 is the start port.
class NetworkSocket {
 public:
  explicit NetworkSocket(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// One accepted datagram, moved from a receiver to a resolution thread; the receiver keeps
// nothing of it. The buffer goes back to socket `socket_id`'s pool once it has been admitted.
struct PacketMessage {
  std::vector<std::uint8_t> data;  // exactly packet_length bytes
  std::chrono::steady_clock::time_point received_at;  // taken right after the receive returned
  std::size_t socket_id = 0;
  // Position, in the list of usable cores, of the receiving thread; the worker of the packet's
  // scheduler record.
  std::size_t receiver_core = 0;
};

// Binds `count` UDP sockets to `address` on ports start_port .. start_port + count - 1, in port
// order, each in blocking mode with a kernel receive buffer of `recv_buf_bytes` and the kernel's
// drop count attached to its datagrams (enable_kernel_drop_count). `address` is a
// literal (IPv4, IPv6 with or without brackets) or a host name; of its resolved addresses the
// first that binds is used. When the kernel grants less receive buffer than asked for (its
// net.core.rmem_max caps an unprivileged request), says so once, at info level: "socket receive
// buffer capped by the kernel" with the requested and granted bytes. A port beyond 65535, an
// address that does not resolve or a port that cannot be bound stops the program ("Failed to
// bind UDP socket <address>:<port>: <error>");
// so does a socket that cannot be put in blocking mode. A rejected receive buffer size is only
// a warning. Logs "bound UDP sockets" once the range is bound; with `count` 0 binds and logs
// nothing.
std::vector<NetworkSocket> bind_udp_socket_range(std::string_view address, std::size_t start_port, std::size_t count,
                                                 std::size_t recv_buf_bytes);

// Sets SO_RCVBUF to `bytes` (saturated at INT_MAX: the option is an int and the kernel caps it
// anyway). A refusal is logged as a warning "failed to set SO_RCVBUF" with the requested size
// and the system error, and reported as false; the socket stays usable either way.
bool set_socket_recv_buffer(const NetworkSocket& socket, std::size_t bytes);

// The receive buffer the kernel granted, in the units SO_RCVBUF is set in (Linux reports twice
// the size it was set to, for its own bookkeeping; this is half of that). Empty when it cannot
// be read.
std::optional<std::size_t> socket_recv_buffer_bytes(const NetworkSocket& socket) noexcept;

// Asks the kernel to attach its count of datagrams this socket dropped (receive buffer full) to
// every datagram received with receive_datagram. A refusal is logged as a warning "failed to
// set SO_RXQ_OVFL" and reported as false; the socket stays usable, without that count.
bool enable_kernel_drop_count(const NetworkSocket& socket);

// What one receive_datagram call got, or one datagram of a receive_datagrams call.
struct ReceivedDatagram {
  // The datagram's real length, even when it was longer than the buffer (only the buffer's
  // worth was copied); -1 on an error.
  std::ptrdiff_t size = -1;
  int error = 0;  // errno when size is -1
  // The kernel's running count of datagrams this socket dropped, modulo 2^32, when the
  // datagram carried it (enable_kernel_drop_count).
  std::optional<std::uint32_t> kernel_drops;
};

// Receives one datagram into `buffer` without waiting.
ReceivedDatagram receive_datagram(const NetworkSocket& socket, std::span<std::uint8_t> buffer) noexcept;

// The most datagrams one receive_datagrams call takes.
inline constexpr std::size_t kMaxReceiveBatch = 16;

// What one receive_datagrams call got: `count` datagrams, or none and the errno in `error`.
struct ReceivedBatch {
  std::size_t count = 0;
  int error = 0;
};

// Receives without waiting as many datagrams as are queued, up to one per buffer (at most
// kMaxReceiveBatch and out.size()), in one system call: datagram i lands in buffers[i] and is
// described by out[i], as receive_datagram would describe it. Nothing queued is an error
// (EAGAIN); an error after some datagrams were taken is reported by the next call.
ReceivedBatch receive_datagrams(const NetworkSocket& socket, std::span<const std::span<std::uint8_t>> buffers,
                                std::span<ReceivedDatagram> out) noexcept;

// The kernel's running count of datagrams this socket dropped, modulo 2^32, read directly
// (SO_MEMINFO); nothing where the kernel does not offer it. A datagram carries the count as it
// stood when the datagram was queued, so drops after the last one queued show only here.
std::optional<std::uint32_t> kernel_drop_count(const NetworkSocket& socket) noexcept;

// The text a socket address is reported as: "host:port", with IPv6 literals in brackets.
std::string socket_address_text(std::string_view address, std::size_t port);

}  // namespace arvex
