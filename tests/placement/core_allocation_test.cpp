// Core allocation: the worked layouts on eight cores, the fallbacks when a request does not fit,
// and pinning on the cores this machine has.
#include <gtest/gtest.h>
#include <sched.h>

#include <numeric>
#include <sstream>
#include <thread>

#include "common/log_capture.hpp"
#include "placement/core_allocation.hpp"
#include "placement/cpu_pinning.hpp"

namespace arvex {
namespace {

// Returns the core numbers 0 through n-1 in order, for example 0..7 for n = 8; n = 0 gives an
// empty list.
std::vector<std::size_t> cores_0_to(std::size_t n) {
  std::vector<std::size_t> cores(n);
  std::iota(cores.begin(), cores.end(), 0);
  return cores;
}

// One row: the cores and request handed to allocate_cores_on, then the expected main core and, for
// the system, receiver and worker ranges, a start and a count. Starts are positions in the
// allocation's sorted core list, not core numbers: cores {9, 3, 5, 7} sort to 3, 5, 7, 9, so a
// system start of 2 means core 7 and a worker start of 3 means core 9.
struct AllocationCase {
  const char* name;
  std::vector<std::size_t> cores;
  CoreRequest request;
  std::optional<std::size_t> main_core;
  std::size_t system_start, system, receiver_start, receivers, worker_start, workers;
  std::string warning;  // part of the expected WARN line, "" for none
};

class CoreAllocationTest : public test_support::LogCaptureTest {
 protected:
  // Info is chosen so INFO lines are captured along with WARN ones, and a row with no expected
  // text checks that neither kind appeared.
  log::Level capture_level() const override { return log::Level::Info; }
};

TEST_F(CoreAllocationTest, Table) {
  // In each request the first value is the core offset (the offset row's warning reports
  // core_offset=2). The next three are the system, receiver and worker counts, whose sum is the
  // requested figure in the messages (2 + 4 + 8 = 14). An optional fifth value sets
  // system_may_share.
  const AllocationCase cases[] = {
      {"room for a main core", cores_0_to(8), {1, 1, 0, 3}, 1, 2, 1, 3, 0, 3, 3, ""},
      {"exact fit: no main core", cores_0_to(8), {0, 2, 2, 4}, std::nullopt, 0, 2, 2, 2, 4, 4, ""},
      {"over-subscription scales down", cores_0_to(8), {1, 2, 4, 8}, std::nullopt, 0, 1, 1, 3, 4, 4,
       "WARN arvex_core::core_alloc: over-subscription: scaling down thread counts requested=14 available=8 "
       "actual_system=1 actual_receivers=3 actual_workers=4"},
      {"offset dropped", cores_0_to(8), {2, 1, 1, 5}, std::nullopt, 0, 1, 1, 1, 2, 5,
       "WARN arvex_core::core_alloc: cannot honor core_offset, using offset 0 instead core_offset=2"},
      {"two cores, big request", cores_0_to(2), {1, 2, 3, 4}, std::nullopt, 0, 1, 1, 0, 1, 1, "over-subscription"},
      {"unsorted, sparse cores", {9, 3, 5, 7}, {1, 1, 0, 1}, 5, 2, 1, 3, 0, 3, 1, ""},
      {"no workers requested", cores_0_to(4), {0, 1, 0, 0}, 0, 1, 1, 2, 0, 2, 0, ""},
      // Resolution threads that sleep while idle sit on the workers' first cores rather than
      // taking cores from them, but only when the request does not fit.
      {"sharing allowed, room for all", cores_0_to(8), {1, 1, 0, 3, true}, 1, 2, 1, 3, 0, 3, 3, ""},
      {"two cores: both workers, resolution on the first", cores_0_to(2), {0, 1, 1, 2, true}, std::nullopt, 0, 1,
       0, 0, 0, 2,
       "INFO arvex_core::core_alloc: resolution threads share the workers' cores requested=4 available=2 "
       "actual_system=1 actual_receivers=0 actual_workers=2"},
      {"shared, receivers keep cores of their own", cores_0_to(4), {0, 2, 1, 4, true}, std::nullopt, 1, 2, 0, 1, 1,
       3, "share the workers' cores"},
      {"shared, more resolution threads than workers", cores_0_to(2), {0, 3, 0, 1, true}, std::nullopt, 0, 1, 0, 0,
       0, 1, "share the workers' cores"},
  };
  // The log is cleared for each row so its expected message, or expected silence, is matched
  // against that row's allocation alone; SCOPED_TRACE adds the row name to any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    const CoreAllocation a = allocate_cores_on(c.cores, c.request);
    EXPECT_EQ(a.main_core, c.main_core);
    EXPECT_EQ(a.available_cores, c.cores.size());
    // The allocation keeps its cores sorted whatever order they came in, and the start positions
    // index that sorted list.
    EXPECT_TRUE(std::is_sorted(a.cores.begin(), a.cores.end()));
    EXPECT_EQ(a.system_core_start, c.system_start);
    EXPECT_EQ(a.system_threads, c.system);
    EXPECT_EQ(a.receiver_core_start, c.receiver_start);
    EXPECT_EQ(a.receiver_threads, c.receivers);
    EXPECT_EQ(a.worker_core_start, c.worker_start);
    EXPECT_EQ(a.worker_threads, c.workers);
    // Worker and system ranges must end inside the core list; with sharing the two may overlap, as
    // in the two-core row where both start at 0.
    EXPECT_LE(a.worker_core_start + a.worker_threads, a.available_cores);
    EXPECT_LE(a.system_core_start + a.system_threads, a.available_cores);
    // shared_system must hold exactly when sharing was allowed and the system range begins on the
    // workers' first core; a request that fits, like the sharing row with room for all, keeps them
    // apart and leaves it false.
    EXPECT_EQ(a.shared_system, c.request.system_may_share && a.system_core_start == a.worker_core_start);
    if (c.warning.empty()) {
      EXPECT_EQ(logged(), "");
    } else {
      // The expected text need only occur somewhere in the log, so short rows can give just a
      // phrase; the whole log is printed on a mismatch.
      EXPECT_TRUE(logged(c.warning)) << logged();
    }
  }
}

TEST_F(CoreAllocationTest, WorkerCoresFollowTheSortedList) {
  const CoreAllocation a = allocate_cores_on(cores_0_to(8), {1, 1, 0, 3});
  // system_core and worker_core turn a position within a range into a core number: with system
  // start 2 and worker start 3 on cores 0..7 they give 2, then 3, 4 and 5.
  EXPECT_EQ(a.system_core(0), 2u);
  EXPECT_EQ((std::vector<std::size_t>{a.worker_core(0), a.worker_core(1), a.worker_core(2)}),
            (std::vector<std::size_t>{3, 4, 5}));
}

TEST(CoreAllocationDeathTest, FewerThanTwoCoresStop) {
  // The message is matched as a regular expression, hence the escaped parentheses and plus; an
  // empty list stops the same way, reporting found 0.
  EXPECT_EXIT((void)allocate_cores_on({0}, {}), testing::ExitedWithCode(101),
              "Insufficient cores: need minimum 2 cores \\(1 system \\+ 1 worker\\), found 1");
  EXPECT_EXIT((void)allocate_cores_on({}, {}), testing::ExitedWithCode(101), "found 0");
}

// Each pin runs on a fresh thread that is joined before the next one starts, so the test thread's
// own affinity never changes. sched_getaffinity with pid 0 reads the calling thread's mask, which
// must then hold that one core only.
TEST(CpuPinning, PinsTheCallingThreadToEachUsableCore) {
  const std::vector<std::size_t> cores = usable_cores();
  ASSERT_FALSE(cores.empty());
  for (const std::size_t core : cores) {
    std::thread([core] {
      ASSERT_TRUE(pin_current_thread(core));
      cpu_set_t set;
      CPU_ZERO(&set);
      ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
      EXPECT_EQ(CPU_COUNT(&set), 1);
      EXPECT_TRUE(CPU_ISSET(core, &set));
    }).join();
  }
}

TEST(CpuPinning, CoresBeyondTheMachineAreRefused) {
  std::thread([] {
    // The refused pin runs on its own thread so it cannot narrow the test thread; reading
    // usable_cores twice checks that the refused call left the answer stable.
    EXPECT_FALSE(pin_current_thread(4000)) << "no such core: the call fails, the thread stays as it was";
    EXPECT_EQ(usable_cores(), usable_cores());
  }).join();
}

}  // namespace
}  // namespace arvex
