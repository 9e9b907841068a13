// Whole frames through the receiver: error-free at high SNR, refused when their packet set is not
// complete, and the same labels whether the stages run in one loop or spread over threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "dsp/frame_bits.hpp"
#include "dsp/sequential_receiver.hpp"
#include "mimo_test_support.hpp"

namespace arvex::mimo {
namespace {

struct HighSnrCase {
  const char* name;
  MimoConfig config;
  int frames;
};

void PrintTo(const HighSnrCase& c, std::ostream* os) {
  *os << c.name;
}

// Blocks that are not a whole number of the stages' eight-subcarrier chunks.
MimoConfig blocks_of(MimoConfig config, std::uint32_t block_size) {
  config.block_size = block_size;
  return config;
}

class HighSnrTest : public ::testing::TestWithParam<HighSnrCase> {};

TEST_P(HighSnrTest, EveryFrameDecodesWithoutABitError) {
  // At 40 dB the least-squares estimates cost about 10 log10(K + 1) dB, leaving more than 30 dB
  // per stream before the fading: an error would take a fade deeper than -20 dB at diversity
  // M - K + 1 >= 5, far rarer than once in these frames.
  const MimoConfig config = test::with_snr(GetParam().config, 40.0);
  const Channel channel = Channel::random(config, 17);
  FrameGenerator generator(config, channel);
  SequentialReceiver receiver(config);
  std::vector<std::uint8_t> labels(config.labels_per_frame());
  for (int f = 0; f < GetParam().frames; ++f) {
    const std::uint64_t id = 1000 + static_cast<std::uint64_t>(f);
    const test::Frame frame = test::generate(generator, id);
    const FrameResult result = receiver.receive_frame(frame.packets, labels);
    ASSERT_EQ(result.status, Status::ok) << to_string(result.status);
    EXPECT_EQ(result.frame, id);
    EXPECT_EQ(result.regularised, 0U);
    EXPECT_EQ(count_bit_errors(config, id, labels), 0U) << "frame " << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, HighSnrTest,
                         ::testing::Values(HighSnrCase{"small", MimoConfig::small(), 24},
                                           HighSnrCase{"large", MimoConfig::large(), 2},
                                           HighSnrCase{"small_blocks_of_12",
                                                       blocks_of(MimoConfig::small(), 12), 4}),
                         [](const auto& p) { return p.param.name; });

class IncompleteFrameTest : public ::testing::Test {
 protected:
  IncompleteFrameTest()
      : channel_(Channel::random(config_, 2)),
        generator_(config_, channel_),
        receiver_(config_),
        first_(test::generate(generator_, 1)),
        second_(test::generate(generator_, 2)),
        labels_(config_.labels_per_frame()) {}

  const MimoConfig config_ = test::with_snr(MimoConfig::small(), 40.0);
  Channel channel_;
  FrameGenerator generator_;
  SequentialReceiver receiver_;
  test::Frame first_;
  test::Frame second_;
  std::vector<std::uint8_t> labels_;
};

TEST_F(IncompleteFrameTest, IsRefusedNotDecodedFromWhatWasLeftBehind) {
  // The receiver has just decoded a whole frame, so its buffers hold a complete, plausible
  // frame: a packet set short of one must still be refused, and the labels left alone.
  using Packets = std::vector<std::span<const std::uint8_t>>;
  const std::uint32_t last = config_.packets_per_frame() - 1;
  const auto without = [&](std::uint32_t index) {
    Packets packets = second_.packets;
    packets.erase(packets.begin() + index);
    return packets;
  };
  const auto with = [&](std::function<void(Packets&)> change) {
    Packets packets = second_.packets;
    change(packets);
    return packets;
  };
  const std::vector<std::uint8_t> truncated(second_.packets[7].begin(),
                                            second_.packets[7].end() - 1);
  struct Case {
    const char* name;
    Packets packets;
    Status status;
    std::uint32_t packet;
  };
  const Case cases[] = {
      {"no packets", {}, Status::incomplete_frame, 0},
      {"first pilot packet missing", without(0), Status::incomplete_frame, 0},
      {"a data packet missing", without(40), Status::incomplete_frame, 40},
      {"last packet missing", without(last), Status::incomplete_frame, last},
      {"a packet twice", with([](Packets& p) { p.push_back(p[9]); }), Status::duplicate_packet, 9},
      {"a packet twice in place of another", with([](Packets& p) { p[10] = p[9]; }),
       Status::duplicate_packet, 9},
      {"a packet of the previous frame", with([&](Packets& p) { p[12] = first_.packets[12]; }),
       Status::frame_mismatch, 12},
      {"a truncated packet", with([&](Packets& p) { p[7] = truncated; }), Status::packet_too_short,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(receiver_.receive_frame(first_.packets, labels_).status, Status::ok);
    std::fill(labels_.begin(), labels_.end(), std::uint8_t{0xEE});
    const FrameResult result = receiver_.receive_frame(c.packets, labels_);
    EXPECT_EQ(result.status, c.status) << to_string(result.status);
    EXPECT_EQ(result.packet, c.packet);
    EXPECT_TRUE(
        std::all_of(labels_.begin(), labels_.end(), [](std::uint8_t l) { return l == 0xEE; }));
  }

  // Complete again, in any order: decoded.
  test::Frame shuffled = second_;
  std::reverse(shuffled.packets.begin(), shuffled.packets.end());
  const FrameResult result = receiver_.receive_frame(shuffled.packets, labels_);
  ASSERT_EQ(result.status, Status::ok);
  EXPECT_EQ(result.frame, 2U);
  EXPECT_EQ(count_bit_errors(config_, 2, labels_), 0U);
}

TEST(StageByStageTest, TasksOnTwoThreadsGiveTheSequentialReceiversLabels) {
  // The stages as graph tasks would run them: packets demodulated on two threads, each with
  // its own workspace, then blocks and data symbols split between the threads in another
  // order. Same inputs, same arithmetic: the labels match the sequential receiver's exactly.
  const MimoConfig config = test::with_snr(MimoConfig::small(), 12.0);  // some errors to agree on
  const Channel channel = Channel::random(config, 4);
  FrameGenerator generator(config, channel);
  const test::Frame frame = test::generate(generator, 77);

  std::vector<std::uint8_t> expected(config.labels_per_frame());
  ASSERT_EQ(receive_frame_sequential(config, frame.packets, expected).status, Status::ok);

  const std::size_t s = config.data_subcarriers;
  const std::uint32_t packets = config.packets_per_frame();
  std::vector<Sample> rows(std::size_t{packets} * s);
  std::vector<Sample> columns(std::size_t{config.users} * s * config.antennas);
  std::vector<std::uint8_t> labels(config.labels_per_frame());
  std::vector<Status> statuses(2, Status::ok);
  const auto on_two_threads = [&](const std::function<Status(std::uint32_t worker)>& work) {
    std::thread other([&] { statuses[1] = work(1); });
    statuses[0] = work(0);
    other.join();
    ASSERT_EQ(statuses[0], Status::ok);
    ASSERT_EQ(statuses[1], Status::ok);
  };

  on_two_threads([&](std::uint32_t worker) {
    FftWorkspace workspace(config.fft_size);  // planned on both threads at once
    for (std::uint32_t i = worker; i < packets; i += 2) {
      const std::uint32_t p = packets - 1 - i;
      const PacketParse parse =
          demodulate_packet(workspace, config, frame.packets[p], std::span(rows).subspan(p * s, s));
      if (!parse) return parse.status;
    }
    return Status::ok;
  });
  std::vector<AntennaRow> row_views;
  for (std::uint32_t p = 0; p < packets; ++p) row_views.emplace_back(rows.data() + p * s, s);
  const auto symbol_rows = [&](std::uint32_t t) {
    return std::span<const AntennaRow>(row_views).subspan(std::size_t{t} * config.antennas,
                                                          config.antennas);
  };

  on_two_threads([&](std::uint32_t worker) {
    for (std::uint32_t k = worker; k < config.users; k += 2) {
      const std::size_t length = s * config.antennas;
      if (const Status st = estimate_channel(config, k, symbol_rows(k),
                                             std::span(columns).subspan(k * length, length));
          st != Status::ok) {
        return st;
      }
    }
    return Status::ok;
  });
  std::vector<ChannelColumn> column_views;
  for (std::uint32_t k = 0; k < config.users; ++k) {
    column_views.emplace_back(columns.data() + k * s * config.antennas, s * config.antennas);
  }

  on_two_threads([&](std::uint32_t worker) {
    std::vector<Sample> weights(weights_per_block(config));
    for (std::uint32_t b = config.blocks() - 1 - worker; b < config.blocks(); b -= 2) {
      if (const ZfResult zf = zero_forcing_weights(config, b, column_views, weights);
          zf.status != Status::ok) {
        return zf.status;
      }
      for (std::uint32_t d = config.data_symbols; d-- > 0;) {
        const auto out = std::span(labels).subspan(label_offset(config, d, b),
                                                   std::size_t{config.block_size} * config.users);
        if (const Status st =
                equalise_and_decide(config, b, weights, symbol_rows(config.users + d), out);
            st != Status::ok) {
          return st;
        }
      }
    }
    return Status::ok;
  });

  EXPECT_EQ(labels, expected);
  EXPECT_GT(count_bit_errors(config, 77, labels), 0U)
      << "the comparison covers decisions that went wrong too";
}

}  // namespace
}  // namespace arvex::mimo
