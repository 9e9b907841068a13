// Packet admission, parking and frame assembly on a real runtime whose threads are not
// started: the test plays the resolution thread with packets made by hand (no sockets are
// read), and looks at the slots, the pending-frame table and the completions admission records.

#include "ingestion/packet_admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.hpp"
#include "common/runtime_fixture.hpp"
#include "engine/kernel_call.hpp"
#include "engine/task_execution.hpp"
#include "ingestion/frame_loss.hpp"
#include "network/packet_format.hpp"
#include "runtime/slot_lifecycle.hpp"

namespace arvex {
namespace {

using namespace arvex::test;

constexpr std::size_t kPacketLength = 64;

// The payload of packet `index` of `frame`, as the stock extract function returns it.
CmTypes packet(std::uint64_t frame, std::uint32_t index) {
  std::vector<std::uint8_t> bytes(kPacketLength);
  fill_packet(frame, index, bytes);
  return CmTypes::make_bytes(bytes);
}

struct Options {
  std::size_t slots = 1;
  std::size_t max_frames = 20;
  std::size_t frame_packets = 3;
  bool indexed = false;
  bool slot_priority = false;
  std::size_t park_frames = 0;
  std::optional<std::size_t> packet_channel_capacity = std::nullopt;
};

// One resolution thread's side of admission: its completion list, running-slot list and the
// initial tasks it was asked to dispatch.
class PacketAdmissionTest : public test_support::LogCaptureTest {
 protected:
  void build_runtime(const Options& options) {
    const std::size_t port = free_udp_ports(1);
    ASSERT_NE(port, 0U);
    ArvexRtBuilder builder = builder_for(network_graph(options.frame_packets, port, 1, options.indexed));
    builder.config.slots = options.slots;
    builder.config.max_frames = options.max_frames;
    builder.config.slot_priority = options.slot_priority;
    builder.config.park_frames = options.park_frames;
    builder.packet_channel_capacity = options.packet_channel_capacity;
    auto built = build(std::move(builder));
    ASSERT_TRUE(built.has_value()) << built.error();
    rt_ = std::make_unique<ArvexRt>(std::move(built).value());
    hooks_.dispatch = [this](std::vector<NodeInfo>& tasks) { dispatched_.insert(dispatched_.end(), tasks.begin(), tasks.end()); };
  }

  SharedData& shared() { return *rt_->shared(); }
  PacketAdmissionCtx ctx() { return PacketAdmissionCtx{0, 1, &dirty_, &completions_, &hooks_}; }

  void admit(std::size_t frame, std::uint32_t index) {
    PacketAdmissionCtx admission = ctx();
    admit_packet(shared(), frame, packet(frame, index), std::chrono::steady_clock::now(), 0, admission);
  }
  // Parks a packet of a frame without a slot.
  void park(std::size_t frame, std::uint32_t index) {
    EXPECT_FALSE(park_returns(frame, index).has_value()) << "frame " << frame << " has a slot";
  }
  std::optional<CmTypes> park_returns(std::size_t frame, std::uint32_t index) {
    return park_pending_packet(shared(), frame, packet(frame, index), std::chrono::steady_clock::now(), 0);
  }
  void reinject() {
    PacketAdmissionCtx admission = ctx();
    reinject_parked_packets(shared(), admission);
  }
  void give_up_stalled() {
    PacketAdmissionCtx admission = ctx();
    give_up_stalled_frames(shared(), admission);
  }
  // What the socket's receiver would do: `reads` more reads that find the socket empty.
  void find_socket_empty(std::uint64_t reads = 2) {
    PaddedAtomic<std::uint64_t>& count = shared().network.empty_reads[0];
    count.store(count.load() + reads);
  }

