// Whole runs fed over loopback by the test sender: the receivers, the network step and the
// engine together, through ArvexRt::run(). Each run is bounded; a hang fails the test.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/log_capture.hpp"
#include "common/runtime_fixture.hpp"
#include "runtime/stuck_frame_watch.hpp"
#include "udp_sender/send_frames.hpp"

namespace arvex {
namespace {

using namespace arvex::test;

class NetworkRunTest : public test_support::LogCaptureTest {
 protected:
  struct Options {
    std::size_t slots = 2;
    std::size_t max_frames = 20;
    std::size_t frame_packets = 4;
    std::optional<std::size_t> channel = std::nullopt;
    std::size_t park_frames = 0;
    // The resolution threads read the sockets themselves (--inline-receive).
    bool inline_receive = false;
    std::size_t sockets = 1;
    std::size_t resolution_threads = 1;
    std::uint64_t resolution_park_us = 0;
  };

  void start(const Options& options) {
    port_ = free_udp_ports(options.sockets);
    ASSERT_NE(port_, 0U);
    ArvexRtBuilder builder = builder_for(network_graph(options.frame_packets, port_, options.sockets));
    builder.config.inline_receive = options.inline_receive;
    builder.config.system_threads = options.resolution_threads;
    builder.config.resolution_park_us = options.resolution_park_us;
    if (options.resolution_threads != 1) {
      // Two resolution threads fit on two cores only beside the workers, sleeping while idle.
      builder.config.workers = options.resolution_threads;
      builder.scheduler = create_scheduler(scheduler_config_for(builder.config, SchedulerKind::Pool));
    }
    builder.config.slots = options.slots;
    builder.config.max_frames = options.max_frames;
    builder.packet_channel_capacity = options.channel;
    builder.config.park_frames = options.park_frames;
    auto built = build(std::move(builder));
    ASSERT_TRUE(built.has_value()) << built.error();
    rt_ = std::make_unique<ArvexRt>(std::move(built).value());
    run_ = std::async(std::launch::async, [rt = rt_.get()] { return rt->run(); });
    ASSERT_TRUE(eventually([&] {
      return logged(options.inline_receive ? "sockets read by the resolution threads" : "multi-socket receiver thread started");
    }));
  }

  void send(std::uint64_t first_frame, std::uint64_t frames, double rate, std::size_t frame_packets = 4,
            std::size_t sockets = 1) {
    SendPlan plan;
    plan.start_port = port_;
    plan.sockets = sockets;
    plan.first_frame = first_frame;
    plan.frames = frames;
    plan.packets_per_frame = frame_packets;
    plan.packet_length = 64;
    plan.rate = rate;
    const auto sent = send_frames(plan);
    ASSERT_TRUE(sent.has_value()) << sent.error();
  }

  // Sends frames first_frame .. first_frame + frames - 1 over and over, one at a time, until
  // the run ends (bounded): a stream that goes on. Through a channel that loses nearly
  // everything, some packet of it gets through sooner or later.
  void keep_sending_until_the_run_ends(std::uint64_t first_frame, std::uint64_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uint64_t k = 0; run_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
                              std::chrono::steady_clock::now() < deadline;
         ++k) {
      send(first_frame + k % frames, 1, 0);
    }
  }

  // Waits for the run to end on its own; on a hang, stops it so that the test can fail.
  void expect_run_ends() {
    if (run_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      rt_->shared()->shutdown.store(true);
      ADD_FAILURE() << "the run did not end\n" << logged();
    }
    const auto result = run_.get();
    EXPECT_TRUE(result.has_value()) << result.error();
  }

  void TearDown() override {
    if (run_.valid()) {
      rt_->shared()->shutdown.store(true);
      run_.wait();
    }
    LogCaptureTest::TearDown();  // the next test installs its own logger
  }

