// Building the runtime: the configuration checks and their order, the state every slot starts
// in, the adopted thread layout, the unchecked-wrapper and counter log lines, the recorder
// rule, and the network infrastructure with and without a network source.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "common/log_capture.hpp"
#include "common/runtime_fixture.hpp"
#include "instrumentation/time_buffer_manager.hpp"
#include "placement/core_allocation.hpp"

namespace arvex {
namespace {

using namespace arvex::test;

class RuntimeBuildTest : public test_support::LogCaptureTest {};

// The cases fix the order of the checks: slots is first lowered to max_frames, then must be at
// least 1, then at most 64, and only then is a zero batch queue capacity refused. For example
// {1000, 0} is clamped to 0 before the lower bound is tested, so the error reports 0, and {65, 65,
// 0} reports the slot limit rather than the capacity.
TEST_F(RuntimeBuildTest, SlotsAreClampedThenCheckedInOrder) {
  struct Case {
    std::size_t slots;
    std::size_t max_frames;
    std::size_t batch_queue_capacity;
    // Holding a size_t means the build must succeed with that many slots; holding a string means
    // it must fail with exactly that message.
    std::variant<std::size_t, std::string> outcome;  // final slot count, or the error
  };
  // Expected for any count above 64 that survives the clamp: {65, 100} keeps 65 and is refused,
  // while {64, 1000} is clamped to 64 and accepted.
  const std::string too_many =
      "Αρβέξ supports at most 64 concurrent slots (got 65); this limit is enforced by the u64 completion bitmaps";
  // {4, 1} shows that a clamp down to a single slot still builds, which the success branch checks
  // through single_slot.
  const Case cases[] = {
      {8, 3, 65536, std::size_t{3}},
      {4, 0, 65536, std::string("slots must be >= 1 (got 0)")},
      {1000, 0, 65536, std::string("slots must be >= 1 (got 0)")},
      {65, 65, 65536, too_many},
      {65, 100, 65536, too_many},
      {64, 64, 65536, std::size_t{64}},
      {64, 1000, 65536, std::size_t{64}},
      {0, 5, 0, std::string("slots must be >= 1 (got 0)")},
      {65, 65, 0, too_many},
      {4, 4, 0, std::string("batch_queue_capacity must be > 0 (got 0)")},
      {4, 1, 65536, std::size_t{1}},
      {4, std::size_t{1} << 62, 65536, std::size_t{4}},  // a run without end allocates nothing per frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slots " << c.slots << " max_frames " << c.max_frames << " capacity "
                                    << c.batch_queue_capacity);
    ArvexRtBuilder builder = builder_for(diamond_graph());
    builder.config.slots = c.slots;
    builder.config.max_frames = c.max_frames;
    builder.config.batch_queue_capacity = c.batch_queue_capacity;
    auto built = build(std::move(builder));
    // Failure cases compare the whole message, so any change to the wording of a check breaks
    // them; continue skips the success checks.
    if (const auto* error = std::get_if<std::string>(&c.outcome)) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error(), *error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error();
    const SharedData& shared = *built->shared();
    const std::size_t slots = std::get<std::size_t>(c.outcome);
    EXPECT_EQ(shared.config.slots, slots);
    // single_slot follows the count after clamping: {4, 1} asks for four slots but ends with one,
    // so the flag must be set.
    EXPECT_EQ(shared.config.single_slot, slots == 1);
    EXPECT_EQ(shared.slots.slot_count(), slots);
    // The queue capacity is passed through unchanged; only slots is adjusted.
    EXPECT_EQ(shared.exec.batch_queue.capacity(), c.batch_queue_capacity);
  }
}

// Builds three slots on the diamond graph and checks the whole starting state: per-slot counters
// at their full per-frame counts or at zero, empty shared lists, the config carried over, and a
// network part with nothing bound.
TEST_F(RuntimeBuildTest, EverySlotStartsInactiveWithFullCounts) {
  ArvexRtBuilder builder = builder_for(diamond_graph());
  builder.config.slots = 3;
  builder.config.max_frames = 10;
  builder.config.batch_queue_capacity = 100;
  builder.config.recv_pool_size = 7;
  builder.config.spin_wait_park_ns = 11;
  builder.config.batching_limit = 12;
  builder.config.inline_continuation = true;
  builder.config.max_runtime = 5;
  // Copied out before std::move(builder) hands the builder to build(); the telemetry start time
  // must equal it.
  const auto epoch = builder.epoch;
  auto built = build(std::move(builder));
  ASSERT_TRUE(built.has_value()) << built.error();
  const SharedData& shared = *built->shared();
  SlotData& slots = built->shared()->slots;

  // These per-frame totals are the values every slot's two pending counters start from, as the
  // loop below checks.
  EXPECT_EQ(shared.cache.total_tasks_per_frame, 6u);
  EXPECT_EQ(shared.cache.total_cond_tasks_per_frame, 2u);
  for (std::size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(testing::Message() << "slot " << s);
    // A fresh slot is at generation 0 with nothing processing, no check raised, no packets counted
    // and frame id -1; only the two pending counters start above zero.
    EXPECT_EQ(slots.generation[s].load(), 0u);
    EXPECT_EQ(slots.pending_tasks[s].load(), 6u) << "a, b and d; c is a condition node";
    EXPECT_EQ(slots.pending_cond_tasks[s].load(), 2u);
    EXPECT_EQ(slots.processing_count[s].load(), 0u);
    EXPECT_FALSE(slots.needs_check[s].load());
    EXPECT_EQ(slots.packet_count[s].load(), 0u);
    EXPECT_FALSE(slots.packet_complete[s].load());
    EXPECT_EQ(slots.frame_id[s].load(), -1);
    // The diamond graph has four nodes; only node 2 starts with a non-zero condition spawn count,
    // and no node starts with a bulk-ready count.
    for (std::size_t n = 0; n < 4; ++n) {
      const std::uint64_t expected_cond = n == 2 ? 2u : 0u;  // generation 0, count = factor of c
      EXPECT_EQ(slots.cond_spawn(s, n).load(), expected_cond) << "node " << n;
      EXPECT_EQ(slots.bulk_ready(s, n).load(), 0u) << "node " << n;
    }
  }
  // The shared lists are reached through read(): all three slots Inactive, no running frame, and
  // one empty buffer per slot.
  EXPECT_EQ(*slots.slot_states.read(), std::vector<SlotState>(3, SlotState::Inactive));
  EXPECT_TRUE(slots.running_frames.read()->empty());
  const auto buffers = slots.slot_buffers.read();
  ASSERT_EQ(buffers->size(), 3u);
  for (const auto& buffered : *buffers) EXPECT_TRUE(buffered.empty());
  // No bit is set in the active bitmap and last_assigned is 0, so no slot has been handed out yet.
  EXPECT_EQ(slots.active_bitmap.load(), 0u);
  EXPECT_EQ(slots.last_assigned.load(), 0u);

  EXPECT_FALSE(shared.shutdown.load());
  EXPECT_FALSE(shared.exec.prep_done.load());
  EXPECT_EQ(shared.exec.result_map->num_slots(), 3u + shared.config.system_threads + 1)
      << "frame slots, one per resolution thread, one for post nodes";
  EXPECT_EQ(shared.exec.batch_queue.capacity(), 100u);
  // The queue is empty at the requested capacity; was_size reports 0 before anything is pushed.
  EXPECT_EQ(shared.exec.batch_queue.was_size(), 0u);
  ASSERT_NE(shared.exec.counter, nullptr);
  ASSERT_NE(shared.exec.scheduler, nullptr);

  // With timing and record not set in this test, neither time buffers nor a recorder exists, and
  // the counts of completed frames and recorded jobs start at 0.
  EXPECT_EQ(shared.telemetry.start, epoch);
  EXPECT_EQ(shared.telemetry.frames_completed.load(), 0u);
  EXPECT_EQ(shared.telemetry.jobs_recorded.load(), 0u);
  EXPECT_EQ(shared.telemetry.time_buffers, nullptr);
  EXPECT_EQ(shared.telemetry.recorder, nullptr);

  // Each configured value reaches the shared config as given; max_runtime becomes an engaged
  // optional holding 5.
  EXPECT_EQ(shared.config.max_frames, 10u);
  EXPECT_EQ(shared.config.recv_pool_size, 7u);
  EXPECT_EQ(shared.config.spin_wait_park_ns, 11u);
  EXPECT_EQ(shared.config.batching_limit, 12u);
  EXPECT_TRUE(shared.config.inline_continuation);
  EXPECT_EQ(shared.config.max_runtime, std::optional<std::uint64_t>(5));

  // Without a network source: an unused channel of capacity 1, nothing per socket or frame.
  const NetworkInfra& net = shared.network;
  EXPECT_EQ(net.packet_channel.capacity(), 1u);
  EXPECT_TRUE(net.sockets.empty());
  EXPECT_TRUE(net.buffer_return_senders.empty());
  EXPECT_TRUE(net.buffer_return_receivers.empty());
  EXPECT_EQ(net.drop_counters.size(), 0u);
  EXPECT_EQ(net.frame_flags.size(), 0u);
  EXPECT_FALSE(net.receive_finished.load());
  EXPECT_EQ(net.parked_packets.load(), 0u);
  // A graph without a network source is built with no receiver thread.
  EXPECT_EQ(shared.config.receiver_threads, 0u);
}

// Writing 99 into slot 0, node 3 must leave slot 1 untouched: its node 3 stays 0 and its node 2
// keeps the starting count 2.
TEST_F(RuntimeBuildTest, ConditionSpawnRowsOfNeighbouringSlotsAreIndependent) {
  ArvexRtBuilder builder = builder_for(diamond_graph());
  builder.config.slots = 2;
  builder.config.max_frames = 2;
  auto built = build(std::move(builder));
  ASSERT_TRUE(built.has_value());
  SlotData& slots = built->shared()->slots;
  slots.cond_spawn(0, 3).store(99);
  EXPECT_EQ(slots.cond_spawn(1, 3).load(), 0u);
  EXPECT_EQ(slots.cond_spawn(1, 2).load(), 2u);
  // words_per_slot must be a whole number of cache lines counted in u64 words, so that when the
  // first row starts on a line boundary every following row does too and no two slots share a
  // line.
  EXPECT_EQ(slots.words_per_slot() % (kCacheLine / sizeof(std::uint64_t)), 0u)
      << "each slot's row starts on its own cache line";
}

// The layout is read before the builder is moved; the values written into config afterwards are
// all expected to be replaced by the layout's, so 7, 9, 5 and 3 survive only where the layout
// holds the same value.
TEST_F(RuntimeBuildTest, AdoptsTheSchedulersThreadLayout) {
  ArvexRtBuilder builder = builder_for(diamond_graph());
  const ThreadLayout layout = builder.scheduler->thread_layout();
  builder.config.system_threads = 7;
  builder.config.workers = 9;
  builder.config.core_offset = 5;
  builder.config.receiver_core_start = 3;
  auto built = build(std::move(builder));
  ASSERT_TRUE(built.has_value());
  const RunConfig& config = built->shared()->config;
  EXPECT_EQ(config.system_threads, layout.system_threads);
  EXPECT_EQ(config.workers, layout.worker_threads);
  EXPECT_EQ(config.core_offset, layout.system_core_start);
  EXPECT_EQ(config.receiver_threads, layout.receiver_threads);
  EXPECT_EQ(config.receiver_core_start, layout.receiver_core_start);
  // The default build has one frame slot, so the result map holds 1 + system threads + 1 entries.
  EXPECT_EQ(built->shared()->exec.result_map->num_slots(), 1u + layout.system_threads + 1);
}

// An unset variable lets selection run and log its counts; setting it, even to an empty string,
// logs the disabled line instead, and each case also checks that the other line is absent.
TEST_F(RuntimeBuildTest, UncheckedWrapperSelectionLogsOneOfTwoLines) {
  struct Case {
    std::optional<std::string> env;
    const char* expected;
    const char* absent;
  };
  const Case cases[] = {
      {std::nullopt, "unchecked wrapper selection complete selected=0 total=4", "unchecked wrappers disabled"},
      {"", "unchecked wrappers disabled via ARVEX_DISABLE_UNCHECKED_WRAPPERS", "selection complete"},
      {"1", "unchecked wrappers disabled via ARVEX_DISABLE_UNCHECKED_WRAPPERS", "selection complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? "ARVEX_DISABLE_UNCHECKED_WRAPPERS=" + *c.env : std::string("variable unset"));
    // The log is cleared each round so a line from an earlier case cannot satisfy or fail this
    // one.
    clear_log();
    // A nullopt value leaves the variable unset for this case.
    const ScopedEnv env(kDisableUncheckedWrappersEnv, c.env);
    ASSERT_TRUE(build(builder_for(diamond_graph())).has_value());
    EXPECT_TRUE(logged(c.expected)) << logged();
    EXPECT_FALSE(logged(c.absent)) << logged();
  }
}

TEST_F(RuntimeBuildTest, DependencyCounterIsDumpedAtDebugLevel) {
  ASSERT_TRUE(build(builder_for(diamond_graph())).has_value());
  // The header line is followed by a newline and the counter's own dump, so the match also checks
  // that the dump begins with the counter's type name.
  EXPECT_TRUE(logged("DependencyCounter initialized:\nMultiThreadedCounter {")) << logged();
}

TEST_F(RuntimeBuildTest, TimeBuffersExistOnlyWithTimingOneSlotPerFrameSlotAndResolutionThread) {
  for (const bool timing : {false, true}) {
    ArvexRtBuilder builder = builder_for(diamond_graph());
    builder.config.slots = 3;
    builder.config.max_frames = 10;
    builder.config.timing = timing;
    // use_rdtsc is set in both rounds; only with timing on is there a buffer manager for it to
    // reach.
    builder.config.use_rdtsc = true;
    auto built = build(std::move(builder));
    ASSERT_TRUE(built.has_value());
    const auto& buffers = built->shared()->telemetry.time_buffers;
    // A buffer manager exists exactly when timing is on.
    ASSERT_EQ(buffers != nullptr, timing);
    if (!timing) continue;
    EXPECT_TRUE(buffers->use_rdtsc());
    // num_slots is 3 + 1: the three frame slots plus the one system thread that the buffer
    // records.
    buffers->with_buffer([](const TimeBuffer& b) {
      EXPECT_EQ(b.num_slots, 3u + 1u);
      EXPECT_EQ(b.system_threads, 1u);
    });
  }
}

// All four combinations of the record flag and a recorder handed to the builder: without record
// the recorder is dropped; with record a given one is kept and otherwise a new one is created.
TEST_F(RuntimeBuildTest, RecorderIsKeptOnlyWhileRecording) {
  struct Case {
    bool record;
    bool given;
  };
  for (const Case& c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "record " << c.record << " recorder given " << c.given);
    auto given = c.given ? AsyncRecorder::create(2, 100) : nullptr;
    ArvexRtBuilder builder = builder_for(diamond_graph());
    builder.config.slots = 2;
    builder.config.max_frames = 2;
    builder.config.record = c.record;
    builder.recorder = given;
    auto built = build(std::move(builder));
    ASSERT_TRUE(built.has_value());
    const SharedData& shared = *built->shared();
    const auto& kept = shared.telemetry.recorder;
    if (!c.record) {
      EXPECT_EQ(kept, nullptr);
      if (given) {
        // A use_count of 1 means only the local given still owns the recorder, so the build kept
        // no copy of the shared pointer.
        EXPECT_EQ(given.use_count(), 1) << "the handed-over recorder must be released";
      }
    } else if (c.given) {
      // The very same recorder object is kept, not a new one.
      EXPECT_EQ(kept, given);
    } else {
      ASSERT_NE(kept, nullptr);
      // A created recorder has one producer per frame slot, per system thread and per receiver
      // thread.
      EXPECT_EQ(kept->producer_count(),
                shared.config.slots + shared.config.system_threads + shared.config.receiver_threads);
    }
  }
}

// The capacity is the larger of four frames' packets and 65536: 16385 × 4 = 65540 exceeds the
// floor, 16384 × 4 = 65536 meets it, and 8 × 4 = 32 is raised to 65536.
TEST_F(RuntimeBuildTest, PacketChannelHoldsFourFramesButAtLeast65536Packets) {
  struct Case {
    std::size_t frame_packets;
    std::size_t capacity;
  };
  for (const Case& c : {Case{16385, 65540}, Case{16384, 65536}, Case{8, 65536}}) {
    ArvexRtBuilder builder = builder_for(network_graph(c.frame_packets, free_udp_ports(1), 1));
    auto built = build(std::move(builder));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->shared()->network.packet_channel.capacity(), c.capacity) << c.frame_packets << " packets a frame";
  }
}