  // The frame id of each recorded completion's payload (kNoPayload for none), and its
  // instance, in order.
  static constexpr std::uint64_t kNoPayload = ~std::uint64_t{0};
  std::vector<std::pair<std::uint64_t, std::size_t>> completed() const {
    std::vector<std::pair<std::uint64_t, std::size_t>> out;
    for (const TaskCompletion& c : completions_) {
      EXPECT_EQ(c.task.node_id, 0U);
      EXPECT_EQ(c.task.count, 1U);
      const std::uint64_t frame = c.result->is(CmTag::Bytes) ? read_packet_header(c.result->bytes())->frame : kNoPayload;
      out.emplace_back(frame, c.task.index);
    }
    return out;
  }
  std::vector<std::size_t> parked_frames() {
    std::vector<std::size_t> frames;
    const std::lock_guard lock(shared().network.pending_frames.mutex);
    for (const auto& [frame, packets] : shared().network.pending_frames.frames) frames.push_back(frame);
    return frames;
  }

  // The frame in `slot` has run all its tasks; a slot check completes it.
  void complete_slot(std::size_t slot) {
    shared().slots.pending_tasks[slot].store(0);
    shared().slots.pending_cond_tasks[slot].store(0);
    shared().slots.needs_check[slot].store(true);
    bool dirty = true;
    std::vector<std::size_t> running;
    check_slots(shared(), 0, hooks_, running, dirty);
  }

  std::unique_ptr<ArvexRt> rt_;
  SlotHooks hooks_;
  bool dirty_ = false;
  std::vector<TaskCompletion> completions_;
  std::vector<NodeInfo> dispatched_;
};

TEST_F(PacketAdmissionTest, WithoutAnIndexFunctionPacketsAreNumberedInArrivalOrder) {
  build_runtime({.frame_packets = 3});
  // Sent 2, 0, 1: the instances follow arrival, not the header.
  admit(0, 2);
  admit(0, 0);
  EXPECT_EQ(shared().network.frames_received.load(), 0U);
  admit(0, 1);
  EXPECT_EQ(completed(), (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 0}, {0, 1}, {0, 2}}));
  EXPECT_EQ(shared().slots.packet_count[0].load(), 3U);
  EXPECT_TRUE(shared().slots.packet_complete[0].load());
  EXPECT_EQ(shared().network.frames_received.load(), 1U);
  EXPECT_TRUE(dirty_) << "the frame's first packet activated its slot";

  admit(0, 0);
  EXPECT_EQ(completions_.size(), 3U) << "a full frame takes no more packets";
  EXPECT_EQ(shared().network.excess_packets.load(), 1U);
  EXPECT_TRUE(logged("excess packet discarded")) << logged();
}

TEST_F(PacketAdmissionTest, AnIndexFunctionPlacesPacketsAndRejectsWhatNamesNoFreeInstance) {
  build_runtime({.frame_packets = 3, .indexed = true});
  admit(0, 2);
  admit(0, 2);  // duplicate
  admit(0, 7);  // beyond frame_packets
  admit(0, 0);
  EXPECT_EQ(shared().network.frames_received.load(), 0U) << "a duplicate must not stand in for instance 1";
  admit(0, 1);
  EXPECT_EQ(completed(), (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 2}, {0, 0}, {0, 1}}));
  EXPECT_EQ(shared().network.excess_packets.load(), 2U);
  EXPECT_EQ(shared().network.frames_received.load(), 1U);
  EXPECT_TRUE(shared().network.receive_finished.load() == false);
}

TEST_F(PacketAdmissionTest, ReceivingTheBudgetSwitchesTheNetworkStepOff) {
  build_runtime({.slots = 2, .max_frames = 2, .frame_packets = 1});
  admit(0, 0);
  EXPECT_FALSE(shared().network.receive_finished.load());
  admit(1, 0);
  EXPECT_TRUE(shared().network.receive_finished.load());
  EXPECT_TRUE(logged("all frames received, receivers will shut down")) << logged();
}

