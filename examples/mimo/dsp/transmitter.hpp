#pragma once
// The K users' uplink as the M antennas receive it, one frame at a time, written as the
// packets a radio front end would send: what the UDP sender transmits and what tests decode.
//
// Per frame: random labels (frame_bits.hpp) mapped to 16-QAM, pilots in the first K symbols,
// the channel and white Gaussian noise applied per subcarrier at the configured SNR (noise on
// the data subcarriers only: the receiver never reads the others), an inverse FFT per antenna
// and symbol, and int16 quantisation.
//
// The samples' scale is part of the packet format (packet.hpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/channel.hpp"
#include "dsp/fft_workspace.hpp"
#include "dsp/mimo_config.hpp"
#include "dsp/packet.hpp"

namespace arvex::mimo {

struct QuantiseStats {
  std::uint64_t clipped = 0;  // I or Q components saturated to +-32767
  std::uint32_t peak = 0;     // largest |I| or |Q| written

  void add(const QuantiseStats& other) noexcept;
};

// Writes one packet: `header`, then the inverse FFT of `subcarriers` (S values, data subcarrier
// order) scaled and rounded to int16. Throws std::invalid_argument when a size does not match
// the config.
QuantiseStats modulate_packet(FftWorkspace& workspace, const MimoConfig& config,
                              const MimoPacketHeader& header, std::span<const Sample> subcarriers,
                              std::span<std::uint8_t> packet);

// Generates whole frames into one buffer of packets_per_frame() packets, packet i (the header's
// index) at byte i * packet_bytes(). Holds its own workspace and scratch, so a generator on
// each thread runs without sharing; `channel` is read, and must outlive the generator.
class FrameGenerator {
 public:
  // Throws std::invalid_argument when the config is invalid or the channel has another shape.
  FrameGenerator(const MimoConfig& config, const Channel& channel);

  const MimoConfig& config() const noexcept { return config_; }
  std::size_t frame_bytes() const noexcept {
    return std::size_t{config_.packets_per_frame()} * config_.packet_bytes();
  }

  // Throws std::invalid_argument when `packets` is not frame_bytes() long.
  QuantiseStats generate(std::uint64_t frame, std::span<std::uint8_t> packets);

 private:
  MimoConfig config_;
  const Channel* channel_;
  FftWorkspace workspace_;
  std::vector<std::uint8_t> labels_;  // one data symbol's, [s * K + k]
  std::vector<Sample> sent_;          // what the users send in one symbol, [s * K + k]
  std::vector<Sample> received_;      // one antenna's subcarriers
};

// A one-off FrameGenerator: plans and allocates on every call.
QuantiseStats generate_frame(const MimoConfig& config, const Channel& channel, std::uint64_t frame,
                             std::span<std::uint8_t> packets);

// Packet i of a frame buffer laid out as FrameGenerator writes it.
inline std::span<const std::uint8_t> packet_in_frame(const MimoConfig& config,
                                                     std::span<const std::uint8_t> frame,
                                                     std::uint32_t i) noexcept {
  return frame.subspan(std::size_t{i} * config.packet_bytes(), config.packet_bytes());
}

}  // namespace arvex::mimo
