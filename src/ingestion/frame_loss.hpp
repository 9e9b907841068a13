#pragma once
// The frame-loss policy of a network source: when a frame that lost packets is given up, so
// that its slot is freed and the frame budget still runs out over a lossy link. Run by the
// network step once per step, after the drained packets have been admitted.

namespace arvex {

class SharedData;
struct PacketAdmissionCtx;

// Frees slots held by frames that lost packets. After the pending-frame table overflowed,
// frames below the lowest parked one that never arrived are dropped, and the oldest Active
// frame still missing packets is given up. Once frames past the budget arrive and the end of
// the stream is settled (end_of_stream.hpp), budget frames that never arrived are dropped
// (once), and from then on every frame still missing packets at the end of a step is given up.
// A given-up frame in a slot completes with no payload for its missing packets and runs no more
// kernels; it counts as completed and as dropped.
void give_up_stalled_frames(SharedData& shared, PacketAdmissionCtx& ctx);

}  // namespace arvex
