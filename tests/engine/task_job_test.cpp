// The job bodies: the node executor drops stale typed tasks with their debug message, never
// post tasks, and does nothing once the runtime is gone; the custom scheduler's workers reach
// it once build() has installed it; a worker may drop the run's last handle. A boxed job of an
// older generation neither runs nor releases, and one waiting for a result of a recycled frame
// gives up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/log_capture.hpp"
#include "common/recording_kernels.hpp"
#include "common/runtime_fixture.hpp"
#include "engine/task_job.hpp"

namespace arvex {
namespace {

using namespace arvex::test;

class NodeExecutorTest : public test_support::LogCaptureTest {
 protected:
  static ArvexRt build_runtime(SchedulerKind kind, std::size_t slots = 2) {
    ArvexRtBuilder builder = builder_for(diamond_graph(), kind);
    builder.config.slots = slots;
    builder.config.max_frames = slots;
    auto built = build(std::move(builder));
    EXPECT_TRUE(built.has_value());
    return std::move(built).value();
  }

  static NodeTaskDesc desc(std::size_t slot, std::uint32_t generation, bool is_post = false) {
    NodeTaskDesc d;
    d.task.slot = slot;
    d.task.index = 2;
    d.task.generation = generation;
    d.task.node_id = 1;
    d.task.is_post = is_post;
    d.function = &noop_kernel_stub;
    return d;
  }

  static void noop_kernel_stub(const CmTypes*, std::size_t, CmTypes*) {}

  // About a microsecond of work per call, counted.
  static inline std::atomic<std::size_t> SLOW_CALLS{0};
  static void slow_kernel(const CmTypes*, std::size_t, CmTypes*) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
    while (std::chrono::steady_clock::now() < until) {
    }
    SLOW_CALLS.fetch_add(1);
  }

  // Node 1 ("b") reads instance 0 of node 0 ("a"): store it, so a task that runs finds its
  // argument instead of waiting for it.
  static void store_predecessor_result(const ArvexRt& rt, std::size_t slot) {
    NodeInfo a;
    a.slot = slot;
    a.node_id = 0;
    a.index = 0;
    rt.shared()->exec.result_map->set(a, CmTypes::make_i32(1));
  }

  // Spins (yielding) until `done` holds; a guard against hanging, not a timing assertion.
  template <class Done>
  static bool eventually(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(NodeExecutorTest, DropsTasksOfAnOlderGenerationOnly) {
  struct Case {
    const char* name;
    std::uint64_t slot_generation;
    NodeTaskDesc task;
    const char* message;  // null: not stale
  };
  const Case cases[] = {
      {"current generation", 4, desc(1, 4), nullptr},
      {"older generation", 1, desc(1, 0), "Stale task dropped: node 1 slot 1 index 2 gen 0 (current 1)"},
      {"newer generation", 1, desc(1, 2), "Stale task dropped: node 1 slot 1 index 2 gen 2 (current 1)"},
      {"only the low 32 bits count", std::uint64_t{1} << 32, desc(1, 0), nullptr},
  };
  const ArvexRt rt = build_runtime(SchedulerKind::Pool);
  store_predecessor_result(rt, 1);
  const NodeExecutor execute = make_node_executor(*rt.shared());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    rt.shared()->slots.generation[1].store(c.slot_generation);
    execute(c.task);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message)) << logged();
      EXPECT_TRUE(logged("arvex_core::debug")) << "the debug printer's target";
    } else {
      EXPECT_FALSE(logged("Stale task dropped")) << logged();
    }
  }
}