// Each case spoils one field of a valid loopback configuration and expects the named error; the
// bind probe afterwards shows that the check came before any socket was opened on the port.
TEST_F(RuntimeBuildTest, ANetworkSourceThatCannotRunIsRefusedBeforeAnythingIsBound) {
  struct Case {
    const char* name;
    void (*spoil)(GraphNetworkConfig&);
    std::string error;
  };
  const Case cases[] = {
      {"extract function not registered",
       [](GraphNetworkConfig& c) {
         // Clearing the resolved function makes the build look the name up, and a name absent from
         // the registry fails.
         c.extract_packet_func.reset();
         c.extract_packet_func_name = "extract_nothing";
       },
       "network function 'extract_nothing' not found in registry"},
      {"ID function not registered",
       [](GraphNetworkConfig& c) {
         c.id_function.reset();
         c.id_function_name = "no_id";
       },
       "network function 'no_id' not found in registry"},
      {"index function named but not registered",
       [](GraphNetworkConfig& c) { c.index_function_name = "index_typo"; },
       "network function 'index_typo' not found in registry"},
      {"no packets in a frame", [](GraphNetworkConfig& c) { c.frame_packets = 0; },
       "network_config frame_packets must be >= 1 (got 0)"},
      {"no sockets", [](GraphNetworkConfig& c) { c.num_sockets = 0; }, "network_config num_sockets must be >= 1 (got 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t port = free_udp_ports(1);
    GraphNetworkConfig config = loopback_network(4, port, 1);
    c.spoil(config);
    auto built = build(builder_for(network_graph(std::move(config))));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), c.error);
    // Nothing was bound: the port is still free.
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  }
  // A network run keeps a byte per frame of its budget: a budget it cannot hold is refused.
  ArvexRtBuilder endless = builder_for(network_graph(loopback_network(4, free_udp_ports(1), 1)));
  // 2^30 is 1073741824 frames at one byte each; one frame more is refused, and the message carries
  // both numbers.
  endless.config.max_frames = (std::size_t{1} << 30) + 1;
  const auto refused = build(std::move(endless));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "a network run tracks every frame of its budget and takes at most 1073741824 frames (got max_frames "
            "1073741825)");
  // An empty index function name asks for arrival order.
  const std::size_t port = free_udp_ports(1);
  GraphNetworkConfig config = loopback_network(4, port, 1);
  config.index_function_name.clear();
  // Only the empty name is accepted without lookup; the typo case above shows that a non-empty
  // name must resolve.
  EXPECT_TRUE(build(builder_for(network_graph(std::move(config)))).has_value());
}

