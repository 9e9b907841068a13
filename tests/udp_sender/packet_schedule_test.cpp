// The send order without sockets: frame and index order, ports, and where the duplicate, late
// and short datagrams go; then the shuffle's guarantees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "common/row_name.hpp"
#include "udp_sender/packet_schedule.hpp"

namespace arvex {

// Defined in namespace arvex, next to ScheduledPacket, so googletest finds it when printing
// mismatched schedules.
void PrintTo(const ScheduledPacket& p, std::ostream* out) {
  *out << debug_name(p.kind) << "(frame " << p.frame << ", index " << p.index << ", port +" << p.port_offset
       << ", " << p.length << " bytes)";
}

namespace {

// Short packets are one byte below this length and oversized ones one above.
constexpr std::size_t kLength = 20;

// Fields not set here keep SendPlan's defaults.
SendPlan plan_of(std::uint64_t frames, std::uint64_t packets) {
  SendPlan plan;
  plan.start_port = 9000;
  plan.frames = frames;
  plan.packets_per_frame = packets;
  plan.packet_length = kLength;
  return plan;
}

// A datagram as a row writes it: which packet and of what kind.
struct Sent {
  std::uint64_t frame;
  std::uint32_t index;
  PacketKind kind = PacketKind::Normal;
};

constexpr PacketKind D = PacketKind::Duplicate;
constexpr PacketKind L = PacketKind::Late;
constexpr PacketKind S = PacketKind::Short;
constexpr PacketKind O = PacketKind::Oversized;
constexpr PacketKind R = PacketKind::OutOfRange;

// plan is a function so each row can adjust fields of plan_of's result.
struct ScheduleCase {
  const char* name;
  std::function<SendPlan()> plan;
  std::vector<Sent> expected;
};

void PrintTo(const ScheduleCase& row, std::ostream* out) { *out << row.name; }

const ScheduleCase kSchedules[] = {
    {"FramesThenIndexes", [] { return plan_of(2, 3); }, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
    {"FromFirstFrameOverSockets",
     [] {
       SendPlan p = plan_of(2, 3);
       p.first_frame = 10;
       p.sockets = 2;
       return p;
     },
     {{10, 0}, {10, 1}, {10, 2}, {11, 0}, {11, 1}, {11, 2}}},
    {"SendFirstMiddle",
     [] {
       SendPlan p = plan_of(4, 1);
       p.send_first = 2;
       return p;
     },
     {{2, 0}, {0, 0}, {1, 0}, {3, 0}}},
    {"SendFirstLast",
     [] {
       SendPlan p = plan_of(4, 1);
       p.first_frame = 5;
       // Frame 8 is the last of frames 5 to 8; the others keep their order after it.
       p.send_first = 8;
       return p;
     },
     {{8, 0}, {5, 0}, {6, 0}, {7, 0}}},
    // T = 6 frame packets, D = 2: positions 0 and 3.
    {"DuplicatesEvenlySpaced",
     [] {
       SendPlan p = plan_of(2, 3);
       p.duplicates = 2;
       return p;
     },
     {{0, 0}, {0, 0, D}, {0, 1}, {0, 2}, {1, 0}, {1, 0, D}, {1, 1}, {1, 2}}},
    // T = 7, D = 3: positions 0, floor(7/3) = 2, floor(14/3) = 4.
    {"DuplicatesUnevenTotal",
     [] {
       SendPlan p = plan_of(1, 7);
       p.duplicates = 3;
       return p;
     },
     {{0, 0}, {0, 0, D}, {0, 1}, {0, 2}, {0, 2, D}, {0, 3}, {0, 4}, {0, 4, D}, {0, 5}, {0, 6}}},
    {"DuplicateEveryPacket",
     [] {
       SendPlan p = plan_of(1, 2);
       p.duplicates = 2;
       return p;
     },
     {{0, 0}, {0, 0, D}, {0, 1}, {0, 1, D}}},
    {"LateAfterLagFrames",
     [] {
       SendPlan p = plan_of(5, 2);
       p.sockets = 2;
       p.late = 2;
       // Late copies of index 0 go to frames 0 and 1, each sent after two more frames: frame 0's
       // after frame 2, frame 1's after frame 3.
       p.late_lag = 2;
       return p;
     },
     {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {0, 0, L}, {3, 0}, {3, 1}, {1, 0, L}, {4, 0}, {4, 1}}},
    // The lag counts frames in send order: the late packet follows frames sent after it.
    {"LateFollowsSendOrder",
     [] {
       SendPlan p = plan_of(3, 1);
       p.send_first = 2;
       p.late = 2;
       // The two late copies belong to the first two frames in send order, 2 then 0, each sent
       // after one more frame.
       p.late_lag = 1;
       return p;
     },
     {{2, 0}, {0, 0}, {2, 0, L}, {1, 0}, {0, 0, L}}},
    {"ShortPacketsBeforeFirstFrame",
     [] {
       SendPlan p = plan_of(2, 2);
       p.first_frame = 7;
       // Short packets cycle through indexes 0, 1, 0 of the first frame, 7, even though frame 8 is
       // sent first, and all of them precede the frames.
       p.short_packets = 3;
       p.send_first = 8;
       return p;
     },
     {{7, 0, S}, {7, 1, S}, {7, 0, S}, {8, 0}, {8, 1}, {7, 0}, {7, 1}}},
    {"OversizedThenOutOfRangeBeforeFirstFrame",
     [] {
       SendPlan p = plan_of(1, 2);
       p.first_frame = 3;
       p.short_packets = 1;
       p.oversized_packets = 3;
       // Before the frames come short packets, then oversized ones cycling through the indexes,
       // then out-of-range packets numbered upward from kOutOfRangeFrame.
       p.out_of_range_packets = 2;
       return p;
     },
     {{3, 0, S},
      {3, 0, O},
      {3, 1, O},
      {3, 0, O},
      {kOutOfRangeFrame, 0, R},
      {kOutOfRangeFrame + 1, 1, R},
      {3, 0},
      {3, 1}}},
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

// Builds the expected packets from the rows, with port set to the index modulo sockets and length
// following the kind.
TEST_P(Schedule, SendsInTheDocumentedOrder) {
  const ScheduleCase& row = GetParam();
  const SendPlan plan = row.plan();
  // The plan must pass validation before its schedule is compared.
  ASSERT_EQ(check_plan(plan), std::nullopt);
  std::vector<ScheduledPacket> expected;
  for (const Sent& sent : row.expected) {
    // With kLength 20, a short packet is 19 bytes, an oversized one 21 and every other 20.
    const std::size_t length = sent.kind == S ? kLength - 1 : sent.kind == O ? kLength + 1 : kLength;
    // For example, with two sockets index 1 goes to port +1 and index 2 to +0.
    const auto port = static_cast<std::uint32_t>(sent.index % plan.sockets);
    expected.push_back({sent.frame, sent.index, port, length, sent.kind});
  }
  EXPECT_EQ(packet_schedule(plan), expected);
}

INSTANTIATE_TEST_SUITE_P(Plans, Schedule, ::testing::ValuesIn(kSchedules),
                         test_support::row_name<ScheduleCase>);

// ---- shuffle ----

constexpr std::uint64_t kFrames = 6;
// Six frames of sixteen packets each.
constexpr std::uint32_t kPackets = 16;

SendPlan shuffled_plan(std::uint64_t seed) {
  SendPlan plan = plan_of(kFrames, kPackets);
  plan.shuffle = true;
  plan.seed = seed;
  return plan;
}

// The packet indexes of each frame, in send order, checking that frames stay contiguous.
std::vector<std::vector<std::uint32_t>> frame_orders(const std::vector<ScheduledPacket>& schedule) {
  std::vector<std::vector<std::uint32_t>> orders;
  for (const ScheduledPacket& packet : schedule) {
    if (packet.kind != PacketKind::Normal) continue;
    // Opens a new frame once the previous one holds all 16 packets.
    if (orders.empty() || orders.back().size() == kPackets) orders.emplace_back();
    // Frame numbers must match positions 0 to 5, so a frame whose packets are split apart fails
    // here.
    EXPECT_EQ(packet.frame, orders.size() - 1) << "frames interleave";
    orders.back().push_back(packet.index);
  }
  return orders;
}

// Sorting each frame's order back to the identity shows it is a permutation. reordered requires at
// least one frame to leave index order under every seed, zero included.
TEST(ShuffledSchedule, PermutesEachFrameWithoutMixingFrames) {
  std::vector<std::uint32_t> identity(kPackets);
  std::iota(identity.begin(), identity.end(), 0u);
  for (const std::uint64_t seed : {kDefaultSendSeed, std::uint64_t{0}, std::uint64_t{42}}) {
    const auto orders = frame_orders(packet_schedule(shuffled_plan(seed)));
    ASSERT_EQ(orders.size(), kFrames);
    bool reordered = false;
    for (std::vector<std::uint32_t> order : orders) {
      reordered = reordered || order != identity;
      std::sort(order.begin(), order.end());
      EXPECT_EQ(order, identity) << "seed " << seed;
    }
    EXPECT_TRUE(reordered) << "seed " << seed;
  }
}

// The same seed twice gives identical schedules, while seeds 1 and 2 differ.
TEST(ShuffledSchedule, RepeatsForASeedAndDiffersAcrossSeeds) {
  EXPECT_EQ(packet_schedule(shuffled_plan(1)), packet_schedule(shuffled_plan(1)));
  EXPECT_NE(packet_schedule(shuffled_plan(1)), packet_schedule(shuffled_plan(2)));
  // Frames are shuffled differently from each other, not all alike.
  const auto orders = frame_orders(packet_schedule(shuffled_plan(1)));
  EXPECT_NE(orders[0], orders[1]);
}

// Sending frame 4 first and adding short packets must not change frame 4's internal order, which
// is taken from the unchanged plan.
TEST(ShuffledSchedule, FrameOrderDependsOnlyOnSeedAndFrame) {
  SendPlan moved = shuffled_plan(3);
  moved.send_first = 4;
  moved.short_packets = 2;
  const auto plain = frame_orders(packet_schedule(shuffled_plan(3)));
  std::vector<ScheduledPacket> frame4;
  for (const ScheduledPacket& packet : packet_schedule(moved)) {
    if (packet.kind == PacketKind::Normal && packet.frame == 4) frame4.push_back(packet);
  }
  ASSERT_EQ(frame4.size(), kPackets);
  for (std::size_t i = 0; i < kPackets; ++i) EXPECT_EQ(frame4[i].index, plain[4][i]);
}

// With a shuffle, three sockets and seven duplicates, each duplicate must match the packet just
// before it in frame, index, port and length, differing only in kind.
TEST(ShuffledSchedule, DuplicatesRepeatThePacketJustSent) {
  SendPlan plan = shuffled_plan(5);
  plan.sockets = 3;
  plan.duplicates = 7;
  const auto schedule = packet_schedule(plan);
  std::size_t duplicates = 0;
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    if (schedule[i].kind != PacketKind::Duplicate) continue;
    ++duplicates;
    // Guards the read of schedule[i - 1].
    ASSERT_GT(i, 0u);
    ScheduledPacket original = schedule[i];
    original.kind = PacketKind::Normal;
    EXPECT_EQ(schedule[i - 1], original);
  }
  EXPECT_EQ(duplicates, 7u);
}

}  // namespace
}  // namespace arvex
