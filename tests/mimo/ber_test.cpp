// Bit error rates at low SNR against the textbook figure for zero forcing over i.i.d. Rayleigh
// fading, with the true channel and with the receiver's own least-squares estimates.
//
// Reference. With H (M x K) of i.i.d. CN(0, 1) entries and perfect knowledge of it, zero forcing
// leaves stream k an SNR of rho / [(H^H H)^-1]_kk, where rho is the per-user SNR (the config's
// snr_db). 1 / [(H^H H)^-1]_kk is Gamma(M - K + 1, 1) distributed, i.e. chi^2 with 2(M - K + 1)
// degrees of freedom over 2: diversity order M - K + 1 (Tse & Viswanath, Fundamentals of
// Wireless Communication, 2005, section 8.3.1; Winters, Salz & Gitlin, IEEE Trans. Commun. 1994).
//
// Gray-coded 16-QAM at symbol SNR g is two Gray 4-PAM streams with levels +-d, +-3d, d^2 =
// Es / 10, in noise of variance N0 / 2 per dimension; with a = d / sqrt(N0 / 2) = sqrt(g / 5):
//   sign bit:   wrong from +-d with Q(a), from +-3d with Q(3a)
//   inner bit:  from +-d it flips past +-2d (Q(a)) or past -+2d (Q(3a)); from +-3d it lands
//               inside (-2d, 2d) with Q(a) - Q(5a)
// so per bit P_b(g) = (3 Q(a) + 2 Q(3a) - Q(5a)) / 4, exact in AWGN (Cho & Yoon, IEEE Trans.
// Commun. 50(7), 2002; its first term is Proakis' (3/4) Q(sqrt(g / 5))). The post-ZF noise is
// circular Gaussian, so the reference BER is E[P_b(rho X)], X ~ Gamma(M - K + 1, 1), integrated
// below by Simpson's rule.
//
// With least-squares estimates from one unit pilot, H_est = H + E with E ~ CN(0, s2), s2 = 1 /
// rho. Writing H = H_est / (1 + s2) + F with F independent of H_est (variance s2 / (1 + s2)) and
// treating F x as extra Gaussian noise (as Hassibi & Hochwald, IEEE Trans. Inf. Theory 2003, do)
// gives the same Gamma law at the effective SNR rho / (K + 1 + s2): estimation costs about
// 10 log10(K + 1) dB.
//
// Sample size. The channel here spreads its taps over the whole symbol (channel_taps = N), so
// every subcarrier sees an independent H. A case runs 16 channels x 1 frame x 192 subcarriers
// x 4 data symbols x K users x 4 bits (196608 bits for K = 4) and expects about 750 errors
// (370 for K = 2). Two spreads add up: the count's own, 1 / sqrt(750) = 3.7 % (5.2 % for K = 2),
// and the fading's, sqrt((E[P_b^2] / E[P_b]^2 - 1) / 3072 subcarriers) = sqrt(4.8 / 3072) = 4.0 %
// (3.2 % for K = 2), counting one draw per subcarrier although the K streams are partly
// independent. Together at most 6.1 %: the +-35 % band is more than five standard deviations
// wide, while a lost decibel moves the BER by 35-50 % and a wrong diversity order by far more.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/frame_bits.hpp"
#include "dsp/sequential_receiver.hpp"
#include "mimo_test_support.hpp"

namespace arvex::mimo {
namespace {

double q_function(double x) {
  return 0.5 * std::erfc(x / std::sqrt(2.0));
}

double ber_16qam_awgn(double snr) {
  const double a = std::sqrt(snr / 5.0);
  return (3 * q_function(a) + 2 * q_function(3 * a) - q_function(5 * a)) / 4;
}

// E[P_b(snr X)], X ~ Gamma(order, 1), by Simpson's rule on [0, 80] (the density's tail beyond is
// below 1e-25 for the orders used here).
double ber_16qam_fading(double snr, int order) {
  constexpr int kIntervals = 20000;
  constexpr double kUpper = 80.0;
  const double h = kUpper / kIntervals;
  const double norm = std::tgamma(order);
  double sum = 0;
  for (int i = 0; i <= kIntervals; ++i) {
    const double x = i * h;
    const double weight = (i == 0 || i == kIntervals) ? 1 : (i % 2 == 1 ? 4 : 2);
    sum += weight * ber_16qam_awgn(snr * x) * std::pow(x, order - 1) * std::exp(-x) / norm;
  }
  return sum * h / 3;
}

struct BerCase {
  const char* name;
  std::uint32_t antennas;
  std::uint32_t users;
  double snr_db;
  bool estimated;  // the receiver's own estimates, else the true channel
};

void PrintTo(const BerCase& c, std::ostream* os) {
  *os << c.name;
}

class BitErrorRateTest : public ::testing::TestWithParam<BerCase> {};

TEST_P(BitErrorRateTest, LiesWithinABandAroundTheZeroForcingReference) {
  const BerCase& c = GetParam();
  MimoConfig config = MimoConfig::small();
  config.antennas = c.antennas;
  config.users = c.users;
  config.snr_db = c.snr_db;
  config.channel_taps = config.fft_size;

  const double rho = std::pow(10.0, c.snr_db / 10.0);
  const double effective = c.estimated ? rho / (c.users + 1 + 1 / rho) : rho;
  const double reference = ber_16qam_fading(effective, static_cast<int>(c.antennas - c.users + 1));

  std::uint64_t errors = 0;
  std::uint64_t bits = 0;
  SequentialReceiver receiver(config);
  std::vector<std::uint8_t> labels(config.labels_per_frame());
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    const Channel channel = Channel::random(config, 100 + seed);
    FrameGenerator generator(config, channel);
    const test::Frame frame = test::generate(generator, seed);
    if (c.estimated) {
      ASSERT_EQ(receiver.receive_frame(frame.packets, labels).status, Status::ok);
    } else {
      const test::TrueColumns truth(channel);
      labels = test::equalise_frame(config, test::demodulate_all(config, frame), truth.views);
    }
    errors += count_bit_errors(config, frame.id, labels);
    bits += config.bits_per_frame();
  }
  const double ber = static_cast<double>(errors) / static_cast<double>(bits);
  RecordProperty("ber", std::to_string(ber));
  RecordProperty("reference", std::to_string(reference));
  EXPECT_GT(ber, reference * 0.65) << errors << " errors in " << bits << " bits";
  EXPECT_LT(ber, reference * 1.35) << errors << " errors in " << bits << " bits";
}

INSTANTIATE_TEST_SUITE_P(ZeroForcing, BitErrorRateTest,
                         ::testing::Values(BerCase{"true_channel_8x4_10dB", 8, 4, 10.0, false},
                                           BerCase{"true_channel_8x2_8dB", 8, 2, 8.0, false},
                                           BerCase{"estimated_channel_8x4_17dB", 8, 4, 17.0, true}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace arvex::mimo