TEST_F(PacketAdmissionTest, FramesStartInTheirSlotsAtOnceUnlessSlotPriorityHoldsThemBack) {
  for (const bool slot_priority : {false, true}) {
    SCOPED_TRACE(slot_priority);
    completions_.clear();
    build_runtime({.slots = 2, .frame_packets = 2, .slot_priority = slot_priority});
    admit(0, 0);
    admit(1, 0);
    const std::vector<SlotState> states = *shared().slots.slot_states.read();
    const std::vector<TaskCompletion> buffered = (*shared().slots.slot_buffers.read())[1];
    if (slot_priority) {
      EXPECT_EQ(states, (std::vector{SlotState::Active, SlotState::Buffering}));
      EXPECT_EQ(completions_.size(), 1U);
      ASSERT_EQ(buffered.size(), 1U) << "a Buffering slot holds its packets until it is handed the turn";
      EXPECT_EQ(buffered[0].task.slot, 1U);
    } else {
      EXPECT_EQ(states, (std::vector{SlotState::Active, SlotState::Active}));
      EXPECT_EQ(completed(), (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 0}, {1, 0}}));
      EXPECT_TRUE(buffered.empty());
    }
  }
}

TEST_F(PacketAdmissionTest, APacketOfACompletedFrameIsLateAndStartsNoFrame) {
  build_runtime({.slots = 1, .frame_packets = 1});
  admit(0, 0);
  complete_slot(0);
  ASSERT_EQ(shared().telemetry.frames_completed.load(), 1U);

  admit(0, 0);
  admit(0, 0);
  EXPECT_EQ(completions_.size(), 1U);
  EXPECT_TRUE(shared().slots.running_frames.read()->empty()) << "the late packet took a slot";
  EXPECT_EQ(shared().network.late_packets.load(), 2U);
  EXPECT_EQ(logged().find("late packet discarded"), logged().rfind("late packet discarded")) << "warned once per frame";

  admit(1, 0);
  EXPECT_EQ(completed().back(), (std::pair<std::uint64_t, std::size_t>{1, 0})) << "the next frame runs as usual";
}

TEST_F(PacketAdmissionTest, AParkedFrameIsReinjectedOnceItComesWithinReach) {
  build_runtime({.slots = 2, .frame_packets = 2});
  shared().telemetry.frames_completed.store(5);
  park(7, 0);
  park(7, 1);
  reinject();
  EXPECT_EQ(parked_frames(), (std::vector<std::size_t>{7})) << "7 is not below 5 + 2";
  EXPECT_TRUE(completions_.empty());

  shared().telemetry.frames_completed.store(6);
  reinject();
  EXPECT_TRUE(parked_frames().empty());
  EXPECT_EQ(shared().network.parked_packets.load(), 0U);
  EXPECT_EQ(completed(), (std::vector<std::pair<std::uint64_t, std::size_t>>{{7, 0}, {7, 1}}));
  EXPECT_EQ(shared().network.frames_received.load(), 1U);
}

