// Argument resolution over a small compiled graph: every marker kind, one-to-one reads,
// wrapped offsets, gathers, grouped consumers, both argument-list paths (template and per
// argument), and the waits for results that arrive late or belong to a frame that is gone.

#include "engine/arg_resolution.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime_fixture.hpp"
#include "engine/thread_scratch.hpp"

namespace arvex {
namespace {

using namespace arvex::test;
using Values = std::vector<CmTypes>;

// Short spellings for the two value kinds that most expectations use.
CmTypes i32(std::int32_t v) {
  return CmTypes::make_i32(v);
}
CmTypes usize(std::uint64_t v) {
  return CmTypes::make_usize(v);
}

// The ids are passed to node() explicitly and index nodes()[...] below; the death test's message
// relies on kGrouped being 5 and kSrc being 0.
enum NodeId : std::uint16_t { kSrc, kOne, kWindow, kWrap, kMarks, kGrouped, kAllOf };

// src (4 instances) is read by every other node in a different way.
GraphCompiled reader_graph() {
  // Read with offset 1, group_by 2 and group_size 2, instance i reads src instance 1 + (i / 2) *
  // 2, so instances 0 and 1 read 11 and instances 2 and 3 read 13.
  Node grouped = node(kGrouped, "grouped", 4, {res(kSrc, {1}, /*group_by=*/2)});
  grouped.group_size = 2;
  GraphSpec graph_spec;
  // Offsets are added to the reader's index modulo the batch width, 4 here: for window at index 3,
  // {0, 1, 2} gives instances 3, 0 and 1, that is 13, 10 and 11; for wrap at index 0, offset -1
  // gives instance 3.
  for (Node& n : std::vector<Node>{
           node(kSrc, "src", 4),
           node(kOne, "one", 4, {res(kSrc)}),
           node(kWindow, "window", 4, {res(kSrc, {0, 1, 2})}),
           node(kWrap, "wrap", 4, {res(kSrc, {-1}), res(kSrc, {2})}),
           node(kMarks, "marks", 6,
                {ref(0), ref(1), literal(i32(7)), ref(2), ref(3), dep(kSrc), barrier(kSrc)}),
           std::move(grouped),
           node(kAllOf, "allof", 3, {res(kSrc, {0, 1, 2})}),
       }) {
    graph_spec.graph.add_node(std::move(n));
  }
  // Objects 0 and 1 stand for "$index" and "$workers"; 2 holds one value, 3 three.
  graph_spec.init_objects = {
      {usize(0)}, {usize(1)}, {CmTypes::make_string("one")}, {i32(100), i32(101), i32(102)}};
  // Every node is placed in the global worker group.
  return compile(std::move(graph_spec),
                 [](const std::optional<WorkerRangeSpec>&) { return kGlobalWorkerGroup; });
}

// max_frames equals slots, so the build's clamp of slots to max_frames leaves the count as asked.
ArvexRt build_runtime(std::size_t slots, GraphCompiled compiled = reader_graph()) {
  ArvexRtBuilder builder = builder_for(std::move(compiled));
  builder.config.slots = slots;
  builder.config.max_frames = slots;
  auto built = build(std::move(builder));
  EXPECT_TRUE(built.has_value());
  return std::move(built).value();
}

// Defaults to slot 1 and generation 0, matching where store_src_results writes and the generation
// a fresh slot starts at.
NodeInfo task_of(std::uint16_t node_id, std::size_t index, std::size_t slot = 1,
                 std::uint32_t generation = 0) {
  NodeInfo task;
  task.slot = slot;
  task.node_id = node_id;
  task.index = index;
  task.generation = generation;
  return task;
}

// Instance i of src in `slot` produced 10 + i.
void store_src_results(SharedData& shared, std::size_t slot = 1) {
  for (std::size_t i = 0; i < 4; ++i) {
    shared.exec.result_map->set(task_of(kSrc, i, slot), i32(10 + static_cast<std::int32_t>(i)));
  }
}

// Each case reads one argument of one node; the fifth argument of collect_arg_result, 1, is the
// slot the src results were stored in.
TEST(ArgResolutionTest, CollectsEachArgumentKind) {
  struct Case {
    const char* name;
    std::uint16_t node;
    std::size_t arg;
    std::size_t index;
    std::size_t batch_width;
    std::size_t direct_index;
    std::optional<Values> expected;
  };
  const Case cases[] = {
      {"one offset reads the same instance", kOne, 0, 2, 4, 2, Values{i32(12)}},
      {"negative offset wraps", kWrap, 0, 0, 4, 0, Values{i32(13)}},
      {"offset past the end wraps", kWrap, 1, 3, 4, 3, Values{i32(11)}},
      {"gather in offset order", kWindow, 0, 3, 4, 3, Values{i32(13), i32(10), i32(11)}},
      {"width equal to the offsets reads the direct index", kWindow, 0, 3, 3, 5, Values{i32(11)}},
      {"grouped consumer, first group", kGrouped, 0, 1, 4, 1, Values{i32(11)}},
      {"grouped consumer, second group", kGrouped, 0, 2, 4, 2, Values{i32(13)}},
      {"$index", kMarks, 0, 3, 6, 3, Values{usize(3)}},
      {"$workers is the worker count", kMarks, 1, 3, 6, 3, Values{usize(1)}},
      {"literal", kMarks, 2, 3, 6, 3, Values{i32(7)}},
      {"init object with one value", kMarks, 3, 5, 6, 5, Values{CmTypes::make_string("one")}},
      {"init object with several values", kMarks, 4, 4, 6, 4, Values{i32(101)}},
      {"$dep passes None", kMarks, 5, 0, 6, 0, Values{CmTypes::none()}},
      {"barrier passes nothing", kMarks, 6, 0, 6, 0, std::nullopt},
  };
  const ArvexRt rt = build_runtime(2);
  SharedData& shared = *rt.shared();
  store_src_results(shared);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Arg& arg = shared.graph.nodes()[c.node].args[c.arg];
    // All results are present, so no read may report stale.
    bool stale = false;
    EXPECT_EQ(
        collect_arg_result(arg, c.node, c.index, c.batch_width, 1, c.direct_index, shared, stale),
        c.expected);
    EXPECT_FALSE(stale);
  }
}

// A result reference with no offsets yields nothing and leaves stale alone; once stale is already
// set, even a valid argument yields nothing.
TEST(ArgResolutionTest, ResultReferenceWithoutValueOrAfterStaleYieldsNothing) {
  const ArvexRt rt = build_runtime(2);
  SharedData& shared = *rt.shared();
  store_src_results(shared);
  Arg no_offsets;
  no_offsets.value = CmTypes::make_res(kSrc);
  bool stale = false;
  EXPECT_EQ(collect_arg_result(no_offsets, kOne, 0, 4, 1, 0, shared, stale), std::nullopt);
  EXPECT_FALSE(stale);

  stale = true;  // an earlier argument of the task found it stale
  EXPECT_EQ(collect_arg_result(shared.graph.nodes()[kOne].args[0], kOne, 0, 4, 1, 0, shared, stale),
            std::nullopt);

  // fetch_res_results wraps a found value in a one-element list and passes an absent one through.
  EXPECT_EQ(fetch_res_results(i32(3)), Values{i32(3)});
  EXPECT_EQ(fetch_res_results(std::nullopt), std::nullopt);
}

TEST(ArgResolutionTest, BuildsTaskArgumentsWithAndWithoutTemplates) {
  struct Case {
    const char* name;
    std::uint16_t node;
    std::size_t index;
    Values with_template;
    Values without_template;
  };
  const Case cases[] = {
      {"one to one", kOne, 2, {i32(12)}, {i32(12)}},
      {"two wrapped offsets", kWrap, 0, {i32(13), i32(12)}, {i32(13), i32(12)}},
      // Never templated: three offsets for four instances.
      {"gather", kWindow, 3, {i32(13), i32(10), i32(11)}, {i32(13), i32(10), i32(11)}},
      // Three offsets for three instances: one value each, at the instance's own index.
      {"one offset per instance", kAllOf, 2, {i32(12)}, {i32(12)}},
      {"grouped", kGrouped, 3, {i32(13)}, {i32(13)}},
      // The template keeps the barrier's position (None); per argument it adds nothing.
      {"markers",
       kMarks,
       4,
       {usize(4), usize(1), i32(7), CmTypes::make_string("one"), i32(101), CmTypes::none(),
        CmTypes::none()},
       {usize(4), usize(1), i32(7), CmTypes::make_string("one"), i32(101), CmTypes::none()}},
  };
  for (const bool templates : {true, false}) {
    SCOPED_TRACE(templates ? "templates" : "per argument");
    // Setting the variable, even to an empty string, turns templates off; leaving it unset keeps
    // them on, which the assertion below checks on the marks node.
    const ScopedEnv env("ARVEX_DISABLE_ARG_TEMPLATES",
                        templates ? std::nullopt : std::optional<std::string>(""));
    const ArvexRt rt = build_runtime(2);
    SharedData& shared = *rt.shared();
    ASSERT_EQ(shared.cache.node_cache[kMarks].use_arg_template, templates);
    store_src_results(shared);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // out starts with a leftover value, so an exact match shows that build_task_args replaced
      // its contents rather than appending to them.
      Values out{i32(-1)};  // left over from an earlier task
      EXPECT_EQ(build_task_args(shared, task_of(c.node, c.index), out), ArgsStatus::Ready);
      EXPECT_EQ(out, templates ? c.with_template : c.without_template);
    }
  }
}