// Jobs reach the run's state by reference: releasing the runtime must first stop its
// scheduler, so that a task still queued never runs against a state that is gone.
TEST_F(NodeExecutorTest, ReleasingTheRuntimeDropsQueuedTasksBeforeTheStateGoes) {
  for (const SchedulerKind kind : {SchedulerKind::Pool, SchedulerKind::Custom}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SLOW_CALLS.store(0);
    ArvexRt rt = build_runtime(kind);
    SchedulerImpl& scheduler = *rt.shared()->exec.scheduler;
    rt.shared()->slots.generation[0].store(0);
    store_predecessor_result(rt, 0);
    constexpr std::size_t kTasks = 20000;
    for (std::size_t i = 0; i < kTasks; ++i) {
      NodeTaskDesc d = desc(0, 0);
      d.function = &slow_kernel;
      scheduler.spawn_node(kGlobalWorkerGroup, TaskPriority::Normal, d);
    }
    ASSERT_TRUE(eventually([] { return SLOW_CALLS.load() > 0; }));
    rt = ArvexRt(nullptr);  // joins the workers; what is still queued is dropped
    const std::size_t at_release = SLOW_CALLS.load();
    EXPECT_LT(at_release, kTasks) << "the queue should not have drained that fast";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(SLOW_CALLS.load(), at_release) << "a task ran after its runtime was released";
  }
}

TEST_F(NodeExecutorTest, CustomSchedulerWorkersRunTypedTasksThroughTheInstalledExecutor) {
  ArvexRt rt = build_runtime(SchedulerKind::Custom);
  SchedulerImpl& scheduler = *rt.shared()->exec.scheduler;
  ASSERT_TRUE(scheduler.has_typed_spawn());
  rt.shared()->slots.generation[0].store(1);
  store_predecessor_result(rt, 0);

  scheduler.spawn_node(kGlobalWorkerGroup, TaskPriority::Normal, desc(0, 0));
  scheduler.spawn_node(kGlobalWorkerGroup, TaskPriority::Normal, desc(0, 1));
  ASSERT_TRUE(eventually([&] { return scheduler.total_completed() == 2; }));
  // Releasing the runtime joins the workers, so everything they logged is in place.
  rt = ArvexRt(nullptr);

  const std::string log = logged();
  EXPECT_NE(log.find("Stale task dropped: node 1 slot 0 index 2 gen 0 (current 1)"), std::string::npos) << log;
  EXPECT_EQ(log.find("gen 1 (current 1)"), std::string::npos) << "the current task is not stale";
}

// Jobs never hold a handle of the run; one that does, and drops the last, would destroy the
// state under its own worker.
TEST(NodeExecutorDeathTest, ReleasingTheStateOnOneOfItsWorkersStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto built = build(builder_for(diamond_graph()));
        ArvexRt rt = std::move(built).value();
        std::atomic<bool> main_released{false};
        rt.shared()->exec.scheduler->spawn_with_meta_priority(
            TaskPriority::Normal, kGlobalWorkerGroup, std::nullopt, [held = rt, &main_released]() mutable {
              while (!main_released.load()) std::this_thread::yield();
              held = ArvexRt(nullptr);
            });
        rt = ArvexRt(nullptr);
        main_released.store(true);
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::ExitedWithCode(101), "the run's state was released on one of its own scheduler workers");
}

TEST(NodeExecutorDeathTest, TaskForASlotTheRunDoesNotHaveStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ArvexRtBuilder builder = builder_for(diamond_graph());
        auto built = build(std::move(builder));
        NodeTaskDesc task;
        task.task.slot = 5;
        make_node_executor(*built->shared())(task);
      },
      ::testing::ExitedWithCode(101), "node task for slot 5 but the run has 1 slots");
}

using TaskJobTest = EngineTest;

