/*
 * Runs a whole frame through the receiver stages on the caller's thread, using buffers sized once
 * by the constructor. receive_frame first parses and demodulates each packet into the row slot for
 * its index, using seen_ to catch duplicates and gaps. It then estimates each user's channel from
 * its pilot symbol. Per block it computes zero-forcing weights once and applies them to every data
 * symbol. Any failure returns at once with its status and, where known, the packet index.
 */
#include "dsp/sequential_receiver.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "dsp/frame_bits.hpp"

namespace arvex::mimo {

namespace {

// Runs inside the member initialisers before workspace_ is built, so an invalid config throws
// before any FFT planning.
const MimoConfig& checked(const MimoConfig& config) {
  if (const std::string problem = validate(config); !problem.empty()) {
    throw std::invalid_argument("SequentialReceiver: " + problem);
  }
  return config;
}

}  // namespace

SequentialReceiver::SequentialReceiver(const MimoConfig& config, FftPlanning planning)
    : config_(checked(config)), workspace_(config.fft_size, planning) {
  const std::size_t s = config.data_subcarriers;
  // One S-length row per packet index, filled in by demodulation whatever order the packets arrive
  // in.
  rows_.resize(std::size_t{config.packets_per_frame()} * s);
  for (std::uint32_t i = 0; i < config.packets_per_frame(); ++i)
    row_views_.emplace_back(rows_.data() + i * s, s);
  columns_.resize(std::size_t{config.users} * s * config.antennas);
  for (std::uint32_t k = 0; k < config.users; ++k) {
    column_views_.emplace_back(columns_.data() + k * s * config.antennas, s * config.antennas);
  }
  weights_.resize(weights_per_block(config));
  seen_.resize(config.packets_per_frame());
}

FrameResult SequentialReceiver::receive_frame(
    std::span<const std::span<const std::uint8_t>> packets, std::span<std::uint8_t> labels) {
  const MimoConfig& c = config_;
  FrameResult result;
  if (labels.size() != c.labels_per_frame()) {
    result.status = Status::wrong_shape;
    return result;
  }
  // The receiver is reused across frames, so the marks from the previous frame must be cleared.
  std::fill(seen_.begin(), seen_.end(), std::uint8_t{0});
  for (std::size_t p = 0; p < packets.size(); ++p) {
    const PacketParse parse = parse_packet(c, packets[p]);
    if (!parse) {
      result.status = parse.status;
      // After a length fault this index is zero; after a range or index fault it is the value the
      // header carried.
      result.packet = parse.header.index;
      return result;
    }
    const MimoPacketHeader& h = parse.header;
    result.packet = h.index;
    if (p == 0) {
      // The first packet fixes the frame id, and every later one must match it.
      result.frame = h.frame;
    } else if (h.frame != result.frame) {
      result.status = Status::frame_mismatch;
      return result;
    }
    // parse_packet has already bounded symbol and antenna and checked the index, so h.index is
    // below packets_per_frame and indexes seen_ in range.
    if (seen_[h.index] != 0) {
      result.status = Status::duplicate_packet;
      return result;
    }
    seen_[h.index] = 1;
    const std::span<Sample> row(rows_.data() + std::size_t{h.index} * c.data_subcarriers,
                                c.data_subcarriers);
    // A failure here leaves labels untouched, because no label is written until every packet has
    // been demodulated.
    if (const PacketParse demod = demodulate_packet(workspace_, c, packets[p], row); !demod) {
      result.status = demod.status;
      return result;
    }
  }
  if (const auto missing = std::find(seen_.begin(), seen_.end(), std::uint8_t{0});
      missing != seen_.end()) {
    result.status = Status::incomplete_frame;
    // Reports the lowest missing packet index.
    result.packet = static_cast<std::uint32_t>(missing - seen_.begin());
    return result;
  }
  // A frame that decodes fully reports packet 0.
  result.packet = 0;

  // Past the checks above every stage's inputs have their shapes; a failure would be a bug here.
  for (std::uint32_t k = 0; k < c.users; ++k) {
    const std::span<Sample> column(
        columns_.data() + std::size_t{k} * c.data_subcarriers * c.antennas,
        std::size_t{c.data_subcarriers} * c.antennas);
    // Pilot symbol k carries only user k's pilot, so its rows give user k's column.
    if ((result.status = estimate_channel(c, k, symbol_rows(k), column)) != Status::ok)
      return result;
  }
  for (std::uint32_t b = 0; b < c.blocks(); ++b) {
    // weights_ holds only one block, so each block's weights serve every data symbol before the
    // next block overwrites them.
    const ZfResult zf = zero_forcing_weights(c, b, column_views_, weights_);
    if ((result.status = zf.status) != Status::ok) return result;
    result.regularised += zf.regularised;
    for (std::uint32_t d = 0; d < c.data_symbols; ++d) {
      const std::span<std::uint8_t> out =
          labels.subspan(label_offset(c, d, b), std::size_t{c.block_size} * c.users);
      if ((result.status = equalise_and_decide(c, b, weights_, symbol_rows(c.users + d), out)) !=
          Status::ok) {
        return result;
      }
    }
  }
  return result;
}

FrameResult receive_frame_sequential(const MimoConfig& config,
                                     std::span<const std::span<const std::uint8_t>> packets,
                                     std::span<std::uint8_t> labels) {
  // Builds a fresh receiver, and with it an FFT plan and every buffer, on each call.
  SequentialReceiver receiver(config);
  return receiver.receive_frame(packets, labels);
}

}  // namespace arvex::mimo
