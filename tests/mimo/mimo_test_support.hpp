#pragma once
// What the MIMO tests share: generated frames with views of their packets, and a receiver that
// runs the stages one task's worth at a time, as the graph's kernels will.

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "dsp/channel.hpp"
#include "dsp/frame_bits.hpp"
#include "dsp/mimo_config.hpp"
#include "dsp/receiver_stages.hpp"
#include "dsp/transmitter.hpp"

namespace arvex::mimo {

// Names a config in test output by its shape.
inline void PrintTo(const MimoConfig& c, std::ostream* os) {
  *os << "M=" << c.antennas << " K=" << c.users << " N=" << c.fft_size
      << " S=" << c.data_subcarriers << " D=" << c.data_symbols << " SNR=" << c.snr_db << "dB";
}

}  // namespace arvex::mimo

namespace arvex::mimo::test {

inline MimoConfig with_snr(MimoConfig config, double snr_db) {
  config.snr_db = snr_db;
  return config;
}

struct Frame {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::span<const std::uint8_t>> packets;  // by packet index
  QuantiseStats stats;
};

inline Frame generate(FrameGenerator& generator, std::uint64_t id) {
  Frame frame;
  frame.id = id;
  frame.bytes.resize(generator.frame_bytes());
  frame.stats = generator.generate(id, frame.bytes);
  for (std::uint32_t i = 0; i < generator.config().packets_per_frame(); ++i) {
    frame.packets.push_back(packet_in_frame(generator.config(), frame.bytes, i));
  }
  return frame;
}

// Every packet of a frame demodulated: rows[(symbol * M + antenna)], each S subcarriers.
struct Rows {
  std::vector<std::vector<Sample>> data;
  std::vector<AntennaRow> views;

  std::span<const AntennaRow> symbol(const MimoConfig& config, std::uint32_t t) const {
    return std::span<const AntennaRow>(views).subspan(std::size_t{t} * config.antennas,
                                                      config.antennas);
  }
};

inline Rows demodulate_all(const MimoConfig& config, const Frame& frame) {
  FftWorkspace workspace(config.fft_size);
  Rows rows;
  for (const auto packet : frame.packets) {
    rows.data.emplace_back(config.data_subcarriers);
    demodulate_packet(workspace, config, packet, rows.data.back());
  }
  for (const auto& row : rows.data) rows.views.emplace_back(row);
  return rows;
}

// Zero forcing and decisions, block by block, from the K given columns.
inline std::vector<std::uint8_t> equalise_frame(const MimoConfig& config, const Rows& rows,
                                                std::span<const ChannelColumn> columns) {
  std::vector<std::uint8_t> labels(config.labels_per_frame());
  std::vector<Sample> weights(weights_per_block(config));
  for (std::uint32_t b = 0; b < config.blocks(); ++b) {
    zero_forcing_weights(config, b, columns, weights);
    for (std::uint32_t d = 0; d < config.data_symbols; ++d) {
      equalise_and_decide(config, b, weights, rows.symbol(config, config.users + d),
                          std::span(labels).subspan(label_offset(config, d, b),
                                                    std::size_t{config.block_size} * config.users));
    }
  }
  return labels;
}

// The channel's true columns, in place of estimates.
struct TrueColumns {
  std::vector<std::vector<Sample>> data;
  std::vector<ChannelColumn> views;

  explicit TrueColumns(const Channel& channel) {
    for (std::uint32_t k = 0; k < channel.users(); ++k) data.push_back(channel.column(k));
    for (const auto& column : data) views.emplace_back(column);
  }
};

}  // namespace arvex::mimo::test
