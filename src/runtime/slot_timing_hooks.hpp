#pragma once
// The timing of a frame in its slot: --timing's per-slot statistics and the trace's frame track
// start when a frame begins in a slot and end when the slot completes it. Whoever starts or
// completes frames (resolution threads, the worker that ends a frame) installs the same hooks.

#include "runtime/slot_management.hpp"

namespace arvex {

class SharedData;

// Sets hooks.start_slot_timing and hooks.finish_slot_timing when the run times slots or writes a
// trace; leaves them empty otherwise. The hooks reach `shared` by reference: they must not
// outlive it.
void install_slot_timing_hooks(SharedData& shared, SlotHooks& hooks);

}  // namespace arvex