// with_task_args builds into the thread's ARG_BUF, which is borrowed only while the callback runs,
// so the span is copied out before the callback returns.
TEST(ArgResolutionTest, TaskArgumentsAreBuiltInTheThreadsArgBuffer) {
  const ArvexRt rt = build_runtime(2);
  SharedData& shared = *rt.shared();
  store_src_results(shared);
  Values seen;
  const ArgsStatus status =
      with_task_args(shared, task_of(kOne, 1), [&](std::span<const CmTypes> args) {
        EXPECT_TRUE(ARG_BUF.borrowed());
        seen.assign(args.begin(), args.end());
      });
  EXPECT_EQ(status, ArgsStatus::Ready);
  EXPECT_EQ(seen, Values{i32(11)});
  EXPECT_FALSE(ARG_BUF.borrowed());
}

// The reader blocks in build_task_args until src instance 3 of slot 1 appears; the yields make it
// likely, but not certain, that it is already waiting.
TEST(ArgResolutionTest, WaitsForAResultStoredLaterByAnotherThread) {
  const ArvexRt rt = build_runtime(2);
  SharedData& shared = *rt.shared();
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // let the reader start waiting
    shared.exec.result_map->set(task_of(kSrc, 3), i32(42));
  });
  Values out;
  EXPECT_EQ(build_task_args(shared, task_of(kOne, 3), out), ArgsStatus::Ready);
  producer.join();
  EXPECT_EQ(out, Values{i32(42)});
}

