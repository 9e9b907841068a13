// The configuration's checks, the random streams every platform must reproduce, the 16-QAM
// map and the bit check.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dsp/frame_bits.hpp"
#include "dsp/mimo_config.hpp"
#include "dsp/qam16.hpp"
#include "dsp/random.hpp"
#include "mimo_test_support.hpp"

namespace arvex::mimo {
namespace {

// Tests the configuration's validation, the random generators, the 16-QAM mapper and decider, and
// the frame bit counter, each against fixed expectations. validate returns an empty string for a
// valid configuration and otherwise a message naming the field at fault. Each fault case starts
// from the small preset and breaks one field. The generators are checked against reference outputs
// and against sample moments. The bit tests build one frame's sent labels per fixture with
// sent_labels, then compare edited copies with count_bit_errors, which regenerates the expected
// labels from the seed and frame id.
TEST(MimoConfigTest, PresetsAreValidAndFaultsAreNamed) {
  EXPECT_EQ(validate(MimoConfig::small()), "");
  EXPECT_EQ(validate(MimoConfig::large()), "");

  // Each case has a name for the trace, a mutation applied to a copy of the preset, and the field
  // name that validate's message must contain.
  struct Case {
    const char* name;
    std::function<void(MimoConfig&)> change;
    const char* names;
  };
  const Case cases[] = {
      {"no antenna", [](MimoConfig& c) { c.antennas = 0; }, "antennas"},
      {"more antennas than the stack matrices hold",
       [](MimoConfig& c) { c.antennas = kMaxAntennas + 1; }, "antennas"},
      {"more users than antennas", [](MimoConfig& c) { c.users = c.antennas + 1; }, "users"},
      {"odd band", [](MimoConfig& c) { c.data_subcarriers = 191; }, "data_subcarriers"},
      {"band over DC and Nyquist", [](MimoConfig& c) { c.data_subcarriers = c.fft_size; },
       "data_subcarriers"},
      {"block not dividing the band", [](MimoConfig& c) { c.block_size = 7; }, "block_size"},
      {"packet beyond a datagram", [](MimoConfig& c) { c.fft_size = 16384; }, "fft_size"},
      {"symbol beyond u16", [](MimoConfig& c) { c.data_symbols = 65535; }, "data_symbols"},
      {"no tap", [](MimoConfig& c) { c.channel_taps = 0; }, "channel_taps"},
      {"SNR not a number",
       [](MimoConfig& c) { c.snr_db = std::numeric_limits<double>::quiet_NaN(); }, "snr_db"},
  };
  // Every case starts from a fresh small preset, so only one field is wrong at a time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MimoConfig config = MimoConfig::small();
    c.change(config);
    // find returns npos both when the field is absent and when validate returned the empty string
    // of a valid config, so both count as failures. The message is streamed so a failure shows it.
    EXPECT_NE(validate(config).find(c.names), std::string::npos) << validate(config);
  }
}

TEST(MimoRandomTest, ReproducesThePublishedGenerators) {
  // SplitMix64 seeded with 1234567, and xoshiro256** from the state {1, 2, 3, 4}, as their
  // authors' reference code prints them.
  const std::array<std::uint64_t, 5> splitmix = {6457827717110365317ULL, 3203168211198807973ULL,
                                                 9817491932198370423ULL, 4593380528125082431ULL,
                                                 16408922859458223821ULL};
  // splitmix64_at is indexed rather than stepped, so element n must equal the nth reference output
  // for seed 1234567.
  for (std::uint64_t n = 0; n < splitmix.size(); ++n)
    EXPECT_EQ(splitmix64_at(1234567, n), splitmix[n]) << n;

  // from_state sets the four state words directly, unlike the seeding constructor used in the next
  // test.
  Xoshiro256ss xoshiro = Xoshiro256ss::from_state(1, 2, 3, 4);
  // Each next() advances the state, so the expected values must be consumed in this order.
  for (const std::uint64_t expected : {11520ULL, 0ULL, 1509978240ULL, 1215971899390074240ULL}) {
    EXPECT_EQ(xoshiro.next(), expected);
  }
}

TEST(MimoRandomTest, ComplexGaussianHasTheMomentsOfCN01) {
  // 100000 draws: the sample mean of |z|^2 has a standard deviation of 0.3 %, that of |z|^4
  // (variance 20) 0.7 %; a uniform or a one-dimensional draw misses these by far more.
  Xoshiro256ss rng(42);
  constexpr int kDraws = 100000;
  std::complex<double> mean = 0, pseudo = 0;
  double power = 0, fourth = 0;
  for (int i = 0; i < kDraws; ++i) {
    const std::complex<double> z = rng.complex_gaussian();
    mean += z;
    pseudo += z * z;  // zero for a circular draw
    power += std::norm(z);
    fourth += std::norm(z) * std::norm(z);
  }
  // With E|z|^2 = 1, the sample mean has an rms magnitude of sqrt(1/100000) ≈ 0.0032, so 0.01 is
  // about three times that.
  EXPECT_LT(std::abs(mean / double{kDraws}), 0.01);
  // E|z^2|^2 = E|z|^4 = 2, so the mean of z*z has an rms of sqrt(2/100000) ≈ 0.0045, and 0.02 is
  // over four times that.
  EXPECT_LT(std::abs(pseudo / double{kDraws}), 0.02);
  EXPECT_NEAR(power / kDraws, 1.0, 0.02);
  // For CN(0,1), E|z|^4 = 2. The sample mean's deviation is sqrt(20/100000) ≈ 0.014, so 0.06 is
  // about four deviations.
  EXPECT_NEAR(fourth / kDraws, 2.0, 0.06);
}

TEST(Qam16Test, GrayMappedUnitEnergyAndDecidedBack) {
  double energy = 0;
  // Neighbours are 2 * kQamUnit apart, so boundaries lie kQamUnit from each point. A per-component
  // nudge of 0.99 * kQamUnit stays inside the point's own region.
  const float nudge = 0.99f * detail::kQamUnit;  // just short of the decision boundary
  for (std::uint8_t label = 0; label < 16; ++label) {
    SCOPED_TRACE(int{label});
    const Sample x = qam16_symbol(label);
    // Each label is equally likely, so dividing each point's power by 16 gives the average energy,
    // which must reach 1.
    energy += std::norm(x) / 16;
    for (const Sample d : {Sample{0, 0}, Sample{nudge, nudge}, Sample{-nudge, nudge},
                           Sample{nudge, -nudge}, Sample{-nudge, -nudge}}) {
      EXPECT_EQ(qam16_decide(x + d), label);
    }
    // Only grid-adjacent points are exactly 2 * kQamUnit away; diagonal ones are 2√2 * kQamUnit
    // away. Gray mapping requires adjacent labels to differ in exactly one bit.
    for (std::uint8_t other = 0; other < 16; ++other) {
      if (std::abs(std::abs(qam16_symbol(other) - x) - 2 * detail::kQamUnit) < 1e-4f) {
        EXPECT_EQ(std::popcount(static_cast<unsigned>(label ^ other)), 1)
            << "neighbour " << int{other};
      }
    }
  }
  EXPECT_NEAR(energy, 1.0, 1e-6);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Non-finite input must still yield a label below 16, one usable as an index.
  for (const Sample x : {Sample{nan, nan}, Sample{inf, -inf}, Sample{nan, 0.1f}})
    EXPECT_LT(qam16_decide(x), 16);
}

class FrameBitsTest : public ::testing::Test {
 protected:
  // sent_ is sized to one frame's labels and filled from offset 0, so it holds the whole of frame
  // kFrame.
  FrameBitsTest() : sent_(config_.labels_per_frame()) { sent_labels(config_, kFrame, 0, sent_); }

