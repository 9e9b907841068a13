#pragma once
// The shape of one run of the MIMO uplink example: antennas, users, the OFDM grid, the frame
// layout and the channel. The transmitter, every receiver stage and the bit check read the same
// MimoConfig; its derived sizes are the buffer sizes the stages expect.

#include <cstddef>
#include <cstdint>
#include <string>

namespace arvex::mimo {

// Compile-time capacities of the zero-forcing stage: its matrices live on the stack.
inline constexpr std::uint32_t kMaxAntennas = 64;
inline constexpr std::uint32_t kMaxUsers = 16;

// A frame is `users` pilot symbols (symbol k carries user k's pilot, the others are silent)
// followed by `data_symbols` data symbols in which every user sends 16-QAM on every data
// subcarrier. Each symbol reaches each antenna as one packet of fft_size time-domain samples.
struct MimoConfig {
  std::uint32_t antennas = 8;    // M
  std::uint32_t users = 4;       // K, at most M
  std::uint32_t fft_size = 256;  // N
  // S: a band around DC, half below and half above it, DC left out.
  std::uint32_t data_subcarriers = 192;
  std::uint32_t data_symbols = 4;  // D
  std::uint32_t block_size = 16;   // subcarriers per zero-forcing block; divides S
  std::uint32_t channel_taps = 4;  // L: delay taps of the random channel
  // Received power of one user at one antenna on one subcarrier over the noise power there
  // (the channel has unit average gain and the constellations unit average energy).
  double snr_db = 30.0;
  std::uint64_t seed = 1;  // bits and noise; the channel takes its own seed

  // M=8, K=4, N=256: thousands of frames per second on one core.
  static MimoConfig small() noexcept;
  // M=32, K=8, N=1024: a workload that needs several cores to keep up.
  static MimoConfig large() noexcept;

  std::uint32_t symbols() const noexcept { return users + data_symbols; }
  std::uint32_t packets_per_frame() const noexcept { return symbols() * antennas; }
  std::size_t packet_bytes() const noexcept;
  std::uint32_t blocks() const noexcept { return data_subcarriers / block_size; }
  // One 4-bit label per user, data subcarrier and data symbol.
  std::size_t labels_per_frame() const noexcept {
    return std::size_t{data_symbols} * data_subcarriers * users;
  }
  std::size_t bits_per_frame() const noexcept { return 4 * labels_per_frame(); }
  double noise_variance() const noexcept;
  // FFT bin of data subcarrier `s`: subcarriers run from the lowest frequency to the highest,
  // S/2 negative bins (N - S/2 .. N - 1) then S/2 positive ones (1 .. S/2).
  std::uint32_t data_bin(std::uint32_t s) const noexcept {
    const std::uint32_t half = data_subcarriers / 2;
    return s < half ? fft_size - half + s : s - half + 1;
  }
};

// Why `config` cannot be used, or an empty string when it can.
std::string validate(const MimoConfig& config);

}  // namespace arvex::mimo
