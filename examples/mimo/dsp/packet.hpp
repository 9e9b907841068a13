#pragma once
// One UDP datagram per antenna and OFDM symbol, little-endian:
//   byte  0  u64 frame id
//   byte  8  u32 packet index = symbol * M + antenna (what Arvex's frame_id_u64le and
//            packet_index_u32le read)
//   byte 12  u16 symbol (pilots 0..K-1, then data)
//   byte 14  u16 antenna
//   byte 16  N time-domain samples, each int16 I then int16 Q
//
// The samples are the unnormalised inverse FFT of the subcarriers times time_scale(config),
// chosen so that the noise-free signal of an average channel has an rms of kRmsCounts per I or Q
// component, 1/16 of int16 full scale. A component clips only 16 standard deviations out (at the
// presets, with noise at an SNR above 0 dB and the spread of per-antenna power across a run,
// still beyond 10), while rounding noise stays about 70 dB below one user's signal. The sender
// saturates what would clip and counts it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/mimo_config.hpp"
#include "dsp/status.hpp"

namespace arvex::mimo {

inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kBytesPerSample = 4;

inline constexpr double kRmsCounts = 2048.0;

// Counts per unit of the unnormalised inverse FFT's output; the receiver divides by N times it.
float time_scale(const MimoConfig& config) noexcept;

struct MimoPacketHeader {
  std::uint64_t frame = 0;
  std::uint32_t index = 0;
  std::uint16_t symbol = 0;
  std::uint16_t antenna = 0;

  friend bool operator==(const MimoPacketHeader&, const MimoPacketHeader&) = default;
};

// The header of `symbol` at `antenna`, its index computed; both must lie in the frame.
MimoPacketHeader make_header(const MimoConfig& config, std::uint64_t frame, std::uint32_t symbol,
                             std::uint32_t antenna) noexcept;

// Writes the header's 16 bytes at the start of `packet`; false, writing nothing, when
// `packet` is shorter than that.
bool write_header(const MimoPacketHeader& header, std::span<std::uint8_t> packet) noexcept;

struct PacketParse {
  Status status = Status::ok;
  MimoPacketHeader header;  // as read; meaningful when status is ok

  explicit operator bool() const noexcept { return status == Status::ok; }
};

// Reads and checks a whole packet: its length is exactly config.packet_bytes() and the header
// names a symbol and antenna of the frame with the matching index.
PacketParse parse_packet(const MimoConfig& config, std::span<const std::uint8_t> packet) noexcept;

}  // namespace arvex::mimo
