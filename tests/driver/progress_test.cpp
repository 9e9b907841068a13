// Every frame makes progress, whatever the scheduler: a frame is not left behind while newer
// frames overtake it (the wavefront shape, many slots), and a task waiting for an input queued
// behind it on its own worker does not block that worker (a grouped "$res" gather on one
// worker). Judged by the order in which frames start and end, never by time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "arvex/register_kernel.hpp"
#include "common/recording_kernels.hpp"
#include "runtime/shared_data.hpp"

namespace arvex {
namespace {

using namespace arvex::test;

// The source numbers frames in the order they start; the number travels with the data (every
// other node passes its first argument on) to the sink, which notes the order they end in.
std::atomic<std::uint64_t> next_start{0};
std::mutex ends_mutex;
std::vector<std::uint64_t> ends;

void order_source(const CmTypes*, std::size_t, CmTypes* result) { *result = CmTypes::make_usize(next_start.fetch_add(1)); }
void order_pass(const CmTypes* args, std::size_t count, CmTypes* result) { *result = count > 0 ? args[0] : CmTypes::none(); }
void order_sink(const CmTypes* args, std::size_t count, CmTypes* result) {
  const std::lock_guard lock(ends_mutex);
  ends.push_back(count > 0 ? usize_of(args[0]) : 0);
  *result = CmTypes::none();
}

ARVEX_REGISTER_KERNEL("order.source", order_source);
ARVEX_REGISTER_KERNEL("order.pass", order_pass);
ARVEX_REGISTER_KERNEL("order.sink", order_sink);

// 10 x 10 tiles; tile (r, c) reads tile (r, c - 1) and tile (r - 1, c) where they exist.
std::vector<Node> wavefront() {
  constexpr std::uint16_t kSide = 10;
  std::vector<Node> nodes;
  for (std::uint16_t r = 0; r < kSide; ++r) {
    for (std::uint16_t c = 0; c < kSide; ++c) {
      const auto id = static_cast<std::uint16_t>(r * kSide + c);
      std::vector<Arg> args;
      if (c > 0) args.push_back(res(static_cast<std::uint16_t>(id - 1)));
      if (r > 0) args.push_back(res(static_cast<std::uint16_t>(id - kSide)));
      const char* function = id == 0 ? "order.source" : id + 1 == kSide * kSide ? "order.sink" : "order.pass";
      nodes.push_back(kernel_node(id, "t" + std::to_string(id), function, 1, std::move(args)));
    }
  }
  return nodes;
}

// The most frames that ended while one frame, started before them, was still running.
std::size_t most_overtakes(const std::vector<std::uint64_t>& end_order) {
  std::size_t most = 0;
  for (std::size_t i = 0; i < end_order.size(); ++i) {
    std::size_t overtakes = 0;
    for (std::size_t j = 0; j < i; ++j) overtakes += end_order[j] > end_order[i] ? 1 : 0;
    most = std::max(most, overtakes);
  }
  return most;
}

const char* kind_name(SchedulerKind kind) {
  return kind == SchedulerKind::Pool ? "pool" : kind == SchedulerKind::PoolFifo ? "fifo" : "custom";
}

using ProgressTest = EngineTest;

// Newest-first scheduling alone would run the latest frame's tiles before an older frame's and
// let the older one wait while hundreds of frames pass it. However the frames interleave, one
// should pass a frame only a few slots' worth of times.
TEST_F(ProgressTest, NoFrameIsLeftBehindWhileNewerFramesEnd) {
  constexpr std::size_t kFrames = 120;
  for (const SchedulerKind kind : {SchedulerKind::Pool, SchedulerKind::PoolFifo, SchedulerKind::Custom}) {
    for (const std::size_t slots : {std::size_t{4}, std::size_t{8}}) {
      SCOPED_TRACE(::testing::Message() << kind_name(kind) << ", " << slots << " slots");
      next_start.store(0);
      {
        const std::lock_guard lock(ends_mutex);
        ends.clear();
      }
      ArvexRtBuilder builder = builder_for(compile_nodes(wavefront()), kind);
      builder.config.slots = slots;
      builder.config.max_frames = kFrames;
      const ArvexRt rt = runtime_of(std::move(builder));
      const auto outcome = run_settled(rt);
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      const std::lock_guard lock(ends_mutex);
      ASSERT_EQ(ends.size(), kFrames);
      EXPECT_LE(most_overtakes(ends), 4 * slots);
    }
  }
}

struct WaitingConsumerCase {
  const char* name;
  std::vector<Node> nodes;
  std::size_t sums_per_frame;
};

void PrintTo(const WaitingConsumerCase& c, std::ostream* os) { *os << c.name; }

Node with_group_size(Node node, std::size_t group_size) {
  node.group_size = group_size;
  return node;
}

std::vector<WaitingConsumerCase> waiting_consumer_cases() {
  return {
      // A "$res" gather with group_by can release its consumer before the inputs ran.
      {"GroupedGather",
       {kernel_node(0, "src", "engine.times_ten", 8, {ref(0)}),
        kernel_node(1, "g", "engine.sum", 2, {res(0, offsets(4), 4)}),
        kernel_node(2, "sink", "engine.mark", 1, {res(1, offsets(2))})},
       2},
      // Instances released together run as one bulk task, which meets a missing input half way.
      {"BulkReleasedGroups",
       {kernel_node(0, "src", "engine.times_ten", 8, {ref(0)}),
        with_group_size(kernel_node(1, "g", "engine.sum", 8, {res(0, {0, 1})}), 4),
        kernel_node(2, "sink", "engine.mark", 1, {res(1, offsets(8))})},
       8},
  };
}

class WaitingConsumer : public EngineTest, public ::testing::WithParamInterface<WaitingConsumerCase> {};

// On one worker a consumer released early waits for inputs queued behind it; it must step
// aside so that they run, whatever the scheduler.
TEST_P(WaitingConsumer, RunsToTheEndOnOneWorker) {
  constexpr std::size_t kFrames = 20;
  const WaitingConsumerCase& c = GetParam();
  for (const SchedulerKind kind : {SchedulerKind::Pool, SchedulerKind::PoolFifo, SchedulerKind::Custom}) {
    SCOPED_TRACE(kind_name(kind));
    forget_calls();
    ArvexRtBuilder builder = builder_for(compile_nodes(c.nodes), kind);
    builder.config.max_frames = kFrames;
    const ArvexRt rt = runtime_of(std::move(builder));
    // A hang would leave the worker waiting forever: end the run after a minute instead, so
    // that the count below fails rather than the test timing out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto outcome =
        run_settled(rt, [&](const RunStatus&) { return std::chrono::steady_clock::now() > deadline; });
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(frames_completed(rt), kFrames);
    EXPECT_EQ(calls_of("engine.sum").size(), c.sums_per_frame * kFrames);
    EXPECT_EQ(calls_of("engine.mark").size(), kFrames);
  }
}

INSTANTIATE_TEST_SUITE_P(Progress, WaitingConsumer, ::testing::ValuesIn(waiting_consumer_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace arvex
