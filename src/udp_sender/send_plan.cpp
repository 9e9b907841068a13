/*
 * Vets a SendPlan by running its checks in a fixed order and returning the first failure as a
 * message that names the offending values, or nothing when every check passes. The order matters
 * because later checks do arithmetic that earlier ones make safe. The zero tests on sockets,
 * packets_per_frame and frames come before any `- 1` or division by them. The range tests on
 * ports, frame ids and packet totals are written so that they cannot themselves wrap around in 64
 * bits.
 */
#include "udp_sender/send_plan.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "network/packet_format.hpp"

namespace arvex {

namespace {

constexpr std::uint64_t kMaxPort = 65535;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<std::string> check_plan(const SendPlan& plan) {
  if (plan.host.empty()) return "the host is empty";
  if (plan.start_port == 0 || plan.start_port > kMaxPort) {
    return fmt::format("port {} is not in 1..{}", plan.start_port, kMaxPort);
  }
  if (plan.sockets == 0) return "the number of sockets must be at least 1";
  // Compares against the room left rather than adding, so that nothing wraps. With start_port
  // 65530, 6 sockets end at port 65535 and pass, while 7 sockets fail.
  if (plan.sockets - 1 > kMaxPort - plan.start_port) {
    return fmt::format("{} sockets from port {} go beyond port {}", plan.sockets, plan.start_port, kMaxPort);
  }
  if (plan.packet_length < kPacketHeaderBytes) {
    return fmt::format("packet length {} is shorter than the {}-byte header", plan.packet_length,
                       kPacketHeaderBytes);
  }
  if (plan.packet_length > kMaxUdpPayload) {
    return fmt::format("packet length {} exceeds the largest UDP payload ({} bytes)", plan.packet_length,
                       kMaxUdpPayload);
  }
  // An oversized datagram is one byte longer than packet_length, so at the payload maximum it
  // could not be sent.
  if (plan.oversized_packets > 0 && plan.packet_length == kMaxUdpPayload) {
    return fmt::format("oversized packets cannot be longer than the largest UDP payload ({} bytes)", kMaxUdpPayload);
  }
  if (plan.packets_per_frame == 0) return "the number of packets per frame must be at least 1";
  // Packet indices run from 0 to packets_per_frame - 1. For example, 2^32 packets per frame still
  // fit, because the last index is 2^32 - 1.
  if (plan.packets_per_frame - 1 > std::numeric_limits<std::uint32_t>::max()) {
    return fmt::format("{} packets per frame do not fit the 32-bit packet index", plan.packets_per_frame);
  }
  if (plan.frames == 0) return "the number of frames must be at least 1";
  // Keeps first_frame + frames - 1 from wrapping, so last_frame below is exact.
  if (plan.frames - 1 > kMaxU64 - plan.first_frame) {
    return fmt::format("{} frames from frame {} go beyond the 64-bit frame id", plan.frames, plan.first_frame);
  }
  // Tests frames * packets_per_frame by dividing instead of multiplying, which is safe because
  // packets_per_frame is at least 1 by this point. The product at frame_packets below cannot
  // overflow.
  if (plan.frames > kMaxU64 / plan.packets_per_frame) {
    return fmt::format("{} frames of {} packets are too many packets to count", plan.frames,
                       plan.packets_per_frame);
  }
  // NaN compares false with `< 0`, so isfinite is what rejects both NaN and infinities.
  if (!std::isfinite(plan.rate) || plan.rate < 0) {
    return fmt::format("rate {} is not a number of packets per second >= 0", plan.rate);
  }
  const std::uint64_t last_frame = plan.first_frame + (plan.frames - 1);
  if (plan.send_first && (*plan.send_first < plan.first_frame || *plan.send_first > last_frame)) {
    return fmt::format("frame {} to send first is not among the frames sent ({}..{})", *plan.send_first,
                       plan.first_frame, last_frame);
  }
  const std::uint64_t frame_packets = plan.frames * plan.packets_per_frame;
  // Equality is allowed: every frame packet may be duplicated once.
  if (plan.duplicates > frame_packets) {
    return fmt::format("{} duplicates exceed the {} frame packets of the run", plan.duplicates, frame_packets);
  }
  if (plan.late > 0) {
    // A lag of 0 would re-send a packet right after its own frame: a duplicate, not a late one.
    if (plan.late_lag == 0) return "the late lag must be at least 1 frame";
    // The test `late > frames` comes first so that `frames - late` cannot underflow. With 10
    // frames and 3 late packets, a lag of 7 passes and a lag of 8 fails.
    if (plan.late > plan.frames || plan.late_lag > plan.frames - plan.late) {
      return fmt::format("{} late packets with a lag of {} frames need {} + {} frames, the run has {}", plan.late,
                         plan.late_lag, plan.late_lag, plan.late, plan.frames);
    }
  }
  return std::nullopt;
}

}  // namespace arvex
