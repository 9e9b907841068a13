#pragma once
// When the stream has really ended. A packet right past the frame budget says that the sender
// has sent the whole budget, not that every packet of it has been admitted: with several
// sockets, the budget's last packets may still wait in another socket, in the packet channel
// or in another resolution thread's hands. Frames still missing packets are given up only once
// the end is settled: every socket has been found empty by a read that began after the first
// packet past the budget was seen, the packet channel is empty, and no other resolution thread
// is admitting packets. A stream that runs on past the budget for a whole packet channel's
// worth settles it as well, so that a flood which never lets the channel empty cannot keep
// the run from ending.

#include <cstddef>

namespace arvex {

class SharedData;

// True once the end of the stream is settled (and from then on). Called by resolution thread
// `thread_id` after it has admitted the packets it drained, once a packet past the budget has
// been seen; the first call takes the mark the others measure from.
bool end_of_stream_settled(SharedData& shared, std::size_t thread_id);

// Raised by resolution thread `thread_id` for as long as it holds packets taken from the packet
// channel: from before it drains the channel until it has admitted what it drained.
class AdmittingPackets {
 public:
  AdmittingPackets(SharedData& shared, std::size_t thread_id) noexcept;
  AdmittingPackets(const AdmittingPackets&) = delete;
  AdmittingPackets& operator=(const AdmittingPackets&) = delete;
  ~AdmittingPackets();

 private:
  SharedData& shared_;
  std::size_t thread_id_;
};

}  // namespace arvex
