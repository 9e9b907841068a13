#pragma once
// Gray-coded 16-QAM of unit average energy, and the users' pilot sequences.
//
// A label is 4 bits: the upper two choose the in-phase level, the lower two the quadrature level,
// each through the Gray map 00 -> -3, 01 -> -1, 11 -> +1, 10 -> +3 (times 1/sqrt(10)), so that
// neighbouring points differ in one bit.

#include <complex>
#include <cstdint>

#include "dsp/random.hpp"

namespace arvex::mimo {

using Sample = std::complex<float>;

namespace detail {
inline constexpr float kQamUnit = 0.316227766016837933f;  // 1/sqrt(10): unit average energy
inline constexpr float kPamLevel[4] = {-3 * kQamUnit, -1 * kQamUnit, 3 * kQamUnit, 1 * kQamUnit};

// Comparisons only, so that a non-finite input still gives a label in 0..3.
constexpr std::uint8_t decide_pam4(float x) noexcept {
  const bool positive = x > 0.0f;
  const bool inner = x < 2 * kQamUnit && x > -2 * kQamUnit;
  return static_cast<std::uint8_t>((positive ? 2 : 0) | (inner ? 1 : 0));
}
}  // namespace detail

constexpr Sample qam16_symbol(std::uint8_t label) noexcept {
  return {detail::kPamLevel[(label >> 2) & 3], detail::kPamLevel[label & 3]};
}

// The nearest constellation point's label, always in 0..15.
constexpr std::uint8_t qam16_decide(Sample x) noexcept {
  return static_cast<std::uint8_t>(detail::decide_pam4(x.real()) << 2 |
                                   detail::decide_pam4(x.imag()));
}

// Pilot of `user` on data subcarrier s: unit-modulus QPSK, the same in every run and frame so
// that the receiver knows it. Two bits per subcarrier, 32 subcarriers per 64-bit word.
constexpr std::uint64_t pilot_word(std::uint32_t user, std::uint32_t s) noexcept {
  return splitmix64_at(stream_seed(0x70696c6f74ULL, 1, user), s / 32);
}

constexpr Sample pilot_from_word(std::uint64_t word, std::uint32_t s) noexcept {
  constexpr float a = 0.707106781186547524f;
  const auto bits = static_cast<unsigned>(word >> (2 * (s % 32)));
  return {(bits & 1) != 0 ? -a : a, (bits & 2) != 0 ? -a : a};
}

constexpr Sample pilot_symbol(std::uint32_t user, std::uint32_t s) noexcept {
  return pilot_from_word(pilot_word(user, s), s);
}

}  // namespace arvex::mimo
