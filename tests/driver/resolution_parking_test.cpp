// Sleeping while idle: a resolution thread sleeps only after its idle time has passed and when
// it sees no work, and what it would poll for wakes it: a raised slot check, a queued
// completion, a stop, and for a thread that reads its own sockets a datagram. Runs of every
// scheduler compute the same frames with parking on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <thread>

#include "common/recording_kernels.hpp"
#include "driver/resolution_parking.hpp"
#include "engine/dispatch_ctx.hpp"
#include "engine/task_execution.hpp"
#include "engine/worker_resolution.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_counters.hpp"
#include "support/unique_fd.hpp"

namespace arvex {
namespace {

using namespace arvex::test;
using std::chrono::microseconds;

// A sleep this long ends by a wake-up, never by its timeout, on however loaded a machine.
constexpr auto kNeverTimesOut = std::chrono::duration_cast<microseconds>(std::chrono::minutes(2));

class ResolutionParkingTest : public EngineTest {
 protected:
  // A built run that has not started: nothing queued, no slot to check.
  ArvexRt idle_runtime(std::uint64_t park_us = 1) {
    ArvexRtBuilder builder = builder_for(diamond_graph());
    builder.config.resolution_park_us = park_us;
    return runtime_of(std::move(builder));
  }

  // Calls idle() until the idle time has passed and it slept or found work.
  static bool idle_past_the_threshold(ResolutionParking& parking, SharedData& shared) {
    (void)parking.idle(shared);  // starts the idle period
    std::this_thread::sleep_for(microseconds(10));
    return parking.idle(shared);
  }
};

TEST_F(ResolutionParkingTest, SleepsOnlyOnceIdleLongEnoughAndNoWorkIsVisible) {
  struct Case {
    const char* name;
    std::function<void(SharedData&)> make_work;  // null: nothing to do
    bool sleeps;
  };
  const Case cases[] = {
      {"nothing to do", nullptr, true},
      {"a completion queued", [](SharedData& s) { ASSERT_TRUE(s.exec.batch_queue.try_push(task(0, 0, 0))); }, false},
      {"a slot to check", [](SharedData& s) { s.slots.raise_needs_check(0); }, false},
      {"a stop", [](SharedData& s) { s.shutdown.store(true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArvexRt rt = idle_runtime();
    SharedData& shared = *rt.shared();
    if (c.make_work) c.make_work(shared);
    // The first idle pass only starts the idle period, whatever is visible.
    ResolutionParking parking(1, microseconds(1));
    EXPECT_FALSE(parking.idle(shared));
    std::this_thread::sleep_for(microseconds(10));
    EXPECT_EQ(parking.idle(shared), c.sleeps);
  }
}

TEST_F(ResolutionParkingTest, WorkStartsTheIdleTimeAgain) {
  const ArvexRt rt = idle_runtime();
  SharedData& shared = *rt.shared();
  // An idle time of a minute is not reached by two passes a few microseconds apart, and work
  // in between restarts it.
  ResolutionParking parking(60'000'000, microseconds(1));
  EXPECT_FALSE(idle_past_the_threshold(parking, shared));
  ResolutionParking quick(1, microseconds(1));
  EXPECT_FALSE(quick.idle(shared));
  quick.worked();
  EXPECT_FALSE(quick.idle(shared)) << "the pass after work starts a new idle period";
}

TEST_F(ResolutionParkingTest, IdleTimesBeyondTheLimitNeverOverflowIntoAnImmediateSleep) {
  const ArvexRt rt = idle_runtime();
  ResolutionParking parking(~std::uint64_t{0}, microseconds(1));
  EXPECT_TRUE(parking.enabled());
  EXPECT_FALSE(idle_past_the_threshold(parking, *rt.shared()));
  EXPECT_FALSE(ResolutionParking(0).enabled());
}

TEST_F(ResolutionParkingTest, WhatWouldBePolledForWakesASleepingThread) {
  struct Case {
    const char* name;
    std::function<void(SharedData&)> announce;
  };
  const Case cases[] = {
      {"a worker counts the last task of a frame it cannot end itself",
       [](SharedData& s) {
         s.slots.pending_tasks[0].store(1);
         s.slots.pending_cond_tasks[0].store(0);
         s.slots.processing_count[0].store(1);  // as if a batch were at work in the slot
         (void)worker_resolve_successors(s, DispatchCtx::of(s), task(3, 0, 0));
       }},
      {"a holder leaves a drained slot",
       [](SharedData& s) {
         s.slots.pending_tasks[0].store(0);
         s.slots.pending_cond_tasks[0].store(0);
         const SlotHold hold = SlotHold::slot(s.slots, 0);
       }},
      {"a task's completion is sent for resolution",
       [](SharedData& s) {
         // Node a feeds the condition node c, so its completion goes to a resolution thread.
         const KernelFn one = [](const CmTypes*, std::size_t, CmTypes* result) { *result = usize(1); };
         (void)execute_single_task(s, task(0, 0, 0), std::span<const CmTypes>{}, one);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArvexRt rt = idle_runtime();
    SharedData& shared = *rt.shared();
    std::thread sleeper([&] {
      ResolutionParking parking(1, kNeverTimesOut);
      (void)parking.idle(shared);
      std::this_thread::sleep_for(microseconds(10));
      (void)parking.idle(shared);
    });
    // Announced once the sleeper has taken its ticket. Whether it is asleep by then or still
    // checking for work, it must return: by the wake-up or by seeing the work.
    ASSERT_TRUE(eventually([&] { return shared.slots.resolution_wake.events().waiters() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // most often it is asleep by now
    const auto announced = std::chrono::steady_clock::now();
    c.announce(shared);
    sleeper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - announced, kNeverTimesOut) << "the wake-up was lost";
  }
}

TEST_F(ResolutionParkingTest, WithParkingOffProducersLeaveTheSignalAlone) {
  const ArvexRt rt = idle_runtime(0);
  SharedData& shared = *rt.shared();
  EXPECT_FALSE(shared.slots.resolution_wake.enabled());
  // With parking off nobody waits; a notify must not bump the epoch a waiter would sleep on.
  const EventCount::Ticket before = shared.slots.resolution_wake.events().prepare_wait();
  shared.slots.raise_needs_check(0);
  shared.slots.resolution_wake.events().cancel_wait();
  EXPECT_EQ(shared.slots.resolution_wake.events().prepare_wait(), before);
  shared.slots.resolution_wake.events().cancel_wait();
}

// A resolution thread that reads its own sockets (--inline-receive) sleeps in poll() on them and
// on the wake-up's descriptor: a datagram wakes it, and so does announced work, which it would
// otherwise sleep through.
TEST_F(ResolutionParkingTest, ASleeperOnItsSocketsIsWokenByADatagramAndByAnnouncedWork) {
  struct Case {
    const char* name;
    bool datagram;  // else a slot check is announced
  };
  const Case cases[] = {{"a datagram arrives", true}, {"a slot to check is announced", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArvexRtBuilder builder = builder_for(diamond_graph());
    builder.config.resolution_park_us = 1;
    builder.config.inline_receive = true;
    const ArvexRt rt = runtime_of(std::move(builder));
    SharedData& shared = *rt.shared();
    ASSERT_GE(shared.slots.resolution_wake.descriptor(), 0);

    const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const pollfd readable[] = {{socket.get(), POLLIN, 0}};

    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
      ResolutionParking parking(1, kNeverTimesOut);
      (void)parking.idle(shared, readable);
      std::this_thread::sleep_for(microseconds(10));
      woke.store(parking.idle(shared, readable));
    });
    ASSERT_TRUE(eventually([&] { return shared.slots.resolution_wake.events().waiters() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // most often it is asleep by now
    const auto announced = std::chrono::steady_clock::now();
    if (c.datagram) {
      const UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const char byte = 1;
      ASSERT_EQ(::sendto(sender.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 1);
    } else {
      shared.slots.raise_needs_check(0);
    }
    sleeper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - announced, kNeverTimesOut) << "the wake-up was lost";
    // Sockets are not part of the re-check before the sleep: only the datagram can have ended it.
    if (c.datagram) {
      EXPECT_TRUE(woke.load()) << "it did not sleep";
    }
    EXPECT_EQ(shared.slots.resolution_wake.events().waiters(), 0U) << "the sleeper's wait was not ended";
    // A wake-up is consumed: the next sleep is not cut short by it.
    pollfd descriptor{shared.slots.resolution_wake.descriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&descriptor, 1, 0), 0);
  }
}

}  // namespace
}  // namespace arvex
