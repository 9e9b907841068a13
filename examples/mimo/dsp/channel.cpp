/*
 * Builds one run's fixed frequency-domain channel. random() validates the config, draws
 * time-domain taps per (antenna, user) pair from a seeded generator, and evaluates each pair's tap
 * DFT at every data subcarrier's FFT bin into response_ [(s*M+m)*K+k]. column() gathers one user's
 * gains back through gains().
 */
#include "dsp/channel.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include "dsp/random.hpp"

namespace arvex::mimo {

namespace {
constexpr std::uint64_t kChannelDomain = 0x6368616e6e656cULL;  // "channel"
}  // namespace

Channel::Channel(std::uint32_t antennas, std::uint32_t users, std::uint32_t subcarriers)
    : antennas_(antennas),
      users_(users),
      subcarriers_(subcarriers),
      response_(std::size_t{subcarriers} * antennas * users) {}

Channel Channel::random(const MimoConfig& config, std::uint64_t seed) {
  if (const std::string problem = validate(config); !problem.empty()) {
    throw std::invalid_argument("Channel::random: " + problem);
  }
  const std::uint32_t n = config.fft_size;
  const std::uint32_t taps = config.channel_taps;
  Channel channel(config.antennas, config.users, config.data_subcarriers);

  // Precomputed once per call because the exponent is periodic in N.
  std::vector<std::complex<double>> twiddle(n);  // e^{-j 2 pi i / N}
  for (std::uint32_t i = 0; i < n; ++i) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    twiddle[i] = {std::cos(angle), std::sin(angle)};
  }

  Xoshiro256ss rng(stream_seed(seed, kChannelDomain));
  // Scales each drawn tap by sqrt(1/L); with L = 4 that factor is 0.5.
  const double tap_scale = std::sqrt(1.0 / static_cast<double>(taps));
  std::vector<std::complex<double>> h(taps);
  for (std::uint32_t m = 0; m < config.antennas; ++m) {
    for (std::uint32_t k = 0; k < config.users; ++k) {
      // Taps are drawn in antenna-then-user order, so reordering these loops changes which pair
      // gets which taps for the same seed.
      for (auto& tap : h) tap = rng.complex_gaussian() * tap_scale;
      for (std::uint32_t s = 0; s < config.data_subcarriers; ++s) {
        const std::uint64_t bin = config.data_bin(s);
        std::complex<double> sum = 0;
        // For N = 64, bin 10 and tap 7, the index is 70 % 64 = 6.
        for (std::uint32_t l = 0; l < taps; ++l) sum += h[l] * twiddle[(bin * l) % n];
        channel.response_[(std::size_t{s} * config.antennas + m) * config.users + k] = Sample(sum);
      }
    }
  }
  return channel;
}

std::vector<Sample> Channel::column(std::uint32_t k) const {
  std::vector<Sample> out(std::size_t{subcarriers_} * antennas_);
  // Output index is [s * M + m], the same layout estimate_channel uses.
  for (std::uint32_t s = 0; s < subcarriers_; ++s) {
    for (std::uint32_t m = 0; m < antennas_; ++m)
      out[std::size_t{s} * antennas_ + m] = gains(s, m)[k];
  }
  return out;
}

}  // namespace arvex::mimo