// Slot 0 is at generation 5 while the task belongs to generation 4 and nothing is stored, so the
// wait cannot succeed: with two slots it ends Stale, with one slot Missing.
TEST(ArgResolutionTest, AWaitInASlotThatMovedOnEndsStaleUnlessTheRunHasOneSlot) {
  struct Case {
    std::size_t slots;
    ArgsStatus expected;
  };
  const Case cases[] = {{2, ArgsStatus::Stale}, {1, ArgsStatus::Missing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    const ArvexRt rt = build_runtime(c.slots);
    SharedData& shared = *rt.shared();
    shared.slots.generation[0].store(5);
    Values out;
    EXPECT_EQ(build_task_args(shared, task_of(kOne, 0, /*slot=*/0, /*generation=*/4), out),
              c.expected);
  }
}

// Window at index 0 needs src instances 0, 1 and 2, none of them stored; bumping slot 1 from
// generation 0 to 1 leaves the task behind and ends its wait as Stale.
TEST(ArgResolutionTest, AWaitingTaskNoticesItsSlotBeingReset) {
  const ArvexRt rt = build_runtime(2);
  SharedData& shared = *rt.shared();
  std::thread reset([&] {
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    shared.slots.generation[1].fetch_add(1);
  });
  Values out;
  EXPECT_EQ(build_task_args(shared, task_of(kWindow, 0), out), ArgsStatus::Stale);
  reset.join();
}

// No results are stored, so without the shutdown flag these reads would wait; with it the read
// sets stale and the whole build reports Stale.
TEST(ArgResolutionTest, ShutdownEndsAWaitAsStale) {
  const ArvexRt rt = build_runtime(2);
  SharedData& shared = *rt.shared();
  shared.shutdown.store(true);
  bool stale = false;
  EXPECT_EQ(collect_arg_result(shared.graph.nodes()[kOne].args[0], kOne, 0, 4, 1, 0, shared, stale),
            std::nullopt);
  EXPECT_TRUE(stale);
  Values out;
  EXPECT_EQ(build_task_args(shared, task_of(kOne, 0), out), ArgsStatus::Stale);
}

TEST(ArgResolutionDeathTest, GroupedReadOutsideThePredecessorStops) {
  // The threadsafe style runs the death statement in a freshly started copy of the test binary,
  // which must exit with code 101 and print the message below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const ArvexRt rt = build_runtime(2);
        bool stale = false;
        // 1 + (4 / 2) * 2 = 5, past src's four instances.
        (void)collect_arg_result(rt.shared()->graph.nodes()[kGrouped].args[0], kGrouped, 4, 4, 1, 4,
                                 *rt.shared(), stale);
      },
      ::testing::ExitedWithCode(101), "node 5 instance 4 reads instance 5 of node 0");
}

}  // namespace
}  // namespace arvex
