/*
 * Implements three of the receiver stages: a packet to its data subcarriers by a forward FFT, a
 * pilot symbol's rows to one user's channel column, and a block's weights with a data symbol's
 * rows to 16-QAM labels. Each stage checks its span shapes first and returns a Status on a
 * mismatch. The inner loops then work through float pointers into the std::complex arrays so that
 * they read contiguous memory.
 */
#include "dsp/receiver_stages.hpp"

#include <algorithm>
#include <cmath>

namespace arvex::mimo {

namespace {

std::int16_t get_i16(const std::uint8_t* in) noexcept {
  // Both bytes are assembled as a u16 and then reinterpreted, so the bytes FF FF read as -1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(in[0] | (in[1] << 8)));
}

}  // namespace

Status detail::check_spans(std::span<const std::span<const Sample>> spans, std::size_t count,
                           std::size_t length) noexcept {
  // The count is checked before any span, and each span's emptiness before its length, so an
  // absent packet reports missing_input rather than wrong_shape.
  if (spans.size() != count) return Status::wrong_shape;
  for (const auto& span : spans) {
    if (span.empty()) return Status::missing_input;
    if (span.size() != length) return Status::wrong_shape;
  }
  return Status::ok;
}

PacketParse demodulate_packet(FftWorkspace& workspace, const MimoConfig& config,
                              std::span<const std::uint8_t> packet,
                              std::span<Sample> subcarriers) noexcept {
  PacketParse parse = parse_packet(config, packet);
  if (!parse) return parse;
  // The loop below fills the workspace's whole buffer from the packet's N samples, which
  // parse_packet's exact length check guarantees are there.
  if (workspace.size() != config.fft_size || subcarriers.size() != config.data_subcarriers) {
    parse.status = Status::wrong_shape;
    return parse;
  }
  const std::span<Sample> buffer = workspace.buffer();
  const std::uint8_t* in = packet.data() + kHeaderBytes;
  for (Sample& x : buffer) {
    x = {static_cast<float>(get_i16(in)), static_cast<float>(get_i16(in + 2))};
    in += kBytesPerSample;
  }
  workspace.forward();
  // A forward FFT of the scaled inverse FFT returns N * time_scale times the original subcarriers;
  // dividing by both restores the transmitter's units.
  const float unscale = 1.0f / (static_cast<float>(config.fft_size) * time_scale(config));
  for (std::uint32_t s = 0; s < config.data_subcarriers; ++s)
    subcarriers[s] = buffer[config.data_bin(s)] * unscale;
  return parse;
}

Status estimate_channel(const MimoConfig& config, std::uint32_t pilot,
                        std::span<const AntennaRow> rows, std::span<Sample> column) noexcept {
  if (pilot >= config.users) return Status::symbol_out_of_range;
  if (const Status status = detail::check_spans(rows, config.antennas, config.data_subcarriers);
      status != Status::ok) {
    return status;
  }
  const std::uint32_t antennas = config.antennas;
  // The column is laid out subcarrier-major (antenna m of subcarrier s at s*M+m), so writes stride
  // by M while each row is read in order.
  if (column.size() != std::size_t{config.data_subcarriers} * antennas) return Status::wrong_shape;
  // Through float pointers (std::complex's array layout is guaranteed): building and copying
  // std::complex values element by element stalls on store forwarding.
  float* out = reinterpret_cast<float*>(column.data());
  for (std::uint32_t m = 0; m < antennas; ++m) {
    const auto* y = reinterpret_cast<const float*>(rows[m].data());
    std::uint64_t word = 0;
    for (std::uint32_t s = 0; s < config.data_subcarriers; ++s) {
      // A word holds 32 subcarriers' pilot bits, so it is regenerated only at s = 0, 32, 64 and so
      // on.
      if (s % 32 == 0) word = pilot_word(pilot, s);
      const Sample p = pilot_from_word(word, s);
      const float yr = y[2 * s], yi = y[2 * s + 1];
      float* o = out + 2 * (std::size_t{s} * antennas + m);
      o[0] = yr * p.real() + yi * p.imag();  // y conj(p)
      o[1] = yi * p.real() - yr * p.imag();
    }
  }
  return Status::ok;
}

Status equalise_and_decide(const MimoConfig& config, std::uint32_t block,
                           std::span<const Sample> weights, std::span<const AntennaRow> rows,
                           std::span<std::uint8_t> labels) noexcept {
  const std::uint32_t antennas = config.antennas;
  const std::uint32_t users = config.users;
  if (block >= config.blocks() || weights.size() != weights_per_block(config) ||
      labels.size() != std::size_t{config.block_size} * users || antennas > kMaxAntennas) {
    return Status::wrong_shape;
  }
  if (const Status status = detail::check_spans(rows, antennas, config.data_subcarriers);
      status != Status::ok)
    return status;

  // Eight subcarriers at a time: the loops over them run on contiguous weights and rows, so the
  // compiler vectorises them.
  constexpr std::uint32_t kChunk = 8;
  const std::uint32_t block_size = config.block_size;
  const auto* w_all = reinterpret_cast<const float*>(weights.data());
  // The last chunk is short when block_size is not a multiple of 8: block_size 20 gives counts 8,
  // 8 and 4.
  for (std::uint32_t j0 = 0; j0 < block_size; j0 += kChunk) {
    const std::uint32_t count = std::min(kChunk, block_size - j0);
    const std::size_t s0 = std::size_t{block} * block_size + j0;
    for (std::uint32_t k = 0; k < users; ++k) {
      float re[kChunk] = {};
      float im[kChunk] = {};
      for (std::uint32_t m = 0; m < antennas; ++m) {
        // User k's weights for antenna m are contiguous over the block's subcarriers, so w[2j] is
        // subcarrier j0+j, matching the weights_per_block layout.
        const float* w = w_all + 2 * ((std::size_t{k} * antennas + m) * block_size + j0);
        const auto* y = reinterpret_cast<const float*>(rows[m].data() + s0);
        for (std::uint32_t j = 0; j < count; ++j) {
          // Complex multiply-accumulate of x_k += W(k,m) * y_m, with real and imaginary parts kept
          // in separate arrays.
          re[j] += w[2 * j] * y[2 * j] - w[2 * j + 1] * y[2 * j + 1];
          im[j] += w[2 * j] * y[2 * j + 1] + w[2 * j + 1] * y[2 * j];
        }
      }
      for (std::uint32_t j = 0; j < count; ++j)
        labels[(std::size_t{j0} + j) * users + k] = qam16_decide({re[j], im[j]});
    }
  }
  return Status::ok;
}

}  // namespace arvex::mimo
