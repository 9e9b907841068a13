// Receiver threads on real loopback sockets: the socket split between threads, what a receiver
// queues, what it discards or drops, and the report at shutdown. No resolution thread runs; the
// test reads the packet channel itself.

#include "ingestion/receiver_threads.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_capture.hpp"
#include "common/runtime_fixture.hpp"
#include "network/packet_format.hpp"
#include "network/udp_socket.hpp"
#include "support/event_count.hpp"
#include "support/unique_fd.hpp"

namespace arvex {
namespace {

using namespace arvex::test;

TEST(ReceiverSocketRanges, SplitsSocketsOnePerThreadOrInConsecutiveChunks) {
  struct Case {
    std::size_t threads;
    std::size_t sockets;
    std::vector<SocketRange> expected;
  };
  const Case cases[] = {
      {4, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {8, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},  // only as many threads as sockets
      {1, 3, {{0, 3}}},
      {2, 5, {{0, 3}, {3, 5}}},
      {4, 5, {{0, 2}, {2, 4}, {4, 5}, {6, 5}}},  // the last thread polls nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.sockets) + " sockets");
    EXPECT_EQ(receiver_socket_ranges(c.threads, c.sockets), c.expected);
  }
}

// Sends datagrams to 127.0.0.1:port.
class Sender {
 public:
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  void send(std::size_t port, std::size_t length, std::uint64_t frame = 0, std::uint32_t index = 0) {
    std::vector<std::uint8_t> bytes(length);
    fill_packet(frame, index, bytes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(length));
  }

 private:
  UniqueFd fd_;
};

class ReceiverThreadsTest : public test_support::LogCaptureTest {
 protected:
  // A runtime on `sockets` loopback ports with `receivers` receiver threads requested and,
  // optionally, a packet channel of `channel` entries; its receivers are started.
  void start(std::size_t sockets, std::size_t receivers, std::optional<std::size_t> channel = std::nullopt) {
    bind(sockets, receivers, channel);
    spawn();
  }
  // The runtime with its sockets bound, no receiver started yet.
  void bind(std::size_t sockets, std::size_t receivers, std::optional<std::size_t> channel = std::nullopt,
            std::size_t socket_buffer_bytes = RunConfig{}.socket_recv_buf_bytes, std::uint64_t resolution_park_us = 0) {
    port_ = free_udp_ports(sockets);
    ASSERT_NE(port_, 0U);
    ArvexRtBuilder builder = builder_for(network_graph(2, port_, sockets));
    builder.config.receiver_threads = receivers;
    builder.config.max_frames = 4;
    builder.config.socket_recv_buf_bytes = socket_buffer_bytes;
    builder.config.resolution_park_us = resolution_park_us;
    builder.packet_channel_capacity = channel;
    auto built = build(std::move(builder));
    ASSERT_TRUE(built.has_value()) << built.error();
    rt_ = std::make_unique<ArvexRt>(std::move(built).value());
  }
  void spawn() {
    auto threads = spawn_receiver_threads(rt_->shared());
    ASSERT_TRUE(threads.has_value()) << threads.error();
    threads_ = std::move(*threads);
    ASSERT_TRUE(eventually([&] { return logged_count("multi-socket receiver thread started") == threads_.size(); }));
  }
  void TearDown() override {
    if (rt_) shutdown_receiver_threads(*rt_->shared(), threads_);
    LogCaptureTest::TearDown();  // the next test installs its own logger
  }
  std::size_t logged_count(const std::string& text) const {
    const std::string log = logged();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  NetworkInfra& net() { return rt_->shared()->network; }

  std::size_t port_ = 0;
  std::unique_ptr<ArvexRt> rt_;
  std::vector<std::thread> threads_;
  Sender sender_;
};

TEST_F(ReceiverThreadsTest, QueuesIntactPacketsWithTheirSocketAndDiscardsOthers) {
  start(2, 1);
  EXPECT_EQ(threads_.size(), 1U);
  EXPECT_TRUE(logged("receiver_threads < num_sockets, using round-robin polling")) << logged();
  sender_.send(port_ + 1, 64, 5, 1);
  // One byte short, one byte long, far too long: the kernel would cut the longer ones to fit.
  for (const std::size_t length : {63, 65, 65000}) sender_.send(port_, length);
  sender_.send(port_, 64, 5, 0);

  std::vector<PacketMessage> queued;
  ASSERT_TRUE(eventually([&] {
    PacketMessage m;
    while (net().packet_channel.try_pop(m)) queued.push_back(std::move(m));
    return queued.size() == 2;
  }));
  for (const PacketMessage& m : queued) {
    ASSERT_EQ(m.data.size(), 64U);
    EXPECT_EQ(m.socket_id, read_packet_header(m.data)->index == 1 ? 1U : 0U) << "socket id is the port's position";
  }
  ASSERT_TRUE(eventually([&] { return logged_count("unexpected packet size") == 3; })) << logged();
  for (const char* size : {"size=63 packet_length=64", "size=65 packet_length=64", "size=65000 packet_length=64"}) {
    EXPECT_TRUE(logged(size)) << size << "\n" << logged();
  }

  shutdown_receiver_threads(*rt_->shared(), threads_);
  EXPECT_TRUE(logged("no packets dropped")) << "a wrong size is not a drop";
  EXPECT_FALSE(logged("packets dropped socket_id"));
  EXPECT_TRUE(logged("packets of unexpected size discarded packets=3")) << logged();
}

TEST_F(ReceiverThreadsTest, PacketsTheKernelDroppedFromAFullSocketBufferAreReported) {
  // The smallest socket buffer, flooded before anyone reads it.
  bind(1, 1, std::nullopt, /*socket_buffer_bytes=*/1);
  constexpr std::size_t kSent = 200;
  for (std::size_t i = 0; i < kSent; ++i) sender_.send(port_, 64);
  spawn();
  std::size_t queued = 0;
  // What the buffer held arrives; what it could not hold the kernel counts.
  ASSERT_TRUE(eventually([&] {
    PacketMessage m;
    while (net().packet_channel.try_pop(m)) ++queued;
    return queued + kernel_drop_count(net().sockets[0]).value_or(0) == kSent;
  })) << queued;
  shutdown_receiver_threads(*rt_->shared(), threads_);
  ASSERT_LT(queued, kSent) << "the socket buffer should have overflowed";
  const std::size_t dropped = kSent - queued;
  EXPECT_EQ(net().kernel_drop_counters[0].load(), dropped);
  EXPECT_TRUE(logged(fmt::format("packets dropped socket_id=0 drops={} channel_full=0 socket_buffer_full={}", dropped,
                                 dropped)))
      << logged();
  EXPECT_TRUE(logged(fmt::format("total packets dropped across all sockets total_drops={}", dropped))) << logged();
  EXPECT_FALSE(logged("no packets dropped"));
}

TEST_F(ReceiverThreadsTest, EverySocketGetsAThreadWhenThereAreEnough) {
  start(2, 3);
  EXPECT_EQ(threads_.size(), 2U) << "only as many threads as sockets";
  EXPECT_TRUE(logged("socket_range=0..1")) << logged();
  EXPECT_TRUE(logged("socket_range=1..2")) << logged();
  sender_.send(port_, 64);
  sender_.send(port_ + 1, 64);
  std::size_t queued = 0;
  ASSERT_TRUE(eventually([&] {
    PacketMessage m;
    while (net().packet_channel.try_pop(m)) ++queued;
    return queued == 2;
  }));
}

TEST_F(ReceiverThreadsTest, ReadsThatFindASocketEmptyAreCountedUntilItsReceiverLeaves) {
  start(2, 1);
  // Idle sockets are read on every pass: each count keeps growing.
  ASSERT_TRUE(eventually([&] { return net().empty_reads[0].load() >= 2 && net().empty_reads[1].load() >= 2; }));
  shutdown_receiver_threads(*rt_->shared(), threads_);
  EXPECT_EQ(net().empty_reads[0].load(), kSocketClosedForReading);
  EXPECT_EQ(net().empty_reads[1].load(), kSocketClosedForReading);
}

TEST_F(ReceiverThreadsTest, AQueuedPacketWakesAResolutionThreadSleepingWhileIdle) {
  bind(1, 1, std::nullopt, RunConfig{}.socket_recv_buf_bytes, /*resolution_park_us=*/1);
  spawn();
  EventCount& wake = rt_->shared()->slots.resolution_wake.events();
  // A sleep this long ends by the wake-up, never by its timeout.
  constexpr auto kNeverTimesOut = std::chrono::minutes(2);
  const EventCount::Ticket ticket = wake.prepare_wait();
  ASSERT_TRUE(net().packet_channel.was_empty());
  std::thread sleeper([&] { wake.wait(ticket, kNeverTimesOut); });
  const auto sent = std::chrono::steady_clock::now();
  sender_.send(port_, 64);
  sleeper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kNeverTimesOut) << "the wake-up was lost";
  PacketMessage m;
  EXPECT_TRUE(net().packet_channel.try_pop(m));
}

TEST_F(ReceiverThreadsTest, AFullChannelDropsAndCountsEveryFurtherPacket) {
  start(1, 1, /*channel=*/2);
  for (int i = 0; i < 5; ++i) sender_.send(port_, 64);
  ASSERT_TRUE(eventually([&] { return net().drop_counters[0].load() == 3; })) << net().drop_counters[0].load();
  EXPECT_TRUE(logged("channel full, packet dropped")) << logged();

  shutdown_receiver_threads(*rt_->shared(), threads_);
  EXPECT_TRUE(logged("packets dropped socket_id=0 drops=3")) << logged();
  EXPECT_TRUE(logged("total packets dropped across all sockets total_drops=3")) << logged();
  EXPECT_FALSE(logged("no packets dropped"));
}

TEST_F(ReceiverThreadsTest, ReturnedBuffersGoBackToTheirSocketsPool) {
  start(1, 1);
  // One packet at a time, each taken off the channel before the next is sent.
  const auto next_packet = [&](PacketMessage& m) {
    sender_.send(port_, 64);
    return eventually([&] { return net().packet_channel.try_pop(m); });
  };
  PacketMessage m;
  ASSERT_TRUE(next_packet(m));
  const std::uint8_t* buffer = m.data.data();
  // As a resolution thread does once the packet is admitted.
  ASSERT_TRUE(net().buffer_return_senders[0]->try_push(std::move(m.data)));
  ASSERT_TRUE(eventually([&] { return net().buffer_return_senders[0]->was_empty(); }));
  // The receiver keeps a buffer ready for its next read, taken before the return came back;
  // the returned one, on top of the pool, is the next taken.
  PacketMessage second;
  PacketMessage third;
  ASSERT_TRUE(next_packet(second));
  ASSERT_TRUE(next_packet(third));
  EXPECT_NE(second.data.data(), buffer);
  EXPECT_EQ(third.data.data(), buffer) << "the most recently returned buffer is used first";
}

TEST_F(ReceiverThreadsTest, ABurstIsReceivedWholeInOrderWithAWrongSizedDatagramAmongIt) {
  bind(1, 1);
  // Queued before the receiver starts, so that its reads find more than a batch waiting.
  constexpr std::size_t kIntact = 2 * kMaxReceiveBatch + 3;
  for (std::size_t i = 0; i < kIntact; ++i) {
    sender_.send(port_, 64, /*frame=*/i, 0);
    if (i == kMaxReceiveBatch / 2) sender_.send(port_, 65);
  }
  spawn();
  std::vector<PacketMessage> queued;
  ASSERT_TRUE(eventually([&] {
    PacketMessage m;
    while (net().packet_channel.try_pop(m)) queued.push_back(std::move(m));
    return queued.size() == kIntact;
  })) << queued.size();
  for (std::size_t i = 0; i < kIntact; ++i) {
    ASSERT_EQ(queued[i].data.size(), 64U);
    EXPECT_EQ(read_packet_header(queued[i].data)->frame, i) << "one socket's packets keep their order";
  }
  ASSERT_TRUE(eventually([&] { return logged_count("unexpected packet size") == 1; })) << logged();
}

TEST_F(ReceiverThreadsTest, AThreadThatAcceptedOnePacketReportsNoDuration) {
  start(1, 1);
  sender_.send(port_, 64);
  PacketMessage m;
  ASSERT_TRUE(eventually([&] { return net().packet_channel.try_pop(m); }));
  shutdown_receiver_threads(*rt_->shared(), threads_);
  EXPECT_TRUE(logged("multi-socket receiver shutting down thread_id=0 duration=0.000000s")) << logged();
  EXPECT_TRUE(logged("receiver thread shut down idx=0")) << logged();
}

}  // namespace
}  // namespace arvex
