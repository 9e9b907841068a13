#pragma once
// All receiver stages over one whole frame in a plain loop on the calling thread: the
// sequential baseline, and the reference the stage-by-stage callers are checked against.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/fft_workspace.hpp"
#include "dsp/mimo_config.hpp"
#include "dsp/receiver_stages.hpp"
#include "dsp/status.hpp"

namespace arvex::mimo {

struct FrameResult {
  Status status = Status::ok;
  std::uint64_t frame = 0;   // the packets' frame id
  std::uint32_t packet = 0;  // with an error: the packet index it concerns (the first missing one)
  std::uint32_t regularised = 0;  // subcarriers whose weights needed the zero-forcing fallback

  explicit operator bool() const noexcept { return status == Status::ok; }
};

// Holds everything one frame needs (rows, channel columns, one block's weights), allocated once;
// receive_frame allocates nothing. Used by one thread at a time.
class SequentialReceiver {
 public:
  // Throws std::invalid_argument when validate(config) refuses it.
  explicit SequentialReceiver(const MimoConfig& config,
                              FftPlanning planning = FftPlanning::estimate);

  const MimoConfig& config() const noexcept { return config_; }

  // Decodes one frame from its packets, in any order, into `labels` (labels_per_frame(), in
  // frame_bits.hpp's order). A frame is decoded only when every packet of it is there exactly
  // once and every packet parses: otherwise the status says why and `labels` is left alone.
  FrameResult receive_frame(std::span<const std::span<const std::uint8_t>> packets,
                            std::span<std::uint8_t> labels);

 private:
  std::span<const AntennaRow> symbol_rows(std::uint32_t symbol) const noexcept {
    return std::span<const AntennaRow>(row_views_)
        .subspan(std::size_t{symbol} * config_.antennas, config_.antennas);
  }

  MimoConfig config_;
  FftWorkspace workspace_;
  std::vector<Sample> rows_;           // [(symbol * M + antenna) * S + s]
  std::vector<AntennaRow> row_views_;  // one per packet index, into rows_
  std::vector<Sample> columns_;        // [(k * S + s) * M + m]
  std::vector<ChannelColumn> column_views_;
  std::vector<Sample> weights_;     // one block's
  std::vector<std::uint8_t> seen_;  // per packet index, this frame
};

// A one-off SequentialReceiver: plans and allocates on every call.
FrameResult receive_frame_sequential(const MimoConfig& config,
                                     std::span<const std::span<const std::uint8_t>> packets,
                                     std::span<std::uint8_t> labels);

}  // namespace arvex::mimo
