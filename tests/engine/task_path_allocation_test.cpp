// The task path allocates nothing in steady state: spawning, running and completing tasks of
// kernels with scalar arguments and a scalar result, and starting and completing frames. Two
// runs of one graph that differ only in their frame count must allocate the same (every
// allocation of a run is then start-up or shut-down), for a chain and a fan, with every
// scheduler.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arvex/register_kernel.hpp"
#include "common/allocation_counter.hpp"
#include "common/runtime_fixture.hpp"

namespace arvex {
namespace {

using namespace arvex::test;

void alloc_source(const CmTypes* /*args*/, std::size_t /*count*/, CmTypes* result) { *result = CmTypes::make_u64(7); }
// A copy of its first argument, as an intermediate task of a real pipeline passes data on.
void alloc_pass(const CmTypes* args, std::size_t count, CmTypes* result) {
  *result = count > 0 ? args[0] : CmTypes::none();
}

ARVEX_REGISTER_KERNEL("alloc.source", alloc_source);
ARVEX_REGISTER_KERNEL("alloc.pass", alloc_pass);

Node kernel(std::uint16_t id, std::string name, const char* function, std::size_t factor, std::vector<Arg> args = {}) {
  Node n = node(id, std::move(name), factor, std::move(args));
  n.function = function;
  return n;
}

// 16 single-instance nodes, each reading the one before.
std::vector<Node> chain() {
  std::vector<Node> nodes{kernel(0, "n0", "alloc.source", 1)};
  for (std::uint16_t i = 1; i < 16; ++i) {
    nodes.push_back(kernel(i, fmt::format("n{}", i), "alloc.pass", 1, {res(static_cast<std::uint16_t>(i - 1))}));
  }
  return nodes;
}

// src (1) -> mid (32, each reads src) -> sink (1, gathers mid).
std::vector<Node> fan() {
  return {kernel(0, "src", "alloc.source", 1), kernel(1, "mid", "alloc.pass", 32, {res(0)}),
          kernel(2, "sink", "alloc.pass", 1, {res(1, offsets(32))})};
}

// Allocations of one run of `frames` frames (building the runtime is not counted).
std::uint64_t run_allocations(const std::vector<Node>& nodes, SchedulerKind kind, std::size_t slots,
                              std::size_t frames) {
  ArvexRtBuilder builder = builder_for(compile_graph(nodes), kind);
  builder.config.slots = slots;
  builder.config.max_frames = frames;
  auto built = build(std::move(builder));
  EXPECT_TRUE(built.has_value());
  const std::uint64_t before = process_allocations();
  const auto ran = built->run();
  const std::uint64_t after = process_allocations();
  EXPECT_TRUE(ran.has_value());
  EXPECT_EQ(built->shared()->telemetry.frames_completed.load(), frames);
  return after - before;
}

TEST(TaskPathAllocations, NoneInSteadyStateWhateverTheSchedulerAndSlots) {
  struct Graph {
    const char* name;
    std::vector<Node> nodes;
  };
  const Graph graphs[] = {{"chain", chain()}, {"fan", fan()}};
  constexpr std::size_t kShort = 100;
  constexpr std::size_t kLong = 1100;
  for (const Graph& graph : graphs) {
    for (const SchedulerKind kind : {SchedulerKind::Pool, SchedulerKind::PoolFifo, SchedulerKind::Custom}) {
      for (const std::size_t slots : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(::testing::Message() << graph.name << ", scheduler " << static_cast<int>(kind) << ", " << slots
                                          << " slots");
        const std::uint64_t short_run = run_allocations(graph.nodes, kind, slots, kShort);
        const std::uint64_t long_run = run_allocations(graph.nodes, kind, slots, kLong);
        // A queue that grows to a new depth once may allocate a block more in one run than in the
        // other; anything that scaled with the work would show thousands.
        constexpr std::uint64_t kSlack = 8;
        EXPECT_LE(long_run, short_run + kSlack) << "the 1000 extra frames allocated " << (static_cast<std::int64_t>(long_run) - static_cast<std::int64_t>(short_run))
                                                << " times (short run " << short_run << ")";
      }
    }
  }
}

}  // namespace
}  // namespace arvex
