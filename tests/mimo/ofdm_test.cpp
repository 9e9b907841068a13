// The OFDM modulation: where each data subcarrier sits in the spectrum, the inverse FFT and
// int16 quantisation undone by demodulation, and the headroom of the samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "dsp/packet.hpp"
#include "dsp/random.hpp"
#include "dsp/receiver_stages.hpp"
#include "dsp/transmitter.hpp"
#include "mimo_test_support.hpp"

namespace arvex::mimo {
namespace {

std::int16_t sample_part(const std::vector<std::uint8_t>& packet, std::size_t t, int part) {
  const std::size_t at = kHeaderBytes + t * kBytesPerSample + 2 * static_cast<std::size_t>(part);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(packet[at] | (packet[at + 1] << 8)));
}

std::vector<std::uint8_t> modulate_tone(FftWorkspace& workspace, const MimoConfig& config,
                                        std::uint32_t s, float amplitude,
                                        QuantiseStats* stats = nullptr) {
  std::vector<Sample> subcarriers(config.data_subcarriers);
  subcarriers[s] = amplitude;
  std::vector<std::uint8_t> packet(config.packet_bytes());
  const QuantiseStats q =
      modulate_packet(workspace, config, make_header(config, 3, 0, 0), subcarriers, packet);
  if (stats != nullptr) *stats = q;
  return packet;
}

TEST(OfdmTest, EachDataSubcarrierIsAToneAtItsBin) {
  // The band runs from the lowest frequency to the highest and skips DC: with N = 256 and
  // S = 192, subcarriers 0..95 are bins 160..255 (negative frequencies), 96..191 bins 1..96.
  const MimoConfig config = MimoConfig::small();
  FftWorkspace workspace(config.fft_size);
  struct Case {
    std::uint32_t subcarrier;
    std::uint32_t bin;
  };
  for (const Case c : {Case{0, 160}, Case{95, 255}, Case{96, 1}, Case{191, 96}}) {
    SCOPED_TRACE(c.subcarrier);
    EXPECT_EQ(config.data_bin(c.subcarrier), c.bin);
    const std::vector<std::uint8_t> packet = modulate_tone(workspace, config, c.subcarrier, 1.0f);
    const double a = time_scale(config);
    for (std::size_t t = 0; t < config.fft_size; ++t) {
      const double phase =
          2.0 * std::numbers::pi * c.bin * static_cast<double>(t) / config.fft_size;
      ASSERT_NEAR(sample_part(packet, t, 0), a * std::cos(phase), 1.0) << t;
      ASSERT_NEAR(sample_part(packet, t, 1), a * std::sin(phase), 1.0) << t;
    }
  }
}

class OfdmPresetTest : public ::testing::TestWithParam<MimoConfig> {};

TEST_P(OfdmPresetTest, DemodulationGivesBackTheSubcarriers) {
  // Subcarriers of the received signal's power (K users): the rounding error after the FFT is
  // some 70 dB below that, a misplaced bin or scale an error of order one.
  const MimoConfig config = GetParam();
  FftWorkspace workspace(config.fft_size);
  Xoshiro256ss rng(5);
  std::vector<Sample> sent(config.data_subcarriers);
  for (Sample& x : sent)
    x = Sample(rng.complex_gaussian() * std::sqrt(static_cast<double>(config.users)));
  const MimoPacketHeader header = make_header(config, 11, config.symbols() - 1, 1);
  std::vector<std::uint8_t> packet(config.packet_bytes());
  modulate_packet(workspace, config, header, sent, packet);

  std::vector<Sample> received(config.data_subcarriers);
  const PacketParse parse = demodulate_packet(workspace, config, packet, received);
  ASSERT_EQ(parse.status, Status::ok);
  EXPECT_EQ(parse.header, header);
  for (std::uint32_t s = 0; s < config.data_subcarriers; ++s)
    ASSERT_LT(std::abs(received[s] - sent[s]), 2e-3f) << s;
}

TEST_P(OfdmPresetTest, FramesKeepTheirHeadroomEvenAtLowSnr) {
  // The rms is 1/16 of full scale; at 0 dB (noise as strong as a user) no sample reaches half of
  // it, and none clips.
  const MimoConfig config = test::with_snr(GetParam(), 0.0);
  const Channel channel = Channel::random(config, 1);
  FrameGenerator generator(config, channel);
  const int frames = config.antennas > 8 ? 2 : 8;
  for (int f = 0; f < frames; ++f) {
    const test::Frame frame = test::generate(generator, static_cast<std::uint64_t>(f));
    EXPECT_EQ(frame.stats.clipped, 0U);
    EXPECT_LT(frame.stats.peak, 32767U / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, OfdmPresetTest,
                         ::testing::Values(MimoConfig::small(), MimoConfig::large()),
                         [](const auto& p) { return p.param.antennas > 8 ? "large" : "small"; });

TEST(OfdmTest, SaturatesAndCountsWhatWouldClip) {
  // A tone far beyond full scale: each component is either in range or pinned at +-32767 on the
  // side of its true value, never wrapped around.
  const MimoConfig config = MimoConfig::small();
  FftWorkspace workspace(config.fft_size);
  QuantiseStats stats;
  const std::uint32_t s = 100;
  const float amplitude = 1000.0f;  // about 100000 counts
  const std::vector<std::uint8_t> packet = modulate_tone(workspace, config, s, amplitude, &stats);
  EXPECT_GT(stats.clipped, config.fft_size);
  EXPECT_EQ(stats.peak, 32767U);
  const double a = amplitude * time_scale(config);
  for (std::size_t t = 0; t < config.fft_size; ++t) {
    const double phase =
        2.0 * std::numbers::pi * config.data_bin(s) * static_cast<double>(t) / config.fft_size;
    for (const auto& [part, ideal] :
         {std::pair{0, a * std::cos(phase)}, std::pair{1, a * std::sin(phase)}}) {
      const double expected = std::clamp(std::nearbyint(ideal), -32767.0, 32767.0);
      ASSERT_NEAR(sample_part(packet, t, part), expected, 1.0) << t;
    }
  }
}

}  // namespace
}  // namespace arvex::mimo