  std::size_t port_ = 0;
  std::unique_ptr<ArvexRt> rt_;
  std::future<Expected<void, std::string>> run_;
};

TEST_F(NetworkRunTest, PacedFramesAllCompleteWithoutDrops) {
  // Paced well below what the slowest (sanitized) build sustains on two shared cores.
  // Every frame may wait in the park, so a stall of a loaded machine costs no frame.
  start({.slots = 3, .max_frames = 20, .park_frames = 20});
  send(0, 20, 1000);
  expect_run_ends();
  const NetworkInfra& net = rt_->shared()->network;
  EXPECT_EQ(rt_->shared()->telemetry.frames_completed.load(), 20U);
  EXPECT_EQ(net.frames_received.load(), 20U);
  EXPECT_EQ(net.dropped_frames.load(), 0U) << logged();
  EXPECT_TRUE(logged("no packets dropped")) << logged();
  EXPECT_TRUE(logged("every frame completed or dropped frames=20 completed=20 dropped=0")) << logged();
  EXPECT_TRUE(logged("frame latency frames=20 ")) << logged();
  EXPECT_TRUE(logged("from=\"first packet received\"")) << logged();
}

// Without receiver threads the resolution threads read the sockets in their network step: one
// reading every socket, two sharing them, one that sleeps in poll() on its sockets while idle.
TEST_F(NetworkRunTest, ResolutionThreadsReadingTheSocketsThemselvesLoseNothing) {
  struct Case {
    const char* name;
    std::size_t sockets;
    std::size_t resolution_threads;
    std::uint64_t park_us;
  };
  const Case cases[] = {
      {"one thread, two sockets, polling", 2, 1, 0},
      {"two threads, one socket each", 2, 2, 5},
      {"one thread sleeping on its sockets while idle", 2, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({.slots = 3, .max_frames = 20, .park_frames = 20, .inline_receive = true, .sockets = c.sockets,
           .resolution_threads = c.resolution_threads, .resolution_park_us = c.park_us});
    EXPECT_EQ(rt_->shared()->config.system_threads, c.resolution_threads);
    send(0, 20, 1000, 4, c.sockets);
    expect_run_ends();
    const NetworkInfra& net = rt_->shared()->network;
    EXPECT_EQ(net.frames_received.load(), 20U);
    EXPECT_EQ(net.dropped_frames.load(), 0U) << logged();
    EXPECT_FALSE(logged("receiver thread started")) << "no receiver thread runs";
    // The drop report comes all the same, once the resolution threads have read for the last time.
    EXPECT_TRUE(logged("no packets dropped")) << logged();
    EXPECT_TRUE(logged("every frame completed or dropped frames=20 completed=20 dropped=0")) << logged();
    // Every socket the run read is closed for reading now: nobody may wait for it.
    for (std::size_t s = 0; s < c.sockets; ++s) EXPECT_EQ(net.empty_reads[s].load(), kSocketClosedForReading);
    rt_.reset();
    clear_log();
  }
}

// A frame short of packets is waiting for them, not stuck: the stuck-frame watch looks at it
// several times and must let it be.
TEST_F(NetworkRunTest, AFrameWaitingForItsPacketsIsNotTakenForAStuckFrame) {
  start({.slots = 2, .max_frames = 3, .park_frames = 3});
  send(0, 1, 0, 2);  // packets 0 and 1 of frame 0's four
  ASSERT_TRUE(eventually([&] { return rt_->shared()->slots.active_bitmap.load() != 0; }));
  std::this_thread::sleep_for(5 * StuckFrameWatch::kLookPeriod);
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the run ended early";
  send(0, 3, 1000);
  expect_run_ends();
  EXPECT_EQ(rt_->shared()->telemetry.frames_completed.load(), 3U);
}

TEST_F(NetworkRunTest, ABurstIntoATinyChannelIsDroppedAndTheRunStillEnds) {
  // Ten frames' parking depth: the ten frames right past the budget are trackable.
  start({.slots = 2, .max_frames = 20, .channel = 2, .park_frames = 10});
  // As fast as possible into two channel entries: packets are lost, frames stay incomplete.
  send(0, 20, 0);
  // The stream goes on past the budget, as a radio's would: any of its packets that gets
  // through tells the run that the frames still missing packets will not get them.
  keep_sending_until_the_run_ends(20, 10);
  expect_run_ends();
  const NetworkInfra& net = rt_->shared()->network;
  std::size_t drops = 0;
  for (std::size_t s = 0; s < net.drop_counters.size(); ++s) drops += net.drop_counters[s].load();
  EXPECT_GT(drops, 0U) << "the burst should have overflowed the channel";
  EXPECT_GT(net.dropped_frames.load(), 0U);
  // Each frame of the budget is received or dropped, never both; no frame past it counts.
  EXPECT_EQ(rt_->shared()->telemetry.frames_completed.load(), 20U);
  EXPECT_EQ(net.frames_received.load() + net.dropped_frames.load(), 20U) << logged();
  EXPECT_TRUE(logged("total packets dropped across all sockets")) << logged();
  EXPECT_TRUE(logged("frames dropped (no available slots)")) << logged();
  EXPECT_TRUE(logged(fmt::format("every frame completed or dropped frames=20 completed={} dropped={}",
                                 net.frames_received.load(), net.dropped_frames.load())))
      << logged();
}

}  // namespace
}  // namespace arvex
