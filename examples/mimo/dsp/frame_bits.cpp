#include "dsp/frame_bits.hpp"

#include <array>
#include <bit>

#include "dsp/random.hpp"

namespace arvex::mimo {

namespace {

constexpr std::uint64_t kBitsDomain = 0x62697473;  // "bits"
constexpr std::size_t kLabelsPerWord = 16;

// Set bits per byte, looked up: without a popcount instruction in the portable build,
// std::popcount is a call into the compiler's runtime library for every label.
constexpr std::array<std::uint8_t, 256> kBitsSet = [] {
  std::array<std::uint8_t, 256> bits{};
  for (unsigned b = 0; b < bits.size(); ++b) bits[b] = static_cast<std::uint8_t>(std::popcount(b));
  return bits;
}();

// Label i of a frame is nibble i % 16 of SplitMix64 output i / 16: any label is reachable alone.
class LabelStream {
 public:
  LabelStream(const MimoConfig& config, std::uint64_t frame) noexcept
      : seed_(stream_seed(config.seed, kBitsDomain, frame)) {}

  unsigned at(std::size_t i) noexcept {
    const std::size_t w = i / kLabelsPerWord;
    if (!valid_ || w != index_) {
      word_ = splitmix64_at(seed_, w);
      index_ = w;
      valid_ = true;
    }
    return static_cast<unsigned>((word_ >> (4 * (i % kLabelsPerWord))) & 0xF);
  }

 private:
  std::uint64_t seed_;
  std::uint64_t word_ = 0;
  std::size_t index_ = 0;
  bool valid_ = false;
};

}  // namespace

void sent_labels(const MimoConfig& config, std::uint64_t frame, std::size_t first_label,
                 std::span<std::uint8_t> out) noexcept {
  LabelStream stream(config, frame);
  for (std::size_t n = 0; n < out.size(); ++n)
    out[n] = static_cast<std::uint8_t>(stream.at(first_label + n));
}

std::uint64_t count_bit_errors(const MimoConfig& config, std::uint64_t frame,
                               std::span<const std::uint8_t> labels,
                               std::size_t first_label) noexcept {
  LabelStream stream(config, frame);
  const std::size_t total = config.labels_per_frame();
  std::uint64_t errors = 0;
  for (std::size_t n = 0; n < labels.size(); ++n) {
    const std::size_t i = first_label + n;
    if (i >= total || i < first_label) {  // past the end, or wrapped around
      errors += 4;
      continue;
    }
    errors += kBitsSet[labels[n] ^ stream.at(i)];
  }
  return errors;
}

}  // namespace arvex::mimo
