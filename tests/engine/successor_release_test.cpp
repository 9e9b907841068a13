// Successor release: the one loop both resolution threads and workers release successors
// with, checked case by case against what each site must release (fan-out bulk tasks,
// coalesced barriers on workers only, edge windows, conditions); a barrier released through
// whole jobs; and the split of a range of instances into bulk tasks.
#include "engine/successor_release.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "common/recording_kernels.hpp"
#include "engine/task_job.hpp"
#include "engine/thread_scratch.hpp"
#include "runtime/shared_data.hpp"

namespace arvex {
namespace {

using namespace arvex::test;
using Args = CallArgs;

// A released task as the cases name it.
struct Released {
  // The node id of the released task, the first instance it covers, and how many instances it
  // covers. A count above 1 is a bulk task, so {1, 0, 4} is node 1, instances [0, 4).
  std::uint16_t node = 0;
  std::size_t index = 0;
  std::size_t count = 1;

  // Defaulted equality compares all three fields, so EXPECT_EQ on two vectors checks both the
  // ranges and the order of release. PrintTo makes a failure print "node 1 [0, +4)" instead of raw
  // bytes.
  friend bool operator==(const Released&, const Released&) = default;
  friend void PrintTo(const Released& r, std::ostream* os) {
    *os << "node " << r.node << " [" << r.index << ", +" << r.count << ")";
  }
};

// One completion of node 0: instances [index, index + count).
struct Completion {
  std::size_t index = 0;
  std::size_t count = 1;
};

// One row of the table. It gives the graph, the site that calls the release loop, the completions
// fed to it in order, and the tasks expected from all of them together. It also gives the two
// config switches and an optional result stored before the first completion.
struct ReleaseCase {
  const char* name;
  std::vector<Node> nodes;
  ReleaseSite site;
  std::vector<Completion> completions;  // of node 0, in order
  std::vector<Released> released;       // by all of them, in order
  bool coalesce_barriers;
  bool no_fanout_bulk;
  std::optional<std::uint64_t> source_result;  // stored for instance 0 of node 0 first
};

// Gives one single-instance completion per instance in ascending order. For example, one_by_one(4)
// gives {0,1}, {1,1}, {2,1}, {3,1}.
std::vector<Completion> one_by_one(std::size_t count) {
  std::vector<Completion> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({i, 1});
  return out;
}

// Gives the expected per-instance releases of a node, so instances_of(1, 4) is node 1 at indices 0
// to 3, each with count 1.
std::vector<Released> instances_of(std::uint16_t node, std::size_t count) {
  std::vector<Released> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({node, i, 1});
  return out;
}

// Two nodes of four instances each, with b taking res(0) on a. The table expects b as one bulk
// task [0, +4) when fan-out bulk is on, and four single tasks when it is off.
std::vector<Node> fan_out() {
  return {kernel_node(0, "a", "engine.times_ten", 4, {ref(0)}), kernel_node(1, "b", "engine.add_one", 4, {res(0)})};
}

// Like fan_out, but b's arguments include a barrier over four offsets of a. Per the table, it
// yields one bulk task only when a worker releases it with coalescing on, and one task per
// instance in every other case.
std::vector<Node> barrier_fan_out() {
  return {kernel_node(0, "a", "engine.times_ten", 4, {ref(0)}),
          kernel_node(1, "b", "engine.mark", 4, {ref(0), barrier(0, offsets(4))})};
}

// b reads instances 0 and 1 of a only: its edge has the window [0, 2).
std::vector<Node> windowed() {
  return {kernel_node(0, "a", "engine.times_ten", 4, {ref(0)}),
          kernel_node(1, "b", "engine.sum", 2, {res(0, offsets(2))})};
}

// g is gated by CondOp::Gt against 15. The table stores 20 for the passing case, since 20 > 15,
// and 10 for the failing case.
std::vector<Node> gated_successor() {
  return {kernel_node(0, "a", "engine.times_ten", 1, {ref(0)}),
          gated(kernel_node(1, "g", "engine.mark", 1, {dep(0)}), CondOp::Gt, usize(15))};
}

using ReleaseSuccessorsTest = EngineTest;

// The test machines' layout gives the run one worker, so a bulk release is one task.
TEST_F(ReleaseSuccessorsTest, EachSiteReleasesWhatItsBranchesSay) {
  using enum ReleaseSite;
  // Named flags so each table row reads as !kCoalesce or kCoalesce instead of bare true and false.
  constexpr bool kCoalesce = true;
  constexpr bool kNoFanoutBulk = true;
  const std::optional<std::uint64_t> none;
  const ReleaseCase cases[] = {
      {"fan-out successor in bulk once all are ready", fan_out(), ResolutionThread, one_by_one(4), {{1, 0, 4}},
       !kCoalesce, !kNoFanoutBulk, none},
      {"fan-out successor in bulk after a bulk completion", fan_out(), Worker, {{0, 4}}, {{1, 0, 4}}, !kCoalesce,
       !kNoFanoutBulk, none},
      {"fan-out successor per instance without fan-out bulk", fan_out(), ResolutionThread, one_by_one(4),
       instances_of(1, 4), !kCoalesce, kNoFanoutBulk, none},
      {"barrier fan-out coalesced on a worker", barrier_fan_out(), Worker, one_by_one(4), {{1, 0, 4}}, kCoalesce,
       !kNoFanoutBulk, none},
      {"barrier fan-out per instance on a resolution thread", barrier_fan_out(), ResolutionThread, one_by_one(4),
       instances_of(1, 4), kCoalesce, !kNoFanoutBulk, none},
      {"barrier fan-out per instance without coalescing", barrier_fan_out(), Worker, one_by_one(4),
       instances_of(1, 4), !kCoalesce, !kNoFanoutBulk, none},
      {"a completion outside the edge's window releases nothing", windowed(), ResolutionThread, {{3, 1}}, {},
       !kCoalesce, !kNoFanoutBulk, none},
      {"completions inside the window release the reader", windowed(), Worker, {{2, 2}, {0, 2}}, instances_of(1, 2),
       !kCoalesce, !kNoFanoutBulk, none},
      {"a condition that passes releases its node", gated_successor(), ResolutionThread, {{0, 1}}, {{1, 0, 1}},
       !kCoalesce, !kNoFanoutBulk, 20},
      {"a condition that fails releases nothing", gated_successor(), ResolutionThread, {{0, 1}}, {}, !kCoalesce,
       !kNoFanoutBulk, 10},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case builds its own runtime, so pending counters and stored results from one case
    // cannot reach the next.
    ArvexRtBuilder builder = builder_for(compile_nodes(c.nodes));
    builder.config.max_frames = 1;
    builder.config.coalesce_barriers = c.coalesce_barriers;
    builder.config.no_fanout_bulk = c.no_fanout_bulk;
    const ArvexRt rt = runtime_of(std::move(builder));
    SharedData& shared = *rt.shared();
    // With more workers, append_bulk_tasks would split [0, 4) over several tasks, and the single
    // expected range would no longer match.
    ASSERT_EQ(shared.config.workers, 1u);
    // Stored before any completion, because the gated case's condition is judged against this
    // result of instance 0 of node 0 when g's release is decided.
    if (c.source_result) shared.exec.result_map->set(task(0, 0, 0), usize(*c.source_result));
    // Read before the completions run, so that a failed condition's decrement of the pending
    // condition count can be measured afterwards.
    const std::size_t cond_tasks = shared.slots.pending_cond_tasks[0].load();

    // One scratch buffer and one output vector serve every completion of a case. Releases
    // therefore accumulate across completions, and the order of the whole sequence is what gets
    // compared.
    ReleaseScratch scratch;
    std::vector<NodeInfo> released;
    for (const Completion& completion : c.completions) {
      NodeInfo completed = task(0, 0, completion.index);
      // Widens the completion into a bulk one. In the windowed case, {2, 2} first completes
      // instances 2 and 3, which lie outside [0, 2) and release nothing. Then {0, 2} releases b's
      // instances 0 and 1.
      completed.count = completion.count;
      release_successors(shared, completed, 0, c.site, scratch, released);
    }
    std::vector<Released> got;
    for (const NodeInfo& t : released) {
      got.push_back({t.node_id, t.index, t.count});
      // A released task inherits slot 0 and generation 0 from the completed task it came from.
      EXPECT_EQ(t.slot, 0u);
      EXPECT_EQ(t.generation, 0u);
    }
    EXPECT_EQ(got, c.released);
    // Only a case that stored a result yet released nothing is a failed condition. Its node is
    // counted as done by one decrement.
    if (c.source_result && c.released.empty()) {
      EXPECT_EQ(shared.slots.pending_cond_tasks[0].load(), cond_tasks - 1) << "a failed condition counts as done";
    }
  }
}

using SuccessorReleaseJobTest = EngineTest;

TEST_F(SuccessorReleaseJobTest, BarrierReleasesAGroupOnceAllItsMembersCompleted) {
  struct Case {
    const char* name;
    // 2 gives one consumer instance per group; 4 gives two. The trailing 2 of the barrier splits
    // a's four sources into the two groups.
    std::size_t consumer_factor;  // two groups of half of it each
    bool coalesce;
    std::size_t tasks_per_group;
  };
  const Case cases[] = {
      {"one instance per group", 2, false, 1},
      {"two instances per group", 4, false, 2},
      {"two instances per group, coalesced", 4, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    ArvexRtBuilder builder = builder_for(
        compile_nodes({kernel_node(0, "a", "engine.times_ten", 4, {ref(0)}),
                       kernel_node(1, "b", "engine.mark", c.consumer_factor, {ref(0), barrier(0, offsets(4), 2)})}));
    builder.config.max_frames = 1;
    builder.config.coalesce_barriers = c.coalesce;
    const ArvexRt rt = runtime_of(std::move(builder));
    // Consumer instances per group, so 1 for a factor of 2 and 2 for a factor of 4.
    const std::size_t per_group = c.consumer_factor / 2;

    // Sources 0 and 1 make group 0, 2 and 3 group 1; the second group completes first.
    struct Step {
      std::size_t source;
      std::optional<std::size_t> completes_group;
    };
    // Sources 2 and 0 each leave a group incomplete. Source 3 then completes group 1 before source
    // 1 completes group 0, which checks that a later group may release first.
    const Step steps[] = {{2, std::nullopt}, {0, std::nullopt}, {3, 1}, {1, 0}};
    std::vector<Call> released;
    for (const Step& step : steps) {
      SCOPED_TRACE(::testing::Message() << "source " << step.source);
      const std::uint64_t before = spawned(rt);
      // Runs the source instance's job as a worker would. Its completion goes through the release
      // loop, which may spawn the group's consumer tasks.
      run_task_job(*rt.shared(), task(0, 0, step.source, 0), std::nullopt, &times_ten);
      if (!step.completes_group) {
        EXPECT_EQ(spawned(rt), before) << "a group with members missing releases nothing";
        continue;
      }
      // With one instance per group, or with coalescing that makes one bulk task of two, a group
      // spawns 1 task. With two instances and no coalescing it spawns 2.
      EXPECT_EQ(spawned(rt) - before, c.tasks_per_group);
      for (std::uint64_t k = 0; k < per_group; ++k) {
        // Group g owns consumer instances g * per_group + k. For example, with per_group 2, group
        // 1 gives instances 2 and 3.
        released.push_back(call("engine.mark", {*step.completes_group * per_group + k, kNone}));
      }
      // The spawned tasks run on worker threads, so the check polls until they have run. The
      // comparison is sorted because their order is not fixed.
      EXPECT_TRUE(eventually([&] { return sorted(calls_of("engine.mark")) == sorted(released); }));
    }
    // After draining, the sorted calls must still equal the expected set, so no extra mark ran
    // late.
    drain(rt);
    EXPECT_EQ(sorted(calls_of("engine.mark")), sorted(released));
  }
}

TEST(BulkSplitTest, RangesAreConsecutiveWithTheLongerOnesFirst) {
  using Range = std::pair<std::size_t, std::size_t>;  // first instance, count
  struct Case {
    const char* name;
    std::size_t first;
    std::size_t total;
    std::size_t parts;
    std::vector<Range> ranges;
  };
  // For ten over four: 10 / 4 = 2 remainder 2, so the first two ranges take 3 and the rest take 2,
  // giving {0,3}, {3,3}, {6,2}, {8,2}. Zero parts still yields one task of all four instances;
  // zero instances yields none.
  const Case cases[] = {
      {"ten over four workers", 0, 10, 4, {{0, 3}, {3, 3}, {6, 2}, {8, 2}}},
      {"an even split from an offset", 4, 8, 4, {{4, 2}, {6, 2}, {8, 2}, {10, 2}}},
      {"fewer instances than workers", 0, 3, 4, {{0, 1}, {1, 1}, {2, 1}}},
      {"one worker", 2, 5, 1, {{2, 5}}},
      {"no workers still makes one task", 0, 4, 0, {{0, 4}}},
      {"no instances", 0, 0, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field of the base is set, including trigger_index, so the comparison below shows that
    // each field except index and count is carried over unchanged.
    NodeInfo base = task(7, 2, 99, 5);
    base.trigger_index = 3;
    const NodeInfo earlier = task(1, 0, 0, 0);
    // Pre-filled so the check shows the split is appended after existing entries instead of
    // replacing them.
    std::vector<NodeInfo> out = {earlier};
    append_bulk_tasks(base, c.first, c.total, c.parts, out);
    // Asserted rather than expected, so that out[k + 1] below is never read past the end.
    ASSERT_EQ(out.size(), c.ranges.size() + 1);
    EXPECT_EQ(out[0], earlier) << "appends";
    for (std::size_t k = 0; k < c.ranges.size(); ++k) {
      SCOPED_TRACE(k);
      NodeInfo expected = base;
      expected.index = c.ranges[k].first;
      expected.count = c.ranges[k].second;
      EXPECT_EQ(out[k + 1], expected);
    }
  }
}

}  // namespace
}  // namespace arvex
