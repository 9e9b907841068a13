// The end of a frame on the worker that counts its last task: the worker completes the frame
// itself, or, where it cannot (another thread holds the slot, --slot-priority leaves the
// hand-over to the slot check, the run is stopping), raises the slot's check so that the slot
// check completes it.
// On a built runtime whose resolution threads are not started: the test plays them.
#include "engine/worker_resolution.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/recording_kernels.hpp"
#include "engine/dispatch_ctx.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_counters.hpp"
#include "runtime/slot_lifecycle.hpp"
#include "runtime/slot_management.hpp"

namespace arvex {
namespace {

using namespace arvex::test;

using WorkerResolutionTest = EngineTest;

TEST_F(WorkerResolutionTest, TheWorkerThatCountsAFramesLastTaskEndsTheFrame) {
  struct Case {
    const char* name;
    bool slot_priority;
    bool held;      // another thread (a batch, a packet admission) is at work in the slot
    bool stopping;  // the run's stop has been given
    bool ends_frame;
  };
  const Case cases[] = {
      {"nothing in the way", false, false, false, true},
      {"another thread holds the slot", false, true, false, false},
      {"slot priority leaves the hand-over to the slot check", true, false, false, false},
      {"the run is stopping: no frame ends or starts on a worker", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArvexRtBuilder builder = builder_for(two_node_chain());
    builder.config.slots = 1;
    builder.config.max_frames = 1;  // no next frame to start in the slot
    builder.config.slot_priority = c.slot_priority;
    const ArvexRt rt = runtime_of(std::move(builder));
    SharedData& shared = *rt.shared();
    const SlotHooks hooks;  // places frame 0 as a resolution thread would, minus its dispatch
    ASSERT_EQ(assign_frame_to_available_slot(shared, 0, hooks).outcome, SlotAssignment::Activated);
    // Every task of the frame but the last instance of b has been counted, and the slot
    // check has consumed the activation's flag.
    shared.slots.pending_tasks[0].store(1);
    shared.slots.pending_cond_tasks[0].store(0);
    shared.slots.needs_check[0].store(false);
    const auto generation = static_cast<std::uint32_t>(shared.slots.generation[0].load());
    shared.shutdown.store(c.stopping);

    const auto count_last_task = [&] {
      EXPECT_FALSE(worker_resolve_successors(shared, DispatchCtx::of(shared), task(1, 0, 2, generation)));
      EXPECT_EQ(frames_completed(rt), c.ends_frame ? 1U : 0U);
      EXPECT_EQ(shared.slots.needs_check[0].load(), !c.ends_frame) << "a frame left to the slot check is announced";
    };
    if (c.held) {
      const SlotHold hold = SlotHold::slot(shared.slots, 0);
      count_last_task();
    } else {
      count_last_task();
    }

    if (c.ends_frame) {
      EXPECT_EQ(shared.slots.frame_id[0].load(), -1) << "the slot is released";
      EXPECT_EQ(shared.slots.generation[0].load(), generation + 1U) << "the slot is reset";
    } else {
      std::vector<std::size_t> running_slots;
      bool dirty = true;
      EXPECT_EQ(check_slots(shared, 0, hooks, running_slots, dirty), 1U) << "the slot check ends the frame";
      EXPECT_EQ(frames_completed(rt), 1U);
    }
  }
}

}  // namespace
}  // namespace arvex
