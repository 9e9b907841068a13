#pragma once
// The receiver's stages, each callable on what one graph task holds:
//   demodulate_packet     one packet               -> that antenna's subcarriers of that symbol
//   estimate_channel      one pilot symbol, M rows -> that user's column of H, all subcarriers
//   zero_forcing_weights  K columns, one block     -> W = (H^H H)^-1 H^H per subcarrier of it
//   equalise_and_decide   W of a block, M rows of a data symbol -> the block's labels
//
// They are pure functions of their arguments: any number of threads may call them at once on
// distinct outputs (demodulate_packet needs a workspace per thread). None allocates; outputs are
// the caller's buffers. Faults in the inputs come back as a Status, with the output possibly
// partly written; a row or column given as an empty span is a packet that never arrived
// (Status::missing_input), so a missing packet cannot be decoded as whatever was in a buffer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/fft_workspace.hpp"
#include "dsp/mimo_config.hpp"
#include "dsp/packet.hpp"
#include "dsp/qam16.hpp"
#include "dsp/status.hpp"

namespace arvex::mimo {

// One antenna's data subcarriers of one symbol, S values in data subcarrier order.
using AntennaRow = std::span<const Sample>;
// One user's channel on every data subcarrier, S * M values: antenna m of subcarrier s at
// s * M + m.
using ChannelColumn = std::span<const Sample>;

namespace detail {
// `spans` must be `count` spans of `length` values each; an empty one is a missing input.
Status check_spans(std::span<const std::span<const Sample>> spans, std::size_t count,
                   std::size_t length) noexcept;
}  // namespace detail

// Zero-forcing weights of one block: per subcarrier j of the block a K x M matrix, entry (k, m)
// at (k * M + m) * block_size + j, so that the equaliser reads them for consecutive subcarriers
// at once.
constexpr std::size_t weights_per_block(const MimoConfig& config) noexcept {
  return std::size_t{config.block_size} * config.users * config.antennas;
}

// Parses `packet` (parse_packet), converts its int16 samples, transforms them and writes the S
// data subcarriers, in the units the transmitter started from, to `subcarriers`. Returns the
// header so the caller knows which symbol and antenna it was.
PacketParse demodulate_packet(FftWorkspace& workspace, const MimoConfig& config,
                              std::span<const std::uint8_t> packet,
                              std::span<Sample> subcarriers) noexcept;

// Least-squares estimate of user `pilot`'s channel from pilot symbol `pilot`: each received
// value divided by the known pilot (unit modulus, so times its conjugate). `rows` are the M
// antennas' rows of that symbol, in antenna order; `column` takes S * M values.
Status estimate_channel(const MimoConfig& config, std::uint32_t pilot,
                        std::span<const AntennaRow> rows, std::span<Sample> column) noexcept;

struct ZfResult {
  Status status = Status::ok;
  std::uint32_t regularised = 0;  // subcarriers of the block that needed the fallback below
};

// W for the subcarriers of block `block`, from the K users' columns (estimate_channel's outputs,
// in user order); `weights` takes weights_per_block values.
//
// W = (H^H H)^-1 H^H through a Cholesky factorisation of the Gram matrix. Where a pivot falls
// below 1e-5 of the largest diagonal entry (H close to rank-deficient, where float rounding would
// dominate), the Gram matrix gets a ridge of 1e-3 of its mean diagonal before factorising:
// regularised zero forcing, which bounds W. An all-zero or non-finite H gets W = 0. Either way
// W is finite, and every label decided from it is a valid one. The working matrices live on the
// stack, sized for kMaxAntennas x kMaxUsers (81 KiB): no heap allocation.
ZfResult zero_forcing_weights(const MimoConfig& config, std::uint32_t block,
                              std::span<const ChannelColumn> columns,
                              std::span<Sample> weights) noexcept;

// x = W y on each subcarrier of block `block` of one data symbol, then the nearest 16-QAM
// label per user. `rows` are the M antennas' rows of that data symbol; `labels` takes
// block_size * K labels, user k of the block's subcarrier j at j * K + k, which is the slice of
// the frame's labels starting at label_offset(config, data symbol, block).
Status equalise_and_decide(const MimoConfig& config, std::uint32_t block,
                           std::span<const Sample> weights, std::span<const AntennaRow> rows,
                           std::span<std::uint8_t> labels) noexcept;

}  // namespace arvex::mimo
