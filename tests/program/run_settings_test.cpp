// The command line's one mapping onto the run's settings: defaults agree with RunConfig's,
// every setting option lands in its field, and receivers only come with a network source.
#include "program/run_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace arvex {
namespace {

// Prefixes every command line with the program name, the graph file and an empty --dylib, so each
// test varies only the options it appends. A parse failure is recorded through EXPECT_TRUE, and
// the test then goes on with a default-constructed Args so that later expectations still run.
Args parsed(std::vector<std::string> extra) {
  std::vector<std::string> argv = {"arvex-core", "--json", "graph.json", "--dylib", ""};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto args = parse_args(argv);
  EXPECT_TRUE(args.has_value());
  return args ? std::move(args).value() : Args{};
}

// The network flag is true here because, as the receiver test below shows, a run without a network
// source zeroes receiver_threads, and that would make the comparison with a default RunConfig
// depend on it.
TEST(RunSettings, TheCommandLineDefaultsAreTheRunConfigDefaults) {
  EXPECT_EQ(run_config_from(parsed({}), /*has_network_config=*/true), RunConfig{});
}

// Every setting option appears once, mostly with its own distinct number, so two options mapped
// onto the same field, or onto each other's fields, show up as a mismatch below.
TEST(RunSettings, EveryOptionLandsInItsSetting) {
  const Args args = parsed({"--workers", "3", "--core-offset", "0", "--system-threads", "2", "--receiver-threads", "4",
                            "--max-runtime", "9", "--slots", "5", "--max-frames", "70", "--record", "--record-frame", "6",
                            "--timing", "t.txt", "--use-rdtsc", "--batching-size", "8", "--batching-limit", "11",
                            "--slot-priority", "--coalesce-barriers", "--inline-continuation", "--no-fanout-bulk",
                            "--batch-queue-capacity", "128", "--spin-iterations", "12", "--resolution-park-us", "19", "--sched-flush-threshold", "13",
                            "--socket-recv-buf-bytes", "4096", "--recv-pool-size", "14", "--park-frames", "18", "--spin-wait-spin-iters", "15",
                            "--spin-wait-yield-iters", "16", "--spin-wait-park-ns", "17"});
  // Starts from the defaults, so any field that no option should touch must still hold its default
  // value for the comparison to pass.
  RunConfig expected;
  // A non-zero --max-runtime becomes a present optional; the test further down shows that 0 leaves
  // it empty.
  expected.max_runtime = 9;
  expected.record_frame = 6;
  expected.slots = 5;
  expected.max_frames = 70;
  expected.system_threads = 2;
  expected.receiver_threads = 4;
  expected.workers = 3;
  expected.core_offset = 0;
  expected.recv_pool_size = 14;
  expected.park_frames = 18;
  expected.socket_recv_buf_bytes = 4096;
  expected.batch_queue_capacity = 128;
  expected.spin_wait_park_ns = 17;
  expected.spin_wait_spin_iters = 15;
  expected.spin_wait_yield_iters = 16;
  expected.batching_size = 8;
  expected.batching_limit = 11;
  expected.sched_flush_threshold = 13;
  expected.spin_iterations = 12;
  expected.resolution_park_us = 19;
  expected.slot_priority = true;
  expected.coalesce_barriers = true;
  expected.inline_continuation = true;
  expected.no_fanout_bulk = true;
  expected.single_slot = false;
  // --timing takes a file name, but the field compared here is only the flag that timing is on.
  expected.timing = true;
  expected.use_rdtsc = true;
  expected.record = true;
  // With a network source, the requested four receiver threads are kept.
  EXPECT_EQ(run_config_from(args, true), expected);
}

TEST(RunSettings, ReceiversOnlyWithANetworkSourceAndNoTimeLimitForZero) {
  // Asks for four receivers with no network source and a zero runtime: the receivers drop to 0,
  // and 0 means no time limit, so max_runtime stays empty.
  const RunConfig config = run_config_from(parsed({"--receiver-threads", "4", "--max-runtime", "0"}), false);
  EXPECT_EQ(config.receiver_threads, 0u);
  EXPECT_FALSE(config.max_runtime.has_value());
  // The same rule as a plain function: the requested count passes through only when there is a
  // network source, so 4 gives 0 without one and 4 with one.
  EXPECT_EQ(effective_receiver_threads(4, false), 0u);
  EXPECT_EQ(effective_receiver_threads(4, true), 4u);
}

TEST(RunSettings, ResolutionThreadsReadTheSocketsInsteadOfReceiversOnlyWithANetworkSource) {
  // With a network source, --inline-receive moves socket reads onto resolution threads, so the
  // four requested receivers become 0. Without a network source, inline_receive itself is switched
  // off.
  const Args args = parsed({"--inline-receive", "--receiver-threads", "4"});
  const RunConfig with_network = run_config_from(args, true);
  EXPECT_TRUE(with_network.inline_receive);
  EXPECT_EQ(with_network.receiver_threads, 0u) << "no receiver thread, so no receiver core either";
  EXPECT_FALSE(run_config_from(args, false).inline_receive);
}

}  // namespace
}  // namespace arvex
