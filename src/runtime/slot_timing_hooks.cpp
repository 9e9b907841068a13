#include "runtime/slot_timing_hooks.hpp"

#include <optional>
#include <string>

#include "instrumentation/time_buffer_manager.hpp"
#include "instrumentation/trace_recorder.hpp"
#include "runtime/shared_data.hpp"

namespace arvex {

void install_slot_timing_hooks(SharedData& shared, SlotHooks& hooks) {
  TimeBufferManager* const timing = shared.telemetry.time_buffers.get();
  TraceRecorder* const trace = shared.telemetry.trace.get();
  if (timing == nullptr && trace == nullptr) return;
  hooks.start_slot_timing = [timing, trace, &shared](std::size_t slot) {
    if (timing != nullptr) timing->start_slot_processing(slot);
    if (trace != nullptr) trace->frame_begin(shared.slots.frame_id[slot].load(), slot, shared.exec.batch_queue.was_size());
  };
  hooks.finish_slot_timing = [timing, trace, &shared](std::size_t slot) -> std::optional<std::string> {
    if (trace != nullptr) trace->frame_end(shared.slots.frame_id[slot].load(), slot, shared.exec.batch_queue.was_size());
    // A stopped controller has been reported once already. The frame's end is not waited
    // for: the timing thread may not get a core for a while, and packets and frames would
    // wait with it; it reports a failure itself.
    if (timing == nullptr || timing->stopped()) return std::nullopt;
    if (timing->end_slot_processing(slot)) return std::nullopt;
    return std::string("Failed to send request - controller may have shut down");
  };
}

}  // namespace arvex
