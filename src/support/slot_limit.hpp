#pragma once
// The most frames a run keeps in flight. Completion bitmaps, slot masks and per-batch
// generation snapshots give each slot one bit of a 64-bit word, so the limit is that width.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace arvex {

inline constexpr std::size_t kMaxSlots = std::numeric_limits<std::uint64_t>::digits;

// The bit of `slot` in a slot mask; `slot` must be below kMaxSlots.
constexpr std::uint64_t slot_bit(std::size_t slot) noexcept { return std::uint64_t{1} << slot; }

static_assert(kMaxSlots == 64, "one bit per slot in a 64-bit word");

}  // namespace arvex