  static constexpr std::uint64_t kFrame = 7;
  const MimoConfig config_ = MimoConfig::small();
  std::vector<std::uint8_t> sent_;
};

TEST_F(FrameBitsTest, CountsEveryWrongBitAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::uint64_t errors;
  };
  // Expected counts: XOR 0x4 flips one bit. XOR 0xF flips all four bits of a label. Bit 4 lies
  // outside the 4-bit label but still counts as one error. Three extra labels count as 4 bits
  // each, giving 3 * 4 = 12.
  const Case cases[] = {
      {"as sent", [](auto&) {}, 0},
      {"one bit", [](auto& l) { l[5] ^= 0x4; }, 1},
      {"a whole label", [](auto& l) { l.back() ^= 0xF; }, 4},
      {"a bit above the label", [](auto& l) { l[0] |= 0x10; }, 1},
      {"three labels past the end",
       [](auto& l) {
         l.insert(l.end(), {0, 0, 0});
       },
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> labels = sent_;
    c.change(labels);
    EXPECT_EQ(count_bit_errors(config_, kFrame, labels), c.errors);
  }
}

TEST_F(FrameBitsTest, AFrameDependsOnSeedAndIdOnly) {
  // Another frame's (or seed's) labels are unrelated: about half of their bits differ
  // (12288 bits: a standard deviation of 0.45 %).
  const auto error_rate = [&](const MimoConfig& config, std::uint64_t frame) {
    // Each label carries 4 bits, so dividing by 4 * sent_.size() gives the fraction of bits in
    // error.
    return static_cast<double>(count_bit_errors(config, frame, sent_)) /
           static_cast<double>(4 * sent_.size());
  };
  // For p = 0.5 over 12288 bits, the deviation is sqrt(0.25 / 12288) ≈ 0.0045, so ±0.05 is about
  // eleven deviations.
  EXPECT_NEAR(error_rate(config_, kFrame + 1), 0.5, 0.05);
  MimoConfig other_seed = config_;
  other_seed.seed += 1;
  EXPECT_NEAR(error_rate(other_seed, kFrame), 0.5, 0.05);
  // with_snr changes only snr_db, so an exact zero shows that the labels do not depend on it.
  EXPECT_EQ(error_rate(test::with_snr(config_, 3.0), kFrame), 0.0)
      << "the SNR does not change the bits";
}

TEST_F(FrameBitsTest, ABlockIsRegeneratedAndCheckedOnItsOwn) {
  // A block carries block_size subcarriers for each user, so its labels span block_size * users
  // entries.
  const std::size_t length = std::size_t{config_.block_size} * config_.users;
  // The arguments follow equalise_frame's order: data symbol 2, block 3.
  const std::size_t offset = label_offset(config_, 2, 3);
  std::vector<std::uint8_t> block(length);
  // Passing the offset regenerates only this slice, which must match the same span of the whole
  // frame.
  sent_labels(config_, kFrame, offset, block);
  EXPECT_TRUE(
      std::equal(block.begin(), block.end(), sent_.begin() + static_cast<std::ptrdiff_t>(offset)));
  EXPECT_EQ(count_bit_errors(config_, kFrame, block, offset), 0U);
  // Shifting the offset by users labels compares against the next subcarrier's labels. About half
  // of the 4 * length bits then differ, which is well above length, a quarter of them.
  EXPECT_GT(count_bit_errors(config_, kFrame, block, offset + config_.users), length)
      << "a misplaced block";
}

}  // namespace
}  // namespace arvex::mimo
