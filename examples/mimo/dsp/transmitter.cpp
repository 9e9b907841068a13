/*
 * Simulates what the receive antennas pick up and packs it as packets. For each symbol,
 * FrameGenerator builds what every user sends: a pilot from one user, or 16-QAM from random
 * labels. It passes that through the channel and adds Gaussian noise per antenna, then gives each
 * antenna's subcarriers to modulate_packet. modulate_packet puts them on their FFT bins, inverts
 * the transform in the workspace and writes the header plus int16 samples, and the per-packet clip
 * counts are merged into one QuantiseStats per frame.
 */
#include "dsp/transmitter.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "dsp/frame_bits.hpp"
#include "dsp/random.hpp"

namespace arvex::mimo {

namespace {

constexpr std::uint64_t kNoiseDomain = 0x6e6f697365ULL;  // "noise"
// The limit is symmetric, so -32768 is never written and the magnitude taken for peak always fits.
constexpr float kFullScale = 32767.0f;

void check(bool ok, const char* what, const std::string& detail) {
  if (!ok) throw std::invalid_argument(std::string(what) + ": " + detail);
}

// Runs in the member initialiser list, so an invalid config throws before workspace_ is planned
// with its fft_size.
const MimoConfig& checked(const MimoConfig& config) {
  const std::string problem = validate(config);
  check(problem.empty(), "FrameGenerator", problem);
  return config;
}

// Rounds to the nearest count, saturating symmetrically.
std::int16_t quantise(float x, QuantiseStats& stats) noexcept {
  float r = std::nearbyint(x);
  // Written as a negated range test so that NaN, for which both comparisons are false, is counted
  // as clipped too. For example, 40000.4 rounds to 40000 and becomes 32767.
  if (!(r <= kFullScale && r >= -kFullScale)) {
    ++stats.clipped;
    r = r > 0 ? kFullScale : -kFullScale;  // NaN ends up at -full scale
  }
  const auto value = static_cast<std::int16_t>(static_cast<int>(r));
  stats.peak = std::max(stats.peak, static_cast<std::uint32_t>(value < 0 ? -value : value));
  return value;
}

// Little-endian: -2 (0xFFFE) is written as the bytes 0xFE, 0xFF.
void put_i16(std::uint8_t* out, std::int16_t v) noexcept {
  const auto u = static_cast<std::uint16_t>(v);
  out[0] = static_cast<std::uint8_t>(u);
  out[1] = static_cast<std::uint8_t>(u >> 8);
}

}  // namespace

// Clip counts add up, while peak keeps the largest over all merged packets.
void QuantiseStats::add(const QuantiseStats& other) noexcept {
  clipped += other.clipped;
  peak = std::max(peak, other.peak);
}

QuantiseStats modulate_packet(FftWorkspace& workspace, const MimoConfig& config,
                              const MimoPacketHeader& header, std::span<const Sample> subcarriers,
                              std::span<std::uint8_t> packet) {
  check(workspace.size() == config.fft_size, "modulate_packet", "workspace of another FFT size");
  check(subcarriers.size() == config.data_subcarriers, "modulate_packet",
        std::to_string(subcarriers.size()) + " subcarriers, expected " +
            std::to_string(config.data_subcarriers));
  check(packet.size() == config.packet_bytes(), "modulate_packet",
        "packet of " + std::to_string(packet.size()) + " bytes, expected " +
            std::to_string(config.packet_bytes()));

  const std::span<Sample> buffer = workspace.buffer();
  // Bins that are not data subcarriers must stay zero, because only the data bins are written
  // below.
  std::fill(buffer.begin(), buffer.end(), Sample{});
  const float scale = time_scale(config);
  for (std::uint32_t s = 0; s < config.data_subcarriers; ++s)
    buffer[config.data_bin(s)] = subcarriers[s] * scale;
  workspace.backward();

  write_header(header, packet);
  QuantiseStats stats;
  std::uint8_t* out = packet.data() + kHeaderBytes;
  for (const Sample x : buffer) {
    put_i16(out, quantise(x.real(), stats));
    put_i16(out + 2, quantise(x.imag(), stats));
    out += kBytesPerSample;
  }
  return stats;
}

FrameGenerator::FrameGenerator(const MimoConfig& config, const Channel& channel)
    : config_(checked(config)), channel_(&channel), workspace_(config.fft_size) {
  check(channel.antennas() == config.antennas && channel.users() == config.users &&
            channel.subcarriers() == config.data_subcarriers,
        "FrameGenerator", "channel of another shape than the config");
  labels_.resize(std::size_t{config.data_subcarriers} * config.users);
  sent_.resize(labels_.size());
  received_.resize(config.data_subcarriers);
}

QuantiseStats FrameGenerator::generate(std::uint64_t frame, std::span<std::uint8_t> packets) {
  check(packets.size() == frame_bytes(), "FrameGenerator::generate",
        std::to_string(packets.size()) + " bytes, expected " + std::to_string(frame_bytes()));
  const MimoConfig& c = config_;
  const std::uint32_t users = c.users;
  const float noise_scale = static_cast<float>(std::sqrt(c.noise_variance()));
  QuantiseStats stats;

  for (std::uint32_t t = 0; t < c.symbols(); ++t) {
    // The first K symbols are pilots. sent_ is cleared, so on each subcarrier only user t's entry
    // holds a value.
    if (t < users) {
      // Pilot symbol t: user t alone sends its pilot.
      std::fill(sent_.begin(), sent_.end(), Sample{});
      for (std::uint32_t s = 0; s < c.data_subcarriers; ++s)
        sent_[std::size_t{s} * users + t] = pilot_symbol(t, s);
    } else {
      // Fills all S * K labels of data symbol t - K, starting at that symbol's block-0 offset.
      sent_labels(c, frame, label_offset(c, t - users, 0), labels_);
      for (std::size_t i = 0; i < labels_.size(); ++i) sent_[i] = qam16_symbol(labels_[i]);
    }
    for (std::uint32_t m = 0; m < c.antennas; ++m) {
      const MimoPacketHeader header = make_header(c, frame, t, m);
      // Seeded per packet from the config seed, the frame and the packet index, so the noise does
      // not depend on the order in which packets are generated.
      Xoshiro256ss noise(stream_seed(c.seed, kNoiseDomain, frame, header.index));
      for (std::uint32_t s = 0; s < c.data_subcarriers; ++s) {
        const std::span<const Sample> h = channel_->gains(s, m);
        const Sample* x = sent_.data() + std::size_t{s} * users;
        Sample y{};
        // y = sum over users k of H(m, k) x_k on subcarrier s.
        for (std::uint32_t k = 0; k < users; ++k) y += h[k] * x[k];
        received_[s] = y + Sample(noise.complex_gaussian()) * noise_scale;
      }
      // Packet i sits at byte i * packet_bytes(). For example, with M = 8, symbol 2 on antenna 3
      // is packet 19.
      const std::span<std::uint8_t> packet =
          packets.subspan(std::size_t{header.index} * c.packet_bytes(), c.packet_bytes());
      stats.add(modulate_packet(workspace_, c, header, received_, packet));
    }
  }
  return stats;
}

QuantiseStats generate_frame(const MimoConfig& config, const Channel& channel, std::uint64_t frame,
                             std::span<std::uint8_t> packets) {
  FrameGenerator generator(config, channel);
  return generator.generate(frame, packets);
}

}  // namespace arvex::mimo
