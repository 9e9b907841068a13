#pragma once
// The example's random numbers, written out so that the bits, the noise and the channel are the
// same on every platform and standard library (std:: distributions are not). Integer streams
// are exact everywhere; Gaussians go through std::log/cos/sin and may differ in the last ulp.

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>

namespace arvex::mimo {

// SplitMix64's output function (Steele, Lea, Flood 2014): a bijective 64-bit mixer.
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline constexpr std::uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;

// Output n (from 0) of SplitMix64 seeded with `seed`, without running the n before it: what lets
// any slice of a frame's bits be regenerated on its own.
constexpr std::uint64_t splitmix64_at(std::uint64_t seed, std::uint64_t n) noexcept {
  return mix64(seed + (n + 1) * kGoldenGamma);
}

// A seed for one independent stream, from the run's seed, what the stream is for and up to two
// coordinates (a frame, a packet).
constexpr std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t domain, std::uint64_t a = 0,
                                    std::uint64_t b = 0) noexcept {
  return mix64(mix64(mix64(seed ^ mix64(domain)) + a) + b);
}

// xoshiro256** 1.0 (Blackman, Vigna 2018), its state filled from SplitMix64 as its authors advise.
class Xoshiro256ss {
 public:
  explicit constexpr Xoshiro256ss(std::uint64_t seed) noexcept
      : s_{splitmix64_at(seed, 0), splitmix64_at(seed, 1), splitmix64_at(seed, 2),
           splitmix64_at(seed, 3)} {}

  // Starts from a given state, as the reference does (the state must not be all zero).
  static constexpr Xoshiro256ss from_state(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                           std::uint64_t d) noexcept {
    Xoshiro256ss r(0);
    r.s_[0] = a;
    r.s_[1] = b;
    r.s_[2] = c;
    r.s_[3] = d;
    return r;
  }

  constexpr std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, 1), 53 bits.
  constexpr double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Circularly symmetric complex Gaussian of unit variance (each part variance 1/2), by
  // Box-Muller; u1 is kept in (0, 1] so that the logarithm is finite.
  std::complex<double> complex_gaussian() noexcept {
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-std::log(u1));
    const double phase = 2.0 * std::numbers::pi * u2;
    return {r * std::cos(phase), r * std::sin(phase)};
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept {
    return (x << k) | (x >> (64 - k));
  }

  std::uint64_t s_[4];
};

}  // namespace arvex::mimo
