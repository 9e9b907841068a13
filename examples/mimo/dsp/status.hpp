#pragma once
// What a receiver stage reports instead of throwing: its inputs come from the network and from
// other tasks, and a kernel wrapping it turns anything but `ok` into its own failure.

#include <cstdint>

namespace arvex::mimo {

enum class Status : std::uint8_t {
  ok,
  packet_too_short,  // shorter than header and samples
  packet_too_long,
  symbol_out_of_range,  // the header's symbol (or a stage's pilot index) is not in the frame
  antenna_out_of_range,
  index_mismatch,    // packet index is not symbol * M + antenna
  wrong_shape,       // a buffer, row count or block index that does not fit the config
  missing_input,     // an empty row or column: the packet behind it never arrived
  incomplete_frame,  // a frame without all of its packets
  duplicate_packet,
  frame_mismatch,  // packets of two frames given as one
};

const char* to_string(Status status) noexcept;

}  // namespace arvex::mimo