TEST_F(RuntimeBuildTest, NetworkSourceGetsSocketsChannelsAndAReceiver) {
  const std::size_t start_port = free_udp_ports(2);
  ArvexRtBuilder builder = builder_for(network_graph(8, start_port, 2));
  // The Pool scheduler is made with no receiver threads while the config asks for one, and the
  // build must still start a receiver.
  builder.scheduler = make_scheduler(SchedulerKind::Pool, /*receiver_threads=*/0);
  builder.config.recv_pool_size = 5;
  builder.config.receiver_threads = 1;
  // 2 MiB, which the bind log line reports as recv_buf_mb=2.
  builder.config.socket_recv_buf_bytes = 2 * 1024 * 1024;
  auto built = build(std::move(builder));
  ASSERT_TRUE(built.has_value());
  SharedData& shared = *built->shared();
  NetworkInfra& net = shared.network;

  ASSERT_EQ(net.sockets.size(), 2u);
  // Two sockets on consecutive ports, start_port and start_port + 1, bound to 127.0.0.1.
  EXPECT_TRUE(logged(fmt::format("bound UDP sockets start_port={} end_port={} address=127.0.0.1 recv_buf_mb=2",
                                 start_port, start_port + 1)))
      << logged();
  EXPECT_TRUE(logged("unchecked wrapper selection complete selected=0 total=2")) << "the source node counts";

  // There is one buffer-return channel and one drop counter per socket.
  ASSERT_EQ(net.buffer_return_senders.size(), 2u);
  ASSERT_EQ(net.buffer_return_receivers.size(), 2u);
  EXPECT_EQ(net.drop_counters.size(), 2u);
  EXPECT_EQ(net.drop_counters[1].load(), 0u);
  EXPECT_EQ(net.frame_flags.size(), 1u + 1u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(testing::Message() << "socket " << i);
    // Each return channel's capacity is recv_pool_size, 5 here.
    EXPECT_EQ(net.buffer_return_senders[i]->capacity(), 5u);
    // take() moves the receiving end out, so the check after it must find the place empty.
    auto receiver = net.buffer_return_receivers[i].take();
    ASSERT_TRUE(receiver.has_value());
    EXPECT_FALSE(net.buffer_return_receivers[i].take().has_value()) << "a receiving end is handed out once";
    // The sender and the receiver are the two ends of the same channel.
    ASSERT_TRUE(net.buffer_return_senders[i]->try_push(PacketBuffer(64, 1)));
    PacketBuffer returned;
    ASSERT_TRUE((*receiver)->try_pop(returned));
    EXPECT_EQ(returned.size(), 64u);
  }

  // The scheduler left no receiver core: one receiver thread still serves the sockets, unpinned.
  EXPECT_EQ(shared.config.receiver_threads, 1u);
  // A receiver_core_start at or past the number of usable cores means no core was set aside, so no
  // receiver is pinned.
  EXPECT_GE(shared.config.receiver_core_start, usable_cores().size());
  EXPECT_EQ(shared.config.pinned_receivers, 0u);
  EXPECT_TRUE(logged("receiver threads beyond the allocated cores run unpinned")) << logged();
}

}  // namespace
}  // namespace arvex
