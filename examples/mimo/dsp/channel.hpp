#pragma once
// The uplink channel of one run: fixed, random, frequency-selective Rayleigh fading.
//
// Each (antenna, user) pair gets L delay taps drawn i.i.d. CN(0, 1/L): the tap powers sum to
// one, so the gain on every subcarrier is CN(0, 1) (Rayleigh) while neighbouring subcarriers
// are correlated and the band as a whole is frequency-selective. The transmitter applies it per
// subcarrier, which is what a cyclic prefix at least L samples long gives once removed; the
// packets carry the N samples after that removal. Shared read-only by any number of threads.

#include <cstdint>
#include <span>
#include <vector>

#include "dsp/mimo_config.hpp"
#include "dsp/qam16.hpp"

namespace arvex::mimo {

class Channel {
 public:
  // Throws std::invalid_argument when validate(config) refuses it.
  static Channel random(const MimoConfig& config, std::uint64_t seed);

  std::uint32_t antennas() const noexcept { return antennas_; }
  std::uint32_t users() const noexcept { return users_; }
  std::uint32_t subcarriers() const noexcept { return subcarriers_; }

  // The K users' gains at antenna m on data subcarrier s.
  std::span<const Sample> gains(std::uint32_t s, std::uint32_t m) const noexcept {
    return {response_.data() + (std::size_t{s} * antennas_ + m) * users_, users_};
  }

  // User k's column of H on every data subcarrier, laid out as estimate_channel writes its
  // estimate ([s * M + m]): the true channel in place of the estimate.
  std::vector<Sample> column(std::uint32_t k) const;

 private:
  Channel(std::uint32_t antennas, std::uint32_t users, std::uint32_t subcarriers);

  std::uint32_t antennas_;
  std::uint32_t users_;
  std::uint32_t subcarriers_;
  std::vector<Sample> response_;  // [(s * M + m) * K + k]
};

}  // namespace arvex::mimo
