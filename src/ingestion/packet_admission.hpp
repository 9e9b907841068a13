#pragma once
// Turning received packets into work: a packet's frame gets a slot, the packet an instance of
// the network source node "$network" (node 0), and its payload becomes that instance's result.
// A frame too far ahead, or with no free slot, waits in the pending-frame table; a frame that
// cannot be held there is dropped and counted as completed, so that the frame budget still
// runs out. Several resolution threads admit packets at once. Frames that lose packets are
// given up by the frame-loss policy (frame_loss.hpp).
//
// Packets that name no instance are discarded and counted, never stored: a packet of a frame
// that has already completed (late), and one whose instance is out of range or already
// received (excess), each reported once per frame; and a packet of a frame past the budget,
// which is never admitted (one right past the budget marks the end of the stream; one beyond
// the trackable range is a stray, reported once per run and otherwise ignored).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "arvex/cm_types.hpp"
#include "network/network_infra.hpp"
#include "runtime/slot_management.hpp"
#include "runtime/task_completion.hpp"

namespace arvex {

class SharedData;

// What the admitting resolution thread lends to admission.
struct PacketAdmissionCtx {
  std::size_t thread_id = 0;
  std::size_t timing_slot = 0;  // the thread's slot in the time buffers
  // Set when admission made a slot Active: the thread's running-slot list is out of date.
  bool* running_slots_dirty = nullptr;
  // Admitted packets of Active slots, resolved as one batch at the end of the network step.
  std::vector<TaskCompletion>* completions = nullptr;
  // Dispatches the initial tasks of a slot that a packet has made Active.
  const SlotHooks* hooks = nullptr;
};

// The frame or instance number a network function returned: a non-negative integer of any
// width (128-bit ones by their low 64 bits). Nothing for negative numbers and other values.
std::optional<std::size_t> packet_number(const CmTypes& value) noexcept;

// Admits one packet of `frame` whose extracted payload is `value`: finds or makes the frame's
// slot (parking the packet when none is free), gives it its instance (from the index function,
// else the arrival order within the slot), records the completion, and counts the frame as
// received when this was its last packet.
void admit_packet(SharedData& shared, std::size_t frame, CmTypes value,
                  std::chrono::steady_clock::time_point received_at, std::size_t receiver_core,
                  PacketAdmissionCtx& ctx);

// Holds a packet for a frame that cannot be admitted yet. When the table is full, the highest
// frame without a slot (parked or this one) is dropped to make room. Gives the packet back,
// unparked, when its frame has been placed in a slot meanwhile (by another resolution thread):
// the caller admits it instead.
[[nodiscard]] std::optional<CmTypes> park_pending_packet(SharedData& shared, std::size_t frame, CmTypes value,
                                                         std::chrono::steady_clock::time_point received_at,
                                                         std::size_t receiver_core);

// Admits the parked packets of every frame that has come within reach (below frames completed
// plus slots), frame by frame in increasing order, each frame's packets in parking order.
// Returns how many packets it admitted.
std::size_t reinject_parked_packets(SharedData& shared, PacketAdmissionCtx& ctx);

// Records instance `index` of the network source in `slot` as completed with `value`: into the
// slot's buffer while the slot is Buffering (resolved at its hand-over), else into the
// thread's batch of admitted packets.
void record_packet_completion(SharedData& shared, std::size_t slot, std::size_t index, CmTypes value,
                              PacketAdmissionCtx& ctx);

// The packet that completed `slot`'s count: the one thread that wins the slot's exchange
// counts the frame as received.
void count_frame_received(SharedData& shared, std::size_t slot, std::size_t thread_id);

// Gives up `frame`, which holds no slot, once: counts it completed and dropped, and warns with
// `reason`.
void mark_frame_dropped(SharedData& shared, std::size_t frame, FrameDropReason reason);

// Counts `frame`, whose dropped flag the caller has just claimed, as dropped for `reason` and
// warns "frame dropped". A frame given up in its slot is counted completed when the slot
// completes; one without a slot by mark_frame_dropped.
void count_frame_dropped(SharedData& shared, std::size_t frame, FrameDropReason reason);

// Counts one more frame as fully received and returns the count. Once every frame of the
// budget is received or dropped, the network step is switched off.
std::size_t check_frame_completion(SharedData& shared);

}  // namespace arvex
