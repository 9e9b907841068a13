#pragma once
// The bits a frame carries: a function of the run's seed and the frame id only, so that whoever
// checks the decisions (a post node, the benchmark, a test) regenerates them without the sender.
//
// Labels of a frame are ordered data symbol, then subcarrier, then user: label
// (d * S + s) * K + k. One zero-forcing block of one data symbol is a contiguous run of them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/mimo_config.hpp"

namespace arvex::mimo {

// Writes the 4-bit labels first_label, first_label + 1, ... that `frame` carries over `out`;
// labels past the frame's end continue the same stream.
void sent_labels(const MimoConfig& config, std::uint64_t frame, std::size_t first_label,
                 std::span<std::uint8_t> out) noexcept;

// Where the labels of block `block` of data symbol `data_symbol` start.
constexpr std::size_t label_offset(const MimoConfig& config, std::uint32_t data_symbol,
                                   std::uint32_t block) noexcept {
  return (std::size_t{data_symbol} * config.data_subcarriers +
          std::size_t{block} * config.block_size) *
         config.users;
}

// Bit errors in `labels`, the decisions for labels first_label, first_label + 1, ... of
// `frame`. A bit set above the low four counts as an error, and a label past the frame's end as
// four, so that a misplaced or corrupted buffer cannot pass as error-free.
std::uint64_t count_bit_errors(const MimoConfig& config, std::uint64_t frame,
                               std::span<const std::uint8_t> labels,
                               std::size_t first_label = 0) noexcept;

}  // namespace arvex::mimo
