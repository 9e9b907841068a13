// The closed choice between the two schedulers and the factory that builds the run's one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <vector>
#include <mutex>

#include "scheduling/scheduler.hpp"

namespace arvex {
namespace {

// The four rows cover every combination of the two flags. Fifo set gives PoolFifo whatever custom
// says, custom alone gives Custom, and neither gives Pool.
TEST(SchedulerKindChoice, FifoWinsThenCustomThenPool) {
  struct Case {
    bool fifo, custom;
    SchedulerKind kind;
  };
  for (const Case& c : {Case{false, false, SchedulerKind::Pool}, Case{true, false, SchedulerKind::PoolFifo},
                        Case{false, true, SchedulerKind::Custom}, Case{true, true, SchedulerKind::PoolFifo}}) {
    // Streaming both flags names the failing row in the message, e.g. "11" when fifo and custom
    // are both set.
    EXPECT_EQ(scheduler_kind(c.fifo, c.custom), c.kind) << c.fifo << c.custom;
  }
}

TEST(WorkerCountCheck, ZeroWorkersAreAConfigurationError) {
  // A rejected count comes back as the message text and an accepted one as nullopt; 1 is the
  // smallest count accepted.
  EXPECT_EQ(check_worker_count(0), "Config error: workers must be >= 1 (got 0)");
  EXPECT_EQ(check_worker_count(1), std::nullopt);
}

// One worker and one resolution core: what a two-core machine can host.
SchedulerConfig small_config(SchedulerKind kind) {
  SchedulerConfig config;
  config.kind = kind;
  config.core_offset = 0;
  // One worker, one system thread and no receivers, so the layout checked below reports exactly
  // one worker thread.
  config.workers = 1;
  config.system_threads = 1;
  config.receiver_threads = 0;
  return config;
}

// Parameterised over SchedulerKind, so every kind built by create_scheduler passes the same
// checks.
class SchedulerFactory : public testing::TestWithParam<SchedulerKind> {};

TEST_P(SchedulerFactory, BuildsARunningSchedulerOfTheChosenKind) {
  const auto scheduler = create_scheduler(small_config(GetParam()));
  const bool custom = GetParam() == SchedulerKind::Custom;
  EXPECT_EQ(scheduler->is_custom(), custom);
  EXPECT_TRUE(scheduler->has_typed_spawn()) << "every scheduler takes typed node tasks";
  EXPECT_EQ(scheduler->thread_layout().worker_threads, 1u);
  // Without affinity, a range covering worker 0 resolves to group 0.
  EXPECT_EQ(scheduler->worker_group(WorkerRangeSpec::range({0, 1})), WorkerGroupId(0)) << "no affinity configured";

  constexpr int kJobs = 16;
  // Each job counts the latch down once. Waiting for it means all 16 jobs have run before
  // total_spawned is read.
  std::latch done(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    scheduler->spawn_with_meta_priority(TaskPriority::Normal, kGlobalWorkerGroup, std::nullopt, [&done] { done.count_down(); });
  }
  done.wait();
  // All 16 spawns are counted, whichever kind ran them.
  EXPECT_EQ(scheduler->total_spawned(), static_cast<std::uint64_t>(kJobs));

  const auto path = std::filesystem::temp_directory_path() / "arvex-no-records.csv";
  // Any leftover file is removed first, so the check below only sees a file this write_record call
  // created.
  std::filesystem::remove(path);
  scheduler->write_record(path.string());
  EXPECT_FALSE(std::filesystem::exists(path)) << "without --record nothing is written";
}

INSTANTIATE_TEST_SUITE_P(AllKinds, SchedulerFactory,
                         testing::Values(SchedulerKind::Pool, SchedulerKind::PoolFifo, SchedulerKind::Custom),
                         [](const testing::TestParamInfo<SchedulerKind>& param) {
                           switch (param.param) {
                             case SchedulerKind::Pool: return std::string("Pool");
                             case SchedulerKind::PoolFifo: return std::string("PoolFifo");
                             case SchedulerKind::Custom: return std::string("Custom");
                           }
                           // Reached only for a value that none of the three cases match. It also
                           // gives the lambda a return on every path.
                           return std::string("Unknown");
                         });

// Typed node tasks, spawned and deferred, reach the installed executor on every scheduler; the
// first executor installed stays.
TEST_P(SchedulerFactory, TypedTasksReachTheInstalledExecutor) {
  const auto scheduler = create_scheduler(small_config(GetParam()));
  std::mutex mutex;
  std::vector<std::uint16_t> nodes;
  // The count of 2 is one for the spawned node 7 and one for the deferred node 8.
  std::latch ran(2);
  scheduler->set_node_executor([&](const NodeTaskDesc& desc) {
    {
      const std::lock_guard lock(mutex);
      nodes.push_back(desc.task.node_id);
    }
    ran.count_down();
  });
  // If this second install replaced the first, tasks would reach it and fail the test.
  scheduler->set_node_executor([](const NodeTaskDesc&) { ADD_FAILURE() << "a second executor was installed"; });
  NodeTaskDesc desc;
  desc.task.node_id = 7;
  scheduler->spawn_node(kGlobalWorkerGroup, TaskPriority::High, desc);
  desc.task.node_id = 8;
  scheduler->defer_node(kGlobalWorkerGroup, desc);
  ran.wait();
  const std::lock_guard lock(mutex);
  // Sorted because the spawned and the deferred task may run in either order, on any worker.
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<std::uint16_t>{7, 8}));
  // Both spawn_node and defer_node count toward total_spawned, giving 2.
  EXPECT_EQ(scheduler->total_spawned(), 2u);
}

}  // namespace
}  // namespace arvex
