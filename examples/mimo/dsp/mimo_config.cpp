/*
 * Builds the two preset shapes, derives the packet size and noise variance, and checks a config
 * against the limits the packet format and receiver stages rely on. validate tests the fields in a
 * fixed order and returns only the first fault, so each later check may rely on the earlier ones
 * having passed.
 */
#include "dsp/mimo_config.hpp"

#include <cmath>

#include "dsp/packet.hpp"

namespace arvex::mimo {

MimoConfig MimoConfig::small() noexcept {
  return MimoConfig{};
}

MimoConfig MimoConfig::large() noexcept {
  MimoConfig config;
  config.antennas = 32;
  config.users = 8;
  config.fft_size = 1024;
  config.data_subcarriers = 768;
  config.data_symbols = 12;
  config.block_size = 32;
  return config;
}

std::size_t MimoConfig::packet_bytes() const noexcept {
  return kHeaderBytes + std::size_t{fft_size} * kBytesPerSample;
}

double MimoConfig::noise_variance() const noexcept {
  // Linear noise power for unit signal power: 30 dB gives 10^(-3) = 0.001.
  return std::pow(10.0, -snr_db / 10.0);
}

std::string validate(const MimoConfig& c) {
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  if (c.antennas < 1 || c.antennas > kMaxAntennas) {
    return "antennas " + n(c.antennas) + " outside 1.." + n(kMaxAntennas);
  }
  if (c.users < 1 || c.users > c.antennas || c.users > kMaxUsers) {
    return "users " + n(c.users) + " outside 1..min(antennas, " + n(kMaxUsers) + ")";
  }
  // One UDP datagram per packet.
  if (c.fft_size < 4 || kHeaderBytes + std::size_t{c.fft_size} * kBytesPerSample > 65507) {
    // 65507 is the largest IPv4 UDP payload; with 16 header bytes and 4 bytes per sample, (65507 -
    // 16) / 4 rounds down to 16372.
    return "fft_size " + n(c.fft_size) + " outside 4..16372 (a packet must fit a UDP datagram)";
  }
  // fft_size - 2 cannot wrap here because fft_size >= 4 already passed; evenness lets data_bin
  // split S into two equal halves.
  if (c.data_subcarriers < 2 || c.data_subcarriers % 2 != 0 ||
      c.data_subcarriers > c.fft_size - 2) {
    return "data_subcarriers " + n(c.data_subcarriers) +
           " must be even and in 2..fft_size-2 (DC and Nyquist stay empty)";
  }
  if (c.block_size < 1 || c.data_subcarriers % c.block_size != 0) {
    return "block_size " + n(c.block_size) + " must divide data_subcarriers " +
           n(c.data_subcarriers);
  }
  // The header carries the symbol as u16.
  if (c.data_symbols < 1 || c.data_symbols > 65535 - c.users) {
    // users already lies in 1..64, so 65535 - users cannot wrap, and the last symbol number, users
    // + data_symbols - 1, stays below 65535.
    return "data_symbols " + n(c.data_symbols) + " outside 1.." + n(65535 - c.users);
  }
  if (c.channel_taps < 1 || c.channel_taps > c.fft_size) {
    return "channel_taps " + n(c.channel_taps) + " outside 1..fft_size";
  }
  if (!std::isfinite(c.snr_db)) return "snr_db is not finite";
  return {};
}

}  // namespace arvex::mimo
