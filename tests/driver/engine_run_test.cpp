// The engine end to end: small graphs run through ArvexRt on real schedulers and are judged by
// what their kernels saw (the recording kernels). Each kernel gets the data its arguments name;
// successors start only after what they wait for; conditions, post nodes, slots, inline
// continuation and fan-out bulk tasks behave as configured; every scheduler and setting
// computes the same frames; a failing kernel and the run limits end the run cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/recording_kernels.hpp"
#include "instrumentation/performance_report.hpp"
#include "instrumentation/steady_frames.hpp"
#include "instrumentation/time_buffer_manager.hpp"
#include "arvex/register_kernel.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/stuck_frame_watch.hpp"

namespace arvex {
namespace {

using namespace arvex::test;
using Args = CallArgs;

// "a" (2 instances) multiplies init object 0 by ten; "s" sums both results.
GraphCompiled times_ten_then_sum() {
  // Per frame a calls times_ten with indexes 0 and 1, giving 0 and 10, and s is called once with
  // both: sum(0, 10).
  return compile_nodes(
      {kernel_node(0, "a", "engine.times_ten", 2, {ref(0)}), kernel_node(1, "s", "engine.sum", 1, {res(0, offsets(2))})});
}

using EngineRunTest = EngineTest;

// Busy for five looks of the stuck-frame watch.
void slow(const CmTypes* args, std::size_t count, CmTypes* result) {
  // Five look periods make the kernel outlast several checks of the stuck-frame watch while its
  // task is still running.
  std::this_thread::sleep_for(5 * StuckFrameWatch::kLookPeriod);
  *result = count > 0 ? args[0] : CmTypes::none();
}
// Registered under the name kernel_node uses below to find it.
ARVEX_REGISTER_KERNEL("engine.slow", slow);

// A source a (4 instances, ten times its index) read one to one, gathered, and gated.
std::vector<Node> reference_nodes() {
  // g's node condition keeps instances whose a result exceeds 15; a gives 0, 10, 20 and 30, so
  // only instances 2 and 3 call mark.
  return {
      kernel_node(0, "a", "engine.times_ten", 4, {ref(0)}),
      kernel_node(1, "b", "engine.add_one", 4, {res(0)}),
      kernel_node(2, "c", "engine.sum", 1, {res(1, offsets(4))}),
      gated(kernel_node(3, "g", "engine.mark", 4, {ref(0), dep(0)}), CondOp::Gt, usize(15)),
  };
}

// Trace: b adds one to a's 10i, so c sums 1, 11, 21 and 31; g's two passing instances get their
// index and None for the dependency.
std::vector<Call> reference_frame() {
  return concat({
      each("engine.times_ten", 4, [](std::uint64_t i) { return Args{i}; }),
      each("engine.add_one", 4, [](std::uint64_t i) { return Args{10 * i}; }),
      {call("engine.sum", {1, 11, 21, 31})},
      {call("engine.mark", {2, kNone}), call("engine.mark", {3, kNone})},
  });
}

// Recorded calls are sorted and compared with the per-frame list repeated, since instances and the
// two slots may run in any order.
TEST_F(EngineRunTest, EachKernelReceivesWhatItsArgumentsName) {
  constexpr std::size_t kFrames = 3;
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    InitObjects objects;
    std::vector<Call> per_frame;
  };
  const auto source = [](std::size_t factor) { return kernel_node(0, "a", "engine.times_ten", factor, {ref(0)}); };
  const auto source_calls = [](std::size_t factor) {
    return each("engine.times_ten", factor, [](std::uint64_t i) { return Args{i}; });
  };
  std::vector<Case> cases;
  cases.push_back({"one to one",
                   {source(4), kernel_node(1, "b", "engine.add_one", 4, {ref(0), res(0)})},
                   {},
                   concat({source_calls(4), each("engine.add_one", 4, [](std::uint64_t i) { return Args{i, 10 * i}; })})});
  cases.push_back({"a gather over four offsets",
                   {source(4), kernel_node(1, "s", "engine.sum", 1, {res(0, offsets(4))})},
                   {},
                   concat({source_calls(4), {call("engine.sum", {0, 10, 20, 30})}})});
  // back reads offset -1, so instance i gets a's instance (i + 3) mod 4 and instance 0 sees 30.
  // ahead reads offset 5, that is (i + 1) mod 4, so instance 3 sees 0.
  cases.push_back({"offsets wrap around the source's instances",
                   {source(4), kernel_node(1, "back", "engine.mark", 4, {ref(0), res(0, {-1})}),
                    kernel_node(2, "ahead", "engine.mark", 4, {ref(0), res(0, {5})})},
                   {},
                   concat({source_calls(4),
                           each("engine.mark", 4, [](std::uint64_t i) { return Args{i, 10 * ((i + 3) % 4)}; }),
                           each("engine.mark", 4, [](std::uint64_t i) { return Args{i, 10 * ((i + 1) % 4)}; })})});
  // One worker, so $workers is 1; a one-value object is the same for every instance, a
  // three-value one cycles with the instance. x hangs off a source because a frame does not
  // wait for its initial nodes.
  cases.push_back({"index, workers and init objects",
                   {source(5), kernel_node(1, "x", "engine.mark", 5, {ref(0), ref(1), ref(2), ref(3), dep(0)})},
                   {{usize(7)}, {usize(100), usize(101), usize(102)}},
                   concat({source_calls(5), each("engine.mark", 5, [](std::uint64_t i) {
                             // Instance 4, for example, passes 4, $workers 1, the single value 7,
                             // then 100 + 4 mod 3 = 101, and None for the dependency.
                             return Args{i, 1, 7, 100 + i % 3, kNone};
                           })})});
  // The dependency over all three instances of a arrives as one argument, a single None, not one
  // per instance.
  cases.push_back({"dependencies pass None",
                   {source(3), kernel_node(1, "all", "engine.mark", 1, {edge(CmTypes::make_dep(0), 0, offsets(3))}),
                    kernel_node(2, "each", "engine.mark", 3, {ref(0), dep(0)})},
                   {},
                   concat({source_calls(3), {call("engine.mark", {kNone})},
                           each("engine.mark", 3, [](std::uint64_t i) { return Args{i, kNone}; })})});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears the recorded calls first, so it is judged on its own run only.
    forget_calls();
    // The empty list is the post nodes; the case's init objects follow objects 0 and 1, so they
    // become ref(2) and ref(3).
    ArvexRtBuilder builder = builder_for(compile_nodes(std::move(c.nodes), {}, std::move(c.objects)));
    builder.config.slots = 2;
    builder.config.max_frames = kFrames;
    const ArvexRt rt = runtime_of(std::move(builder));
    ASSERT_EQ(rt.shared()->config.workers, 1u) << "the expected calls pass $workers = 1";
    const auto outcome = run_settled(rt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(frames_completed(rt), kFrames);
    EXPECT_EQ(sorted(recorded()), repeated(c.per_frame, kFrames));
  }
}

TEST_F(EngineRunTest, SuccessorsStartOnlyAfterWhatTheyWaitFor) {
  // One slot: a frame's calls all come before the next frame's.
  constexpr std::size_t kFrames = 3;
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::size_t calls_per_frame;
    std::vector<std::pair<Call, std::vector<Call>>> waits;  // a call, and the calls before it
  };
  const auto source = [](std::size_t factor) { return kernel_node(0, "a", "engine.times_ten", factor, {ref(0)}); };
  const auto source_call = [](std::uint64_t i) { return call("engine.times_ten", {i}); };
  std::vector<Case> cases;
  // calls_per_frame counts every call of one frame: here three source calls and one mark.
  cases.push_back({"a dependency on every instance",
                   {source(3), kernel_node(1, "d", "engine.mark", 1, {edge(CmTypes::make_dep(0), 0, offsets(3))})},
                   4,
                   {{call("engine.mark", {kNone}), {source_call(0), source_call(1), source_call(2)}}}});
  {
    Case c{"a dependency per instance", {source(3), kernel_node(1, "d", "engine.mark", 3, {ref(0), dep(0)})}, 6, {}};
    for (std::uint64_t i = 0; i < 3; ++i) c.waits.push_back({call("engine.mark", {i, kNone}), {source_call(i)}});
    cases.push_back(std::move(c));
  }
  {
    // The template keeps the barrier's argument position, as None.
    Case c{"barrier groups of two",
           {source(4), kernel_node(1, "b", "engine.mark", 2, {ref(0), barrier(0, offsets(4), 2)})},
           6,
           {}};
    // Barrier group g covers a's instances 2g and 2g + 1, so b instance 1 waits for a 2 and a 3.
    for (std::uint64_t g = 0; g < 2; ++g) {
      c.waits.push_back({call("engine.mark", {g, kNone}), {source_call(2 * g), source_call(2 * g + 1)}});
    }
    cases.push_back(std::move(c));
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    ArvexRtBuilder builder = builder_for(compile_nodes(std::move(c.nodes)));
    builder.config.slots = 1;
    builder.config.max_frames = kFrames;
    const ArvexRt rt = runtime_of(std::move(builder));
    const auto outcome = run_settled(rt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();

    const std::vector<Call> all = recorded();
    // The total proves no call was lost or repeated before the record is cut into per-frame
    // blocks.
    ASSERT_EQ(all.size(), kFrames * c.calls_per_frame);
    for (std::size_t f = 0; f < kFrames; ++f) {
      SCOPED_TRACE(::testing::Message() << "frame " << f);
      // With one slot the frames' calls do not interleave, so frame f occupies positions f*n to
      // (f+1)*n - 1 of the record, n being calls_per_frame.
      const auto first = all.begin() + static_cast<std::ptrdiff_t>(f * c.calls_per_frame);
      const auto last = first + static_cast<std::ptrdiff_t>(c.calls_per_frame);
      // A call's place within its frame's block, or the block size when absent, which the
      // assertion below reports as not run.
      const auto position = [&](const Call& wanted) { return std::find(first, last, wanted) - first; };
      for (const auto& [waiter, waited] : c.waits) {
        const auto at = position(waiter);
        ASSERT_LT(at, last - first) << ::testing::PrintToString(waiter) << " did not run";
        for (const Call& before : waited) {
          EXPECT_LT(position(before), at) << ::testing::PrintToString(before) << " must run before "
                                          << ::testing::PrintToString(waiter);
        }
      }
    }
  }
}

// Trace against 0, 10, 20, 30: Gt 15 keeps 2 and 3, Eq 10 keeps 1, Neq 999 keeps all four, and Lt
// 0 keeps none, since no unsigned value is below 0.
TEST_F(EngineRunTest, ConditionsDecideWhichInstancesRun) {
  constexpr std::size_t kFrames = 4;
  // The source's results are 0, 10, 20 and 30.
  struct Case {
    const char* name;
    bool argument_condition;
    CondOp op;
    std::uint64_t value;
    std::vector<std::uint64_t> passing;
  };
  const Case cases[] = {
      {"node condition, greater", false, CondOp::Gt, 15, {2, 3}},
      {"node condition, equal", false, CondOp::Eq, 10, {1}},
      {"node condition, not equal", false, CondOp::Neq, 999, {0, 1, 2, 3}},
      {"node condition, none pass", false, CondOp::Lt, 0, {}},
      {"argument condition, less", true, CondOp::Lt, 15, {0, 1}},
      {"argument condition, none pass", true, CondOp::Gt, 30, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    // The conditional argument decides only; the kernel gets the index alone.
    Node gate_node = c.argument_condition
                         ? kernel_node(1, "g", "engine.mark", 4, {ref(0), res_of_source_if(c.op, usize(c.value))})
                         : gated(kernel_node(1, "g", "engine.mark", 4, {ref(0), dep(0)}), c.op, usize(c.value));
    ArvexRtBuilder builder =
        builder_for(compile_nodes({kernel_node(0, "a", "engine.times_ten", 4, {ref(0)}), std::move(gate_node)}));
    builder.config.slots = 2;
    builder.config.max_frames = kFrames;
    const ArvexRt rt = runtime_of(std::move(builder));
    const auto outcome = run_settled(rt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(frames_completed(rt), kFrames) << "failed instances still count as done for their frame";

    // The source runs all four instances every frame whatever the condition; only the passing mark
    // calls are added.
    std::vector<Call> per_frame = each("engine.times_ten", 4, [](std::uint64_t i) { return Args{i}; });
    for (const std::uint64_t i : c.passing) {
      per_frame.push_back(call("engine.mark", c.argument_condition ? Args{i} : Args{i, kNone}));
    }
    EXPECT_EQ(sorted(recorded()), repeated(per_frame, kFrames));
  }
}

// The post node's ref(2) is the extra object {5}, so instance i sums its index and 5; id 0 here
// numbers post nodes apart from the frame graph's node 0.
TEST_F(EngineRunTest, PostNodesRunOnceAfterTheLastFrameIntoThePostSlot) {
  constexpr std::size_t kFrames = 3;
  std::vector<Node> post;
  post.push_back(kernel_node(0, "p", "engine.sum", 3, {ref(0), ref(2)}));
  ArvexRtBuilder builder = builder_for(compile_nodes(
      {kernel_node(0, "a", "engine.times_ten", 2, {ref(0)}), kernel_node(1, "b", "engine.add_one", 2, {res(0)})},
      std::move(post), {{usize(5)}}));
  builder.config.slots = 2;
  builder.config.max_frames = kFrames;
  const ArvexRt rt = runtime_of(std::move(builder));
  const auto outcome = run_settled(rt);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();

  const std::vector<Call> post_calls = each("engine.sum", 3, [](std::uint64_t i) { return Args{i, 5}; });
  const std::vector<Call> all = recorded();
  // Per frame a and b each run twice, 4 calls; three frames make 12, plus one call per post
  // instance, 15.
  ASSERT_EQ(all.size(), kFrames * 4 + 3) << "each post instance runs once, not once per frame";
  EXPECT_EQ(sorted(std::vector<Call>(all.end() - 3, all.end())), post_calls) << "after every frame's kernels";

  const SharedData& shared = *rt.shared();
  // The post slot lies beyond every frame slot and every system thread's slot.
  const std::size_t post_slot = shared.config.slots + shared.config.system_threads;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::optional<CmTypes> result = shared.exec.result_map->get(task(0, post_slot, i, 0));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(usize_of(*result), i + 5);
  }
}

// With one slot, slot 0's generation ends at 13: once for placing the first frame and once for
// each of the 12 frames; with more slots the sum stays 12 + 1.
TEST_F(EngineRunTest, SlotsTakeTurnsUntilTheBudgetIsSpent) {
  constexpr std::size_t kFrames = 12;
  const std::vector<Call> per_frame = {call("engine.times_ten", {0}), call("engine.times_ten", {1}),
                                       call("engine.sum", {0, 10})};
  for (const std::size_t slots : {1u, 3u, 5u}) {
    SCOPED_TRACE(::testing::Message() << slots << " slots");
    forget_calls();
    ArvexRtBuilder builder = builder_for(times_ten_then_sum());
    builder.config.slots = slots;
    builder.config.max_frames = kFrames;
    const ArvexRt rt = runtime_of(std::move(builder));
    const auto outcome = run_settled(rt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(frames_completed(rt), kFrames);
    EXPECT_EQ(sorted(recorded()), repeated(per_frame, kFrames));

    // Slot 0's generation moves when the first frame is placed; every slot's moves with each frame
    // it completes, and each completes at least the frame it started with.
    const SlotData& slot_data = rt.shared()->slots;
    std::uint64_t generations = 0;
    for (std::size_t s = 0; s < slots; ++s) {
      EXPECT_GE(slot_data.generation[s].load(), 1u) << "slot " << s;
      generations += slot_data.generation[s].load();
    }
    EXPECT_EQ(generations, kFrames + 1);
    // Every frame's latency is tallied and reported when the run ends.
    EXPECT_EQ(rt.shared()->telemetry.frame_latency.tally().count(), kFrames);
    EXPECT_TRUE(logged(fmt::format("frame latency frames={} ", kFrames))) << logged();
    clear_log();
  }
}

TEST_F(EngineRunTest, TimingRecordsEveryFrameItsKernelsAndTheResolutionThreadsWork) {
  constexpr std::size_t kFrames = 9;
  ArvexRtBuilder builder = builder_for(times_ten_then_sum());
  builder.config.slots = 2;
  builder.config.max_frames = kFrames;
  builder.config.timing = true;
  const ArvexRt rt = runtime_of(std::move(builder));
  const auto outcome = run_settled(rt);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();

  rt.shared()->telemetry.time_buffers->with_buffer([&](const TimeBuffer& buffer) {
    // Two frame slots give three buffer slots; the third, index 2, belongs to the resolution
    // thread.
    ASSERT_EQ(buffer.num_slots, 3u);
    std::size_t frames = 0;
    // The nine frames may split between slots 0 and 1 in any proportion; only their total is
    // checked.
    for (std::size_t slot = 0; slot < 2; ++slot) {
      for (const SlotStats& frame : buffer.slot_history[slot]) {
        ++frames;
        EXPECT_EQ(frame.slot, slot);
        ASSERT_EQ(frame.task_times.count("a"), 1u);
        EXPECT_EQ(frame.task_times.at("a").size(), 2u) << "one time per instance of a";
        EXPECT_EQ(frame.task_times.at("s").size(), 1u);
        EXPECT_GT(frame.total_time.count(), 0);
      }
    }
    EXPECT_EQ(frames, kFrames);
    // The resolution thread's own slot closes when the run ends.
    ASSERT_EQ(buffer.slot_history[2].size(), 1u);
    const FrameSummary resolution = all_frames_of(buffer, 2);
    EXPECT_EQ(resolution.tasks.count("Preparation"), 1u);
    EXPECT_EQ(resolution.tasks.count("Slot Check"), 1u);
  });
  EXPECT_FALSE(rt.shared()->telemetry.time_buffers->stopped());
}

TEST_F(EngineRunTest, InitialInstancesThatFeedNothingAllRunBeforeTheirFrameEnds) {
  // Nothing downstream waits for these instances; the frame must still wait for all of them
  // rather than end at the first and drop the rest with the slot.
  constexpr std::size_t kFrames = 5;
  for (const std::size_t slots : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << slots << " slots");
    forget_calls();
    ArvexRtBuilder builder = builder_for(compile_nodes({kernel_node(0, "a", "engine.times_ten", 4, {ref(0)})}));
    builder.config.slots = slots;
    builder.config.max_frames = kFrames;
    const ArvexRt rt = runtime_of(std::move(builder));
    const auto outcome = run_settled(rt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(frames_completed(rt), kFrames);
    EXPECT_EQ(sorted(recorded()),
              repeated(each("engine.times_ten", 4, [](std::uint64_t i) { return Args{i}; }), kFrames));
  }
}

TEST_F(EngineRunTest, EverySchedulerAndSettingComputesTheSameFrames) {
  constexpr std::size_t kFrames = 6;
  struct Case {
    const char* name;
    SchedulerKind kind;
    std::size_t slots;
    bool inline_continuation = false;
    bool coalesce_barriers = false;
    bool no_fanout_bulk = false;
    std::size_t batching_size = 1;
    std::size_t sched_flush_threshold = 32;
    std::uint64_t resolution_park_us = 0;
  };
  // Fields a row leaves out keep the defaults above, so "custom" runs with batching 1 and flush
  // threshold 32; every row must reproduce reference_frame six times.
  const Case cases[] = {
      {"pool", SchedulerKind::Pool, 1},
      {"pool, fifo", SchedulerKind::PoolFifo, 2},
      {"custom", SchedulerKind::Custom, 2},
      {"custom, inline continuation", SchedulerKind::Custom, 3, true},
      {"pool, whole queue per batch, flush every task", SchedulerKind::Pool, 3, false, false, false, 0, 1},
      {"fifo, no fan-out bulk, coalesced barriers, batches of four", SchedulerKind::PoolFifo, 2, false, true, true, 4},
      {"pool, resolution sleeps while idle", SchedulerKind::Pool, 3, false, false, false, 1, 32, 1},
      {"custom, inline continuation, resolution sleeps while idle", SchedulerKind::Custom, 2, true, false, false, 1,
       32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    ArvexRtBuilder builder = builder_for(compile_nodes(reference_nodes()), c.kind);
    builder.config.slots = c.slots;
    builder.config.max_frames = kFrames;
    builder.config.inline_continuation = c.inline_continuation;
    builder.config.coalesce_barriers = c.coalesce_barriers;
    builder.config.no_fanout_bulk = c.no_fanout_bulk;
    builder.config.batching_size = c.batching_size;
    builder.config.sched_flush_threshold = c.sched_flush_threshold;
    builder.config.resolution_park_us = c.resolution_park_us;
    const ArvexRt rt = runtime_of(std::move(builder));
    const auto outcome = run_settled(rt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(frames_completed(rt), kFrames);
    EXPECT_EQ(sorted(recorded()), repeated(reference_frame(), kFrames));
  }
}

TEST_F(EngineRunTest, AFailingKernelEndsTheRunWithItsError) {
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    const char* error;
  };
  std::vector<Case> cases;
  // a runs normally; b's kernel throws at instance 1, so the error names node b, frame 0 and
  // instance 1.
  cases.push_back({"a node's kernel",
                   {kernel_node(0, "a", "engine.times_ten", 2, {ref(0)}),
                    kernel_node(1, "b", "engine.throw_at_one", 2, {ref(0), res(0)})},
                   "kernel 'b' failed (frame 0, instance 1): boom"});
  {
    Node g = kernel_node(1, "g", "engine.mark", 2, {ref(0), dep(0)});
    // The condition function throws at instance 1, and the error names g, the node that owns the
    // condition.
    g.condition = NodeCondition{CondOp::Eq, CmTypes::none(), "engine.throw_at_one", {ref(0)}};
    cases.push_back({"a condition function",
                     {kernel_node(0, "a", "engine.times_ten", 2, {ref(0)}), std::move(g)},
                     "kernel 'g' failed (frame 0, instance 1): boom"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    clear_log();
    {
      std::vector<Node> post;
      post.push_back(kernel_node(0, "p", "engine.sum", 1, {ref(0)}));
      ArvexRtBuilder builder = builder_for(compile_nodes(std::move(c.nodes), std::move(post)));
      builder.config.slots = 1;
      builder.config.max_frames = 50;
      const ArvexRt rt = runtime_of(std::move(builder));
      const auto outcome = run_settled(rt);
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_EQ(frames_completed(rt), 0u) << "the failed instance never completes its frame";
    }
    EXPECT_TRUE(calls_of("engine.sum").empty()) << "post nodes do not run after a failure";
    EXPECT_TRUE(logged("skipping post-nodes: the run failed"));
  }
}

// The safety net behind the graph check: a frame that nothing can move on stops the run with
// the nodes that still wait, not a silent spin.
TEST_F(EngineRunTest, AFrameThatCannotCompleteStopsTheRun) {
  // A barrier of group_by 1 over 8 instances into 4: one group waits for 8 completions but
  // only one comes through, so "e" is never released (the graph check refuses this graph; a
  // runtime built by hand still meets it).
  const std::vector<Node> nodes = {
      kernel_node(0, "r", "engine.times_ten", 8, {ref(0)}),
      kernel_node(1, "e", "engine.mark", 4, {barrier(0, offsets(8), 1)}),
  };
  for (const SchedulerKind kind : {SchedulerKind::Pool, SchedulerKind::Custom}) {
    SCOPED_TRACE(kind == SchedulerKind::Pool ? "pool" : "custom");
    ArvexRtBuilder builder = builder_for(compile_nodes(nodes), kind);
    builder.config.slots = 2;
    builder.config.max_frames = 3;
    const ArvexRt rt = runtime_of(std::move(builder));
    // Should the watch miss it, end the run after a minute so that the check below fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto outcome =
        run_settled(rt, [&](const RunStatus&) { return std::chrono::steady_clock::now() > deadline; });
    ASSERT_FALSE(outcome.has_value()) << "the run ended without an error";
    // The 7 is the 8 completions needed minus the single one that arrived; the 4 are e's
    // instances, none of which ran.
    EXPECT_NE(outcome.error().find("cannot complete: nothing of it is queued or running, but 4 of its tasks never "
                                   "ran: node 'e' still waits for 7 completions"),
              std::string::npos)
        << outcome.error();
    // rfind from position 0 is a prefix test: the error must begin with "frame ".
    EXPECT_EQ(outcome.error().rfind("frame ", 0), 0u) << outcome.error();
  }
}

// A kernel far slower than the watch's look period is a running task, not a stuck frame.
TEST_F(EngineRunTest, ASlowKernelIsNotTakenForAStuckFrame) {
  const std::vector<Node> nodes = {
      kernel_node(0, "r", "engine.times_ten", 1, {ref(0)}),
      kernel_node(1, "slow", "engine.slow", 1, {res(0)}),
  };
  // Default slots; in each of the two frames the slow kernel outlasts the watch's look period, and
  // the run must still end without an error.
  ArvexRtBuilder builder = builder_for(compile_nodes(nodes));
  builder.config.max_frames = 2;
  const ArvexRt rt = runtime_of(std::move(builder));
  const auto outcome = run_settled(rt);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(frames_completed(rt), 2u);
}

// Trace: the chain turns 4 into 40, then 41, 42, 43. Inline, each node runs its only ready
// successor in the same job, one job per frame; otherwise four. In the fork one of a's two
// successors runs inline and the other is spawned, two jobs against three.
TEST_F(EngineRunTest, InlineContinuationRunsTheLastReadySuccessorInTheSameJob) {
  constexpr std::size_t kFrames = 10;
  const std::vector<Node> chain = {
      kernel_node(0, "a", "engine.times_ten", 1, {literal(usize(4))}),
      kernel_node(1, "b", "engine.add_one", 1, {res(0)}),
      kernel_node(2, "c", "engine.add_one", 1, {res(1)}),
      kernel_node(3, "d", "engine.add_one", 1, {res(2)}),
  };
  const std::vector<Call> chain_calls = {call("engine.times_ten", {4}), call("engine.add_one", {40}),
                                         call("engine.add_one", {41}), call("engine.add_one", {42})};
  const std::vector<Node> fork = {
      kernel_node(0, "a", "engine.times_ten", 1, {literal(usize(4))}),
      kernel_node(1, "b", "engine.add_one", 1, {res(0)}),
      kernel_node(2, "c", "engine.mark", 1, {res(0)}),
  };
  const std::vector<Call> fork_calls = {call("engine.times_ten", {4}), call("engine.add_one", {40}),
                                        call("engine.mark", {40})};
  struct Case {
    const char* name;
    const std::vector<Node>& nodes;
    bool inline_continuation;
    std::size_t jobs_per_frame;
    const std::vector<Call>& per_frame;
  };
  const Case cases[] = {
      {"chain, inline", chain, true, 1, chain_calls},
      {"chain, one job per node", chain, false, 4, chain_calls},
      {"two successors, inline", fork, true, 2, fork_calls},
      {"two successors, one job per node", fork, false, 3, fork_calls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    ArvexRtBuilder builder = builder_for(compile_nodes(c.nodes));
    builder.config.slots = 2;
    builder.config.max_frames = kFrames;
    builder.config.inline_continuation = c.inline_continuation;
    const ArvexRt rt = runtime_of(std::move(builder));
    const auto outcome = run_settled(rt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(spawned(rt), kFrames * c.jobs_per_frame);
    EXPECT_EQ(sorted(recorded()), repeated(c.per_frame, kFrames));
  }
}

TEST_F(EngineRunTest, OneToOneSuccessorsGoOutAsOneBulkTaskPerWorker) {
  constexpr std::size_t kFrames = 3;
  constexpr std::size_t kFactor = 10;
  for (const bool no_fanout_bulk : {false, true}) {
    SCOPED_TRACE(no_fanout_bulk ? "no fan-out bulk" : "fan-out bulk");
    forget_calls();
    // Four workers asked for; the core allocation grants what the machine has room for.
    SchedulerConfig config;
    config.core_offset = 0;
    config.workers = 4;
    config.system_threads = 1;
    ArvexRtBuilder builder;
    builder.scheduler = create_scheduler(config);
    builder.compiled = compile_nodes({kernel_node(0, "a", "engine.times_ten", kFactor, {ref(0)}),
                                      kernel_node(1, "b", "engine.mark", kFactor, {ref(0), ref(1), res(0)})});
    builder.config.max_frames = kFrames;
    builder.config.no_fanout_bulk = no_fanout_bulk;
    const ArvexRt rt = runtime_of(std::move(builder));
    // The expected mark arguments use the worker count the run actually got, which may be below
    // the four requested.
    const std::size_t workers = rt.shared()->config.workers;
    ASSERT_GE(workers, 1u);
    EXPECT_EQ(workers, rt.shared()->exec.scheduler->thread_layout().worker_threads);

    const auto outcome = run_settled(rt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // Trace with one granted worker: fan-out bulk gives 3 × (10 + 1) = 33 jobs, no fan-out bulk 3
    // × (10 + 10) = 60.
    const std::size_t consumer_jobs = no_fanout_bulk ? kFactor : std::min(kFactor, workers);
    EXPECT_EQ(spawned(rt), kFrames * (kFactor + consumer_jobs));
    const std::vector<Call> per_frame = concat({
        each("engine.times_ten", kFactor, [](std::uint64_t i) { return Args{i}; }),
        each("engine.mark", kFactor, [&](std::uint64_t i) { return Args{i, workers, 10 * i}; }),
    });
    EXPECT_EQ(sorted(recorded()), repeated(per_frame, kFrames)) << "every instance ran, with its own arguments";
  }
}

// Bulk tasks (fan-out bulk, coalesced barriers) time each instance under its node, so the
// statistics and the report count every node's instances whatever the dispatch path.
TEST_F(EngineRunTest, TimingSeesEveryInstanceOfEveryNodeWhateverTheDispatchPath) {
  constexpr std::size_t kFrames = 4;
  const struct Case {
    const char* name;
    bool no_fanout_bulk;
    bool coalesce_barriers;
  } cases[] = {{"default", false, false}, {"no fan-out bulk", true, false}, {"coalesced barriers", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // a (4) read one to one by b (4), all of b behind a barrier for c (4), gathered by s.
    ArvexRtBuilder builder = builder_for(compile_nodes({
        kernel_node(0, "a", "engine.times_ten", 4, {ref(0)}),
        kernel_node(1, "b", "engine.add_one", 4, {res(0)}),
        kernel_node(2, "c", "engine.mark", 4, {ref(0), barrier(1, offsets(4))}),
        kernel_node(3, "s", "engine.mark", 1, {res(2, offsets(4))}),
    }));
    builder.config.max_frames = kFrames;
    builder.config.timing = true;
    builder.config.no_fanout_bulk = c.no_fanout_bulk;
    builder.config.coalesce_barriers = c.coalesce_barriers;
    const ArvexRt rt = runtime_of(std::move(builder));
    const auto outcome = run_settled(rt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();

    rt.shared()->telemetry.time_buffers->with_buffer([&](const TimeBuffer& buffer) {
      const WorkerFrames frames = worker_frames(buffer, 0);
      ASSERT_EQ(frames.all_frames, kFrames);
      // Each node's durations number frames times factor: 16 for a, b and c, 4 for s.
      for (const auto& [node, factor] : {std::pair{"a", 4u}, {"b", 4u}, {"c", 4u}, {"s", 1u}}) {
        ASSERT_EQ(frames.steady.tasks.count(node), 1u) << node << " is missing from the statistics";
        EXPECT_EQ(frames.steady.tasks.at(node).durations.count(), kFrames * factor) << node;
      }
      // The report lists the same nodes with the same invocations on every path.
      const auto report = build_json_report(buffer, {{"a", {"b"}}, {"b", {"c"}}, {"c", {"s"}}, {"s", {}}}, 0);
      ASSERT_TRUE(report.has_value());
      const nlohmann::json parsed = nlohmann::json::parse(*report);
      EXPECT_EQ(parsed["summary"]["total_tasks_per_frame"], 13);
      EXPECT_EQ(parsed["critical_path"]["length_nodes"], 4);
      std::map<std::string, int> per_node;
      for (const auto& entry : parsed["per_node"]) per_node[entry["name"].get<std::string>()] = entry["invocations"].get<int>();
      EXPECT_EQ(per_node, (std::map<std::string, int>{{"a", 16}, {"b", 16}, {"c", 16}, {"s", 4}}));
    });
  }
}

// The supervisor's exit lines are at info level; debug lines of long runs would only bloat the log.
class EngineLimitTest : public EngineTest {
 protected:
  log::Level capture_level() const override { return log::Level::Info; }
};

TEST_F(EngineLimitTest, RunUntilEndsAtTheFirstPollThatCallsForIt) {
  // Far more frames than any of these runs gets through.
  constexpr std::size_t kEndless = 10'000'000;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> max_runtime;  // seconds
    std::size_t max_frames;
    std::size_t stop_at_poll;  // 0: the predicate never asks to stop
    const char* exit_line;
  };
  // A max_runtime of 0 seconds is already past at the first poll; the endless frame budget keeps
  // the other two cases from ending on their frame count.
  const Case cases[] = {
      {"the predicate asks to stop", std::nullopt, kEndless, 3, "run_until predicate satisfied, exiting"},
      {"the time limit passes", 0, kEndless, 0, "Max runtime reached, exiting"},
      {"the frame budget is spent", std::nullopt, 3, 0, "All frames completed, exiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    std::vector<RunStatus> polls;
    std::size_t completed = 0;
    {
      ArvexRtBuilder builder = builder_for(compile_nodes(
          {kernel_node(0, "a", "engine.times_ten", 1, {ref(0)}), kernel_node(1, "b", "engine.add_one", 1, {res(0)})}));
      builder.config.slots = 2;
      builder.config.max_frames = c.max_frames;
      builder.config.max_runtime = c.max_runtime;
      const ArvexRt rt = runtime_of(std::move(builder));
      // The predicate records every poll and asks to stop once stop_at_poll polls have been seen;
      // with 0 it never asks.
      const auto outcome = run_settled(rt, [&](const RunStatus& status) {
        polls.push_back(status);
        return c.stop_at_poll != 0 && polls.size() >= c.stop_at_poll;
      });
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      // frames_completed is read while the runtime exists; the log is checked after it is
      // destroyed at the end of the block.
      completed = frames_completed(rt);
    }
    EXPECT_TRUE(logged(c.exit_line)) << logged();
    if (c.stop_at_poll != 0) {
      EXPECT_EQ(polls.size(), c.stop_at_poll);
    }
    if (c.max_frames == kEndless) {
      EXPECT_LT(completed, c.max_frames);
    } else {
      EXPECT_EQ(completed, c.max_frames);
    }
    // Every poll reports the configured budget, and frames_completed never falls between polls nor
    // exceeds the final count.
    for (std::size_t k = 0; k < polls.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "poll " << k);
      EXPECT_EQ(polls[k].max_frames, c.max_frames);
      EXPECT_LE(polls[k].frames_completed, completed);
      if (k > 0) {
        EXPECT_GE(polls[k].frames_completed, polls[k - 1].frames_completed);
      }
    }
  }
}

}  // namespace
}  // namespace arvex