TEST_F(PacketAdmissionTest, WithNoFreeSlotAPacketIsParked) {
  build_runtime({.slots = 1, .frame_packets = 2});
  admit(0, 0);
  admit(1, 0);  // frame 0 still holds the only slot
  EXPECT_EQ(parked_frames(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(completions_.size(), 1U);
}

TEST_F(PacketAdmissionTest, AFullPendingTableDropsTheHighestFrame) {
  // Two slots of one packet: the table holds two packets.
  build_runtime({.slots = 2, .max_frames = 20, .frame_packets = 1});
  park(8, 0);
  park(9, 0);

  park(12, 0);
  EXPECT_EQ(parked_frames(), (std::vector<std::size_t>{8, 9})) << "the new frame is the highest";
  EXPECT_EQ(shared().network.dropped_frames.load(), 1U);

  park(7, 0);
  EXPECT_EQ(parked_frames(), (std::vector<std::size_t>{7, 8})) << "9 gives way to the older frame";
  EXPECT_EQ(shared().network.dropped_frames.load(), 2U);
  EXPECT_EQ(shared().network.parked_packets.load(), 2U);
  EXPECT_EQ(shared().telemetry.frames_completed.load(), 2U) << "dropped frames count toward the budget";
  EXPECT_TRUE(logged("reason=pending-frame buffer full")) << logged();

  // Later packets of a dropped frame vanish, parked or admitted, and count nothing twice.
  park(9, 0);
  admit(12, 0);
  EXPECT_EQ(parked_frames(), (std::vector<std::size_t>{7, 8}));
  EXPECT_TRUE(completions_.empty());
  mark_frame_dropped(shared(), 9, FrameDropReason::PendingBufferFull);
  EXPECT_EQ(shared().network.dropped_frames.load(), 2U);
  EXPECT_EQ(shared().telemetry.frames_completed.load(), 2U);
}

// Another resolution thread can place a parked frame in a slot (one of its packets arrives when
// a slot is free) before the frame's parked packets are re-injected. Such a frame is no victim
// of a full table: dropped there, it would later complete and count twice.
TEST_F(PacketAdmissionTest, AFullPendingTableNeverDropsAFrameThatHoldsASlot) {
  // One frame's worth of two packets in the table, two slots.
  build_runtime({.slots = 2, .max_frames = 20, .frame_packets = 2, .park_frames = 1});
  admit(0, 0);
  park(3, 0);
  park(3, 1);
  shared().telemetry.frames_completed.store(2);  // frame 3 comes within reach
  admit(3, 0);
  ASSERT_EQ(parked_frames(), (std::vector<std::size_t>{3})) << "its parked packets still wait";

  park(2, 0);  // the table is full, and the highest parked frame has a slot
  EXPECT_EQ(parked_frames(), (std::vector<std::size_t>{3}));
  EXPECT_EQ(shared().network.dropped_frames.load(), 1U);
  EXPECT_TRUE(shared().network.frame_has(2, kFrameDropped)) << "the frame without a slot gives way";
  EXPECT_FALSE(shared().network.frame_has(3, kFrameDropped));

  // A packet of a frame in a slot is given back for admission, not parked.
  EXPECT_TRUE(park_returns(3, 1).has_value());
  EXPECT_EQ(parked_frames(), (std::vector<std::size_t>{3}));

  // Frame 3 completes once: received, never also dropped.
  reinject();
  EXPECT_EQ(shared().network.frames_received.load(), 1U);
  EXPECT_EQ(shared().network.dropped_frames.load(), 1U);
}

TEST_F(PacketAdmissionTest, TheParkingDepthInFramesSizesThePendingTable) {
  struct Case {
    std::size_t park_frames;
    std::size_t holds;  // frames of two packets parked without a drop
  };
  // 0 is as many frames as slots.
  for (const Case& c : {Case{0, 2}, Case{1, 1}, Case{5, 5}}) {
    SCOPED_TRACE(c.park_frames);
    build_runtime({.slots = 2, .max_frames = 20, .frame_packets = 2, .park_frames = c.park_frames});
    for (std::size_t frame = 10; frame < 10 + c.holds; ++frame) {
      park(frame, 0);
      park(frame, 1);
    }
    EXPECT_EQ(shared().network.dropped_frames.load(), 0U);
    EXPECT_EQ(parked_frames().size(), c.holds);
    park(10 + c.holds, 0);
    EXPECT_EQ(shared().network.dropped_frames.load(), 1U) << "one frame more than the depth";
    EXPECT_EQ(parked_frames().size(), c.holds);
  }
}

TEST_F(PacketAdmissionTest, APacketPastTheBudgetIsDiscardedAndOnlyOneRightPastItEndsTheStream) {
  struct Case {
    const char* name;
    std::size_t frame;
    bool ends_stream;
  };
  // A budget of frames 0 .. 4 on one slot: frame 5 is the stream going on; ids beyond 5 (the
  // trackable range) are strays and must leave the budget's frames alone.
  const Case cases[] = {
      {"right past the budget", 5, true},
      {"just beyond the trackable range", 6, false},
      {"a million", 1'000'000, false},
      {"2^63", std::size_t{1} << 63, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    completions_.clear();
    build_runtime({.slots = 1, .max_frames = 5, .frame_packets = 1});
    admit(c.frame, 0);
    park(c.frame, 0);
    give_up_stalled();
    find_socket_empty();
    give_up_stalled();

    const NetworkInfra& net = shared().network;
    EXPECT_TRUE(completions_.empty());
    EXPECT_TRUE(parked_frames().empty());
    EXPECT_TRUE(shared().slots.running_frames.read()->empty()) << "a frame past the budget took a slot";
    EXPECT_EQ(net.past_budget_packets.load(), c.ends_stream ? 2U : 0U);
    EXPECT_EQ(net.beyond_range_packets.load(), c.ends_stream ? 0U : 2U);
    const std::string warning = "packet beyond trackable frame range, discarded";
    EXPECT_EQ(logged().find(warning) != std::string::npos, !c.ends_stream) << logged();
    EXPECT_EQ(logged().find(warning), logged().rfind(warning)) << "warned once";
    if (c.ends_stream) {
      EXPECT_EQ(net.dropped_frames.load(), 5U) << "the stream went past frames it never sent";
      EXPECT_EQ(net.dropped_by_reason[static_cast<std::size_t>(FrameDropReason::NeverReceived)].load(), 5U);
    } else {
      EXPECT_EQ(net.dropped_frames.load(), 0U) << logged();
      EXPECT_EQ(shared().telemetry.frames_completed.load(), 0U);
      admit(0, 0);
      EXPECT_EQ(completed(), (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 0}})) << "frame 0 still runs";
    }
  }
}

TEST_F(PacketAdmissionTest, AnOverflowGivesUpTheOldestFrameStillMissingPackets) {
  build_runtime({.slots = 1, .frame_packets = 2});
  admit(0, 0);  // its packet 1 is lost
  park(1, 0);
  park(1, 1);
  park(2, 0);  // the table holds two packets: frame 2 is dropped
  give_up_stalled();

  EXPECT_TRUE(frame_abandoned(shared(), 0));
  ASSERT_EQ(completions_.size(), 2U);
  EXPECT_EQ(completions_[1].task.index, 1U);
  EXPECT_EQ(completions_[1].result, CmTypes::none()) << "the missing instance completes with no payload";
  EXPECT_EQ(shared().network.frames_received.load(), 0U) << "a given-up frame is dropped, not received";
  EXPECT_EQ(shared().network.dropped_frames.load(), 2U);
  EXPECT_TRUE(logged("reason=incomplete while the pending-frame buffer is full")) << logged();

  admit(0, 1);  // the lost packet after all
  EXPECT_EQ(completions_.size(), 2U);

  // The frame drains and completes through its slot; the parked frame takes the slot after it.
  complete_slot(0);
  EXPECT_EQ(shared().telemetry.frames_completed.load(), 2U) << "frame 0 completed, frame 2 dropped";
  EXPECT_FALSE(frame_abandoned(shared(), 0));
  reinject();
  EXPECT_EQ(completed().back(), (std::pair<std::uint64_t, std::size_t>{1, 1}));
  EXPECT_EQ(shared().slots.frame_id[0].load(), 1);
}

TEST_F(PacketAdmissionTest, AnOverflowDropsTheFramesTheStreamSkipped) {
  // One slot of one packet: frames 0 and 1 never arrive, 2 waits, 3 overflows the table.
  build_runtime({.slots = 1, .max_frames = 20, .frame_packets = 1});
  park(2, 0);
  park(3, 0);
  give_up_stalled();
  EXPECT_EQ(shared().network.dropped_frames.load(), 3U) << "3 by the overflow, 0 and 1 as skipped";
  EXPECT_EQ(shared().telemetry.frames_completed.load(), 3U);
  EXPECT_TRUE(logged("frame dropped frame=0")) << logged();
  EXPECT_TRUE(logged("frame dropped frame=1")) << logged();
  EXPECT_EQ(parked_frames(), (std::vector<std::size_t>{2}));

  // The window has moved past the holes: the waiting frame runs.
  reinject();
  EXPECT_EQ(completed(), (std::vector<std::pair<std::uint64_t, std::size_t>>{{2, 0}}));
}

TEST_F(PacketAdmissionTest, FramesPastTheBudgetGiveUpWhatNeverArrivedOrStaysIncomplete) {
  // A budget of 4 frames on 2 slots; frames 4 and 5 are right past it.
  build_runtime({.slots = 2, .max_frames = 4, .frame_packets = 2, .indexed = true});
  admit(0, 0);
  admit(0, 1);
  admit(1, 1);  // frame 1 lost its packet 0; frames 2 and 3 never arrive
  give_up_stalled();
  EXPECT_EQ(shared().network.dropped_frames.load(), 0U) << "nothing is given up before the stream passes the budget";

  admit(4, 0);  // the stream goes on past the budget
  give_up_stalled();
  find_socket_empty();
  give_up_stalled();
  EXPECT_EQ(shared().network.dropped_frames.load(), 3U);
  EXPECT_EQ(shared().telemetry.frames_completed.load(), 2U) << "frames 2 and 3 count now, frame 1 when it drains";
  EXPECT_TRUE(logged("reason=never received")) << logged();
  EXPECT_TRUE(frame_abandoned(shared(), 1));
  EXPECT_EQ(completed().back(), (std::pair<std::uint64_t, std::size_t>{kNoPayload, 0}))
      << "frame 1's missing instance 0 completes with no payload";

  admit(5, 0);
  give_up_stalled();
  EXPECT_EQ(shared().network.dropped_frames.load(), 3U) << "nothing is given up twice";
  EXPECT_EQ(shared().network.frames_received.load(), 1U) << "frame 0 only";
  EXPECT_TRUE(shared().network.receive_finished.load()) << "every frame is received or dropped";
}

TEST_F(PacketAdmissionTest, APacketOvertakenByOneFromPastTheBudgetStillCompletesItsFrame) {
  // Frame 1's last packet waits in another socket while frame 2's first has been read.
  build_runtime({.slots = 2, .max_frames = 2, .frame_packets = 2, .indexed = true});
  admit(0, 0);
  admit(0, 1);
  admit(1, 0);
  admit(2, 0);
  give_up_stalled();
  EXPECT_EQ(shared().network.dropped_frames.load(), 0U) << "the socket has not been found empty since";
  admit(1, 1);
  find_socket_empty();
  give_up_stalled();
  EXPECT_EQ(shared().network.dropped_frames.load(), 0U) << logged();
  EXPECT_EQ(shared().network.frames_received.load(), 2U);
  EXPECT_FALSE(frame_abandoned(shared(), 1));
}

TEST_F(PacketAdmissionTest, FramesAreGivenUpAtTheEndOfTheStreamOnlyOnceNothingIsInFlight) {
  struct Case {
    const char* name;
    Options options;
    // Leaves something in flight after the stream passed the budget; nothing is given up.
    std::function<void()> hold;
    // Settles what `hold` left.
    std::function<void()> release;
  };
  const Options base{.slots = 2, .max_frames = 2, .frame_packets = 2, .indexed = true};
  Options small_channel = base;
  small_channel.packet_channel_capacity = 4;
  const Case cases[] = {
      {"a socket found empty only once since: that read may have begun before",
       base,
       [this] { find_socket_empty(1); },
       [this] { find_socket_empty(1); }},
      {"a packet still in the channel",
       base,
       [this] {
         find_socket_empty();
         ASSERT_TRUE(shared().network.packet_channel.try_push(PacketMessage{PacketBuffer(kPacketLength), {}, 0, 0}));
       },
       [this] {
         PacketMessage taken;
         ASSERT_TRUE(shared().network.packet_channel.try_pop(taken));
       }},
      {"another resolution thread admitting",
       base,
       [this] {
         find_socket_empty();
         // A second resolution thread's flag: a two-core machine scales a run down to one.
         shared().exec.admitting = CacheAlignedArray<PaddedAtomic<bool>>(2);
         shared().exec.admitting[1].store(true);
       },
       [this] { shared().exec.admitting[1].store(false); }},
      {"a socket never found empty, until the stream ran a channel's worth past the budget",
       small_channel,
       [] {},
       [this] {
         for (int i = 0; i < 4; ++i) admit(2, 1);
       }},
      {"a socket whose receiver has left",
       base,
       [] {},
       [this] { shared().network.empty_reads[0].store(kSocketClosedForReading); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    completions_.clear();
    build_runtime(c.options);
    admit(0, 0);  // frame 0 lost its packet 1; frame 1 never arrives
    admit(2, 0);
    give_up_stalled();  // marks what was in flight when the stream passed the budget
    c.hold();
    give_up_stalled();
    EXPECT_EQ(shared().network.dropped_frames.load(), 0U) << logged();
    c.release();
    give_up_stalled();
    EXPECT_EQ(shared().network.dropped_frames.load(), 2U) << logged();
    EXPECT_TRUE(frame_abandoned(shared(), 0));
    EXPECT_TRUE(logged("reason=never received")) << logged();
  }
}

TEST_F(PacketAdmissionTest, AGivenUpFrameRunsNoKernels) {
  build_runtime({.slots = 1, .frame_packets = 1});
  admit(0, 0);
  static std::atomic<int> calls{0};
  const KernelFn counting = [](const CmTypes*, std::size_t, CmTypes* result) {
    calls.fetch_add(1);
    *result = CmTypes::make_u64(1);
  };
  const std::vector<CmTypes> args;
  NodeInfo sink = task(1, 0, 0, static_cast<std::uint32_t>(shared().slots.generation[0].load()));
  execute_single_task(*rt_->shared(), sink, std::span<const CmTypes>(args), counting);
  EXPECT_EQ(calls.load(), 1);

  shared().slots.abandoned[0].store(true);
  execute_single_task(*rt_->shared(), sink, std::span<const CmTypes>(args), counting);
  EXPECT_EQ(calls.load(), 1);
}

TEST(PacketNumber, AcceptsNonNegativeIntegersOfEveryWidthOnly) {
  struct Case {
    const char* name;
    CmTypes value;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"I8", CmTypes::make_i8(7), 7},
      {"I16", CmTypes::make_i16(300), 300},
      {"I32", CmTypes::make_i32(70000), 70000},
      {"I64", CmTypes::make_i64(1) , 1},
      {"I64 negative", CmTypes::make_i64(-1), std::nullopt},
      {"I8 negative", CmTypes::make_i8(-3), std::nullopt},
      {"U8", CmTypes::make_u8(255), 255},
      {"U16", CmTypes::make_u16(65535), 65535},
      {"U32", CmTypes::make_u32(4000000000U), 4000000000U},
      {"U64", CmTypes::make_u64(1ULL << 40), std::size_t{1} << 40},
      {"Usize", CmTypes::make_usize(9), 9},
      {"I128 low bits", CmTypes::make_i128((Int128{1} << 64) + 5), 5},
      {"I128 negative", CmTypes::make_i128(-1), std::nullopt},
      {"U128 low bits", CmTypes::make_u128((UInt128{3} << 64) + 11), 11},
      {"Isize", CmTypes::make_isize(4), std::nullopt},
      {"Bool", CmTypes::make_bool(true), std::nullopt},
      {"F64", CmTypes::make_f64(2.0), std::nullopt},
      {"None", CmTypes::none(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packet_number(c.value), c.expected);
  }
}

}  // namespace
}  // namespace arvex