TEST_F(TaskJobTest, TaskOfAnOlderGenerationNeitherRunsNorReleasesItsSuccessors) {
  struct Case {
    const char* name;
    std::uint32_t generation;
    bool runs;
  };
  const Case cases[] = {{"older generation", 4, false}, {"current generation", 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    clear_log();
    {
      ArvexRtBuilder builder = builder_for(compile_nodes(
          {kernel_node(0, "a", "engine.times_ten", 1, {ref(0)}), kernel_node(1, "b", "engine.add_one", 1, {res(0)})}));
      builder.config.slots = 2;
      // The worker that completes b ends the frame: a budget of one frame starts no other.
      builder.config.max_frames = 1;
      const ArvexRt rt = runtime_of(std::move(builder));
      rt.shared()->slots.generation[0].store(5);
      const std::uint64_t before = spawned(rt);
      run_task_job(*rt.shared(), task(0, 0, 0, c.generation), std::nullopt, &times_ten);
      EXPECT_EQ(spawned(rt) - before, c.runs ? 1u : 0u) << "only a task that ran releases b";
      drain(rt);
      const std::vector<Call> expected =
          c.runs ? std::vector<Call>{call("engine.add_one", {0}), call("engine.times_ten", {0})} : std::vector<Call>{};
      EXPECT_EQ(sorted(recorded()), expected);
    }
    EXPECT_EQ(logged("Stale task dropped: node 0 slot 0 index 0 gen 4 (current 5)"), !c.runs);
  }
}

// b waits for a result that never comes: for a while in place, then (its wait is bounded)
// deferred behind the work queued on the worker, again and again, until its slot moves on to
// the next frame. It then gives up without running its kernel or completing.
TEST_F(TaskJobTest, TaskWaitingForAResultOfARecycledFrameGivesUp) {
  {
    ArvexRtBuilder builder = builder_for(compile_nodes(
        {kernel_node(0, "a", "engine.times_ten", 1, {ref(0)}), kernel_node(1, "b", "engine.add_one", 1, {res(0)})}));
    builder.config.slots = 2;
    builder.config.max_frames = 2;
    // Recording makes the job count itself once it passed its staleness check.
    builder.config.record = true;
    const ArvexRt rt = runtime_of(std::move(builder));
    SharedData& shared = *rt.shared();
    shared.slots.generation[1].store(5);
    const std::size_t pending = shared.slots.pending_tasks[1].load();
    const std::size_t records = shared.telemetry.jobs_recorded.load();

    // a never ran in slot 1, so b waits for its result.
    std::thread waiter([&] { run_task_job(*rt.shared(), task(1, 1, 0, 5), std::nullopt, &add_one); });
    EXPECT_TRUE(eventually([&] { return shared.telemetry.jobs_recorded.load() > records; }));
    shared.slots.generation[1].store(6);  // the slot moves on to its next frame
    waiter.join();
    drain(rt);  // a deferred attempt ends once it sees the new generation

    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(shared.slots.pending_tasks[1].load(), pending);
    NodeInfo completion;
    EXPECT_FALSE(shared.exec.batch_queue.try_pop(completion));
  }
  // Dropped while it waited, or at the start of a deferred attempt.
  EXPECT_TRUE(logged("Stale task dropped during arg collection: node 1 slot 1 index 0 gen 5") ||
              logged("Stale task dropped: node 1 slot 1 index 0 gen 5 (current 6)"))
      << logged();
}

// A task whose input is not there after its bounded wait goes back to the queue and runs once
// the input has arrived: its kernel runs once, with the input.
TEST_F(TaskJobTest, ATaskDeferredForItsInputRunsOnceTheInputArrives) {
  {
    ArvexRtBuilder builder = builder_for(compile_nodes(
        {kernel_node(0, "a", "engine.times_ten", 1, {ref(0)}), kernel_node(1, "b", "engine.add_one", 1, {res(0)})}));
    builder.config.max_frames = 1;
    const ArvexRt rt = runtime_of(std::move(builder));
    SharedData& shared = *rt.shared();
    const std::uint64_t spawned_before = spawned(rt);
    run_task_job(shared, task(1, 0, 0, 0), std::nullopt, &add_one);  // a has not run: b is deferred
    EXPECT_EQ(spawned(rt), spawned_before + 1) << "the task went back to the scheduler";
    EXPECT_TRUE(recorded().empty());
    shared.exec.result_map->set(task(0, 0, 0), usize(40));
    drain(rt);
    EXPECT_EQ(recorded(), (std::vector<Call>{call("engine.add_one", {40})}));
  }
  EXPECT_TRUE(logged("Task deferred until its input arrives: node 1 slot 0 index 0 gen 0")) << logged();
}

}  // namespace
}  // namespace arvex
