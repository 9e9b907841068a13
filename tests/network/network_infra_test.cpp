// NetworkInfra: the packet channel's size, the per-frame flags (each bit claimed once, frames
// beyond the tracked range ignored) and the per-slot instance bits of an index function.
#include "network/network_infra.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

namespace arvex {
namespace {

// Every test starts from these parts with instance tracking on; the last test turns it off
// afterwards to check the untracked shape.
NetworkInfra::Parts parts(std::size_t slots, std::size_t frame_packets, std::size_t tracked_frames) {
  NetworkInfra::Parts p;
  p.slots = slots;
  p.frame_packets = frame_packets;
  p.tracked_frames = tracked_frames;
  p.track_instances = true;
  return p;
}

TEST(PacketChannelCapacity, FourFramesButAtLeast65536AndNeverWrapping) {
  struct Case {
    std::size_t frame_packets;
    std::size_t capacity;
  };
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Cases trace four times frame_packets with a floor of 65536: 16384 * 4 = 65536 exactly, 16385 *
  // 4 = 65540, 100000 * 4 = 400000, while (kMax / 4 + 1) * 4 would overflow and must saturate at
  // kMax instead.
  for (const Case c : {Case{1, 65536}, Case{16384, 65536}, Case{16385, 65540}, Case{100'000, 400'000},
                       Case{kMax / 4 + 1, kMax}}) {
    EXPECT_EQ(packet_channel_capacity(c.frame_packets), c.capacity) << c.frame_packets;
  }
}

TEST(NetworkInfraFrameFlags, EachFlagIsClaimedOnceAndUntrackedFramesHaveNone) {
  // Four tracked frames make frames 0 to 3 valid, so frame 4 below is the first one out of range.
  NetworkInfra net(parts(1, 1, 4));
  EXPECT_TRUE(net.claim_frame_flag(2, kFrameFinished));
  EXPECT_FALSE(net.claim_frame_flag(2, kFrameFinished)) << "a flag is the claim of whoever set it first";
  EXPECT_TRUE(net.claim_frame_flag(2, kFrameDropped)) << "flags of one frame are independent";
  // frame_has with two bits combined passes here because both flags were claimed on frame 2 above.
  EXPECT_TRUE(net.frame_has(2, kFrameFinished | kFrameDropped));
  EXPECT_FALSE(net.frame_has(1, kFrameFinished)) << "frames are independent";
  net.clear_frame_flag(2, kFrameFinished);
  EXPECT_FALSE(net.frame_has(2, kFrameFinished));
  EXPECT_TRUE(net.frame_has(2, kFrameDropped));

  // Out of range, a claim returns false and frame_has reports nothing, as if the flag were already
  // taken.
  EXPECT_FALSE(net.frame_tracked(4));
  EXPECT_FALSE(net.claim_frame_flag(4, kFrameDropped));
  EXPECT_FALSE(net.frame_has(4, kFrameDropped));
}

TEST(NetworkInfraInstances, EachInstanceOfASlotIsClaimedOnceUntilTheSlotIsCleared) {
  // 130 instances take three words per slot; 63, 64 and 129 sit at word edges.
  NetworkInfra net(parts(2, 130, 1));
  ASSERT_EQ(net.instance_words_per_slot, 3u);
  for (const std::size_t instance : {0u, 63u, 64u, 129u}) {
    EXPECT_TRUE(net.claim_instance(1, instance)) << instance;
    EXPECT_FALSE(net.claim_instance(1, instance)) << instance << " again";
    EXPECT_TRUE(net.claim_instance(0, instance)) << instance << " of the other slot";
  }
  // Clearing slot 1 makes instance 64 claimable there again, while slot 0 keeps its claim from the
  // loop.
  net.clear_instances(1);
  EXPECT_TRUE(net.claim_instance(1, 64));
  EXPECT_FALSE(net.claim_instance(0, 64)) << "clearing one slot leaves the other";
}

TEST(NetworkInfraInstances, WithoutAnIndexFunctionNothingIsTracked) {
  NetworkInfra::Parts p = parts(2, 130, 1);
  p.track_instances = false;
  const NetworkInfra net(std::move(p));
  // Zero words per slot leaves instance_seen empty, whatever frame_packets is.
  EXPECT_EQ(net.instance_words_per_slot, 0u);
  EXPECT_EQ(net.instance_seen.size(), 0u);
}

}  // namespace
}  // namespace arvex
