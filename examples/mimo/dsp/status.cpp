/*
 * Maps each Status to the short message that receiver errors are built from, as in the "frame N:
 * stage: message" exceptions the run throws.
 */
#include "dsp/status.hpp"

namespace arvex::mimo {

const char* to_string(Status status) noexcept {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::packet_too_short:
      return "packet too short";
    case Status::packet_too_long:
      return "packet too long";
    case Status::symbol_out_of_range:
      return "symbol out of range";
    case Status::antenna_out_of_range:
      return "antenna out of range";
    case Status::index_mismatch:
      return "packet index does not match symbol and antenna";
    case Status::wrong_shape:
      return "buffer or index does not fit the configuration";
    case Status::missing_input:
      return "missing input";
    case Status::incomplete_frame:
      return "frame is missing packets";
    case Status::duplicate_packet:
      return "duplicate packet";
    case Status::frame_mismatch:
      return "packets of different frames";
  }
  // Reached only for a value outside the enumerators, such as one cast from an arbitrary byte,
  // since the switch has no default.
  return "unknown status";
}

}  // namespace arvex::mimo
