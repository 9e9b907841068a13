#pragma once
// Which predecessor instance a node with barrier groups ("group_size") reads through a
// single-offset "$res" edge. Argument resolution uses it on every such read, and the check of a
// graph before its run uses it to refuse reads that would fall outside the predecessor.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "arvex/cm_types.hpp"

namespace arvex {

// The step between the instances read by consecutive groups: the predecessor's own group size,
// else the edge's group_by, else the predecessor's factor.
inline std::size_t grouped_read_stride(std::size_t pred_factor, std::optional<std::size_t> pred_group_size,
                                       const std::size_t* edge_group_by) noexcept {
  if (pred_group_size) return *pred_group_size;
  if (edge_group_by != nullptr) return *edge_group_by;
  return pred_factor;
}

// offset + (index / group_size) × stride, or nothing when that lies outside the predecessor's
// `pred_factor` instances or `group_size` is 0. Computed in 128 bits, so no operand overflows.
inline std::optional<std::size_t> grouped_pred_instance(std::int64_t offset, std::size_t index, std::size_t group_size,
                                                        std::size_t stride, std::size_t pred_factor) noexcept {
  if (group_size == 0) return std::nullopt;
  const Int128 instance = static_cast<Int128>(offset) + static_cast<Int128>(index / group_size) * static_cast<Int128>(stride);
  if (instance < 0 || instance >= static_cast<Int128>(pred_factor)) return std::nullopt;
  return static_cast<std::size_t>(instance);
}

// The unchecked value of the same formula, for messages.
inline std::int64_t grouped_pred_instance_text(std::int64_t offset, std::size_t index, std::size_t group_size,
                                               std::size_t stride) noexcept {
  if (group_size == 0) return offset;
  return static_cast<std::int64_t>(static_cast<Int128>(offset) +
                                   static_cast<Int128>(index / group_size) * static_cast<Int128>(stride));
}

}  // namespace arvex
