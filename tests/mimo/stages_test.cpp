// The receiver stages one at a time: channel estimation against the true channel, zero forcing
// on good and degenerate channels, and the faults each stage refuses.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <vector>

#include "dsp/random.hpp"
#include "dsp/receiver_stages.hpp"
#include "mimo_test_support.hpp"

namespace arvex::mimo {
namespace {

class ChannelEstimateTest : public ::testing::TestWithParam<MimoConfig> {};

TEST_P(ChannelEstimateTest, ErrorIsThePilotSymbolsNoise) {
  // Least squares against a unit-modulus pilot leaves exactly the noise of that pilot symbol:
  // mean |H_est - H|^2 = noise variance. Over S * M * K estimates (6144 for the small preset)
  // the sample mean is within 1.3 % of it (one standard deviation); a wrong pilot, scale or
  // subcarrier order misses by orders of magnitude.
  const MimoConfig config = test::with_snr(GetParam(), 20.0);
  const Channel channel = Channel::random(config, 3);
  FrameGenerator generator(config, channel);
  const test::Rows rows = test::demodulate_all(config, test::generate(generator, 0));
  const test::TrueColumns truth(channel);

  std::vector<Sample> column(std::size_t{config.data_subcarriers} * config.antennas);
  double error = 0;
  for (std::uint32_t k = 0; k < config.users; ++k) {
    ASSERT_EQ(estimate_channel(config, k, rows.symbol(config, k), column), Status::ok);
    for (std::size_t i = 0; i < column.size(); ++i)
      error += std::norm(column[i] - truth.data[k][i]);
  }
  const double estimates = static_cast<double>(column.size()) * config.users;
  EXPECT_NEAR(error / estimates / config.noise_variance(), 1.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Presets, ChannelEstimateTest,
                         ::testing::Values(MimoConfig::small(), MimoConfig::large()),
                         [](const auto& p) { return p.param.antennas > 8 ? "large" : "small"; });

// A small grid whose every subcarrier sees the same H, given as a function of (m, k).
class ZeroForcingTest : public ::testing::Test {
 protected:
  static MimoConfig grid(std::uint32_t antennas, std::uint32_t users) {
    MimoConfig config;
    config.antennas = antennas;
    config.users = users;
    config.fft_size = 64;
    config.data_subcarriers = 24;
    config.block_size = 12;  // a full chunk of eight subcarriers and a partial one
    return config;
  }

  // W of block 1 on a channel that is h(m, k) on every subcarrier.
  static std::vector<Sample> weights(const MimoConfig& config,
                                     const std::function<Sample(std::uint32_t, std::uint32_t)>& h,
                                     ZfResult& result) {
    std::vector<std::vector<Sample>> data(config.users);
    std::vector<ChannelColumn> columns;
    for (std::uint32_t k = 0; k < config.users; ++k) {
      for (std::uint32_t s = 0; s < config.data_subcarriers; ++s) {
        for (std::uint32_t m = 0; m < config.antennas; ++m) data[k].push_back(h(m, k));
      }
      columns.emplace_back(data[k]);
    }
    std::vector<Sample> w(weights_per_block(config));
    result = zero_forcing_weights(config, 1, columns, w);
    return w;
  }

  // W H on subcarrier j of the block.
  static std::vector<Sample> product(const MimoConfig& config, const std::vector<Sample>& w,
                                     std::uint32_t j,
                                     const std::function<Sample(std::uint32_t, std::uint32_t)>& h) {
    const std::uint32_t users = config.users;
    std::vector<Sample> wh(std::size_t{users} * users);
    for (std::uint32_t k = 0; k < users; ++k) {
      for (std::uint32_t l = 0; l < users; ++l) {
        for (std::uint32_t m = 0; m < config.antennas; ++m) {
          wh[k * users + l] +=
              w[(std::size_t{k} * config.antennas + m) * config.block_size + j] * h(m, l);
        }
      }
    }
    return wh;
  }
};

TEST_F(ZeroForcingTest, IsThePseudoInverseOfAWellConditionedChannel) {
  // Any left inverse gives W H = I; zero forcing is the one of least noise gain, H's
  // Moore-Penrose pseudo-inverse, which Eigen's complete orthogonal decomposition computes.
  struct Case {
    const char* name;
    MimoConfig config;
    std::function<Sample(std::uint32_t, std::uint32_t)> h;
  };
  std::vector<Sample> gaussian(32 * 8);
  Xoshiro256ss rng(9);
  for (Sample& x : gaussian) x = Sample(rng.complex_gaussian());
  const Case cases[] = {
      {"8 x 4 Rayleigh", grid(8, 4),
       [&](std::uint32_t m, std::uint32_t k) { return gaussian[m * 4 + k]; }},
      {"32 x 8 Rayleigh", grid(32, 8),
       [&](std::uint32_t m, std::uint32_t k) { return gaussian[m * 8 + k]; }},
      {"square DFT", grid(4, 4),
       [](std::uint32_t m, std::uint32_t k) {
         return std::polar(1.0f,
                           -2.0f * std::numbers::pi_v<float> * static_cast<float>(m * k) / 4.0f);
       }},
      {"single user", grid(3, 1), [&](std::uint32_t m, std::uint32_t) { return gaussian[m]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZfResult result;
    const std::vector<Sample> w = weights(c.config, c.h, result);
    ASSERT_EQ(result.status, Status::ok);
    EXPECT_EQ(result.regularised, 0U);
    // In double: a reference well beyond float, and Eigen's SSE code for complex float loads
    // scalars misaligned, which UBSan refuses.
    Eigen::MatrixXcd h(c.config.antennas, c.config.users);
    for (std::uint32_t m = 0; m < c.config.antennas; ++m) {
      for (std::uint32_t k = 0; k < c.config.users; ++k) h(m, k) = std::complex<double>(c.h(m, k));
    }
    const Eigen::MatrixXcd pinv = h.completeOrthogonalDecomposition().pseudoInverse();
    for (std::uint32_t j = 0; j < c.config.block_size; ++j) {
      for (std::uint32_t k = 0; k < c.config.users; ++k) {
        for (std::uint32_t m = 0; m < c.config.antennas; ++m) {
          const Sample expected(pinv(k, m));
          ASSERT_LT(std::abs(w[(std::size_t{k} * c.config.antennas + m) * c.config.block_size + j] -
                             expected),
                    1e-4f)
              << "subcarrier " << j << ", W(" << k << ", " << m << ")";
        }
      }
    }
  }
}

TEST_F(ZeroForcingTest, BoundsTheWeightsOfADegenerateChannel) {
  // With a ridge d = 1e-3 of the Gram matrix's mean diagonal, |W| <= 1 / (2 sqrt(d)); a user
  // whose column stays independent of the others still comes out with gain close to one.
  struct Case {
    const char* name;
    std::function<Sample(std::uint32_t, std::uint32_t)> h;
    std::uint32_t clean_user;  // a user unaffected by the degeneracy, or `users` for none
  };
  const auto base = [](std::uint32_t m, std::uint32_t k) {  // orthogonal columns
    return std::polar(1.0f, 2.0f * std::numbers::pi_v<float> * static_cast<float>(m * k) / 8.0f);
  };
  const Case cases[] = {
      {"users 1 and 2 alike",
       [&](std::uint32_t m, std::uint32_t k) { return base(m, k == 2 ? 1 : k); }, 3},
      {"user 2 silent",
       [&](std::uint32_t m, std::uint32_t k) { return k == 2 ? Sample{} : base(m, k); }, 0},
      {"no signal at all", [](std::uint32_t, std::uint32_t) { return Sample{}; }, 4},
  };
  const MimoConfig config = grid(8, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZfResult result;
    const std::vector<Sample> w = weights(config, c.h, result);
    ASSERT_EQ(result.status, Status::ok);
    EXPECT_EQ(result.regularised, config.block_size);
    float trace = 0;
    for (std::uint32_t m = 0; m < config.antennas; ++m) {
      for (std::uint32_t k = 0; k < config.users; ++k) trace += std::norm(c.h(m, k));
    }
    const float ridge = 1e-3f * trace / static_cast<float>(config.users);
    const float bound =
        ridge > 0 ? 1.0f / (2.0f * std::sqrt(ridge)) : 0.0f;  // W = 0 without signal
    for (const Sample x : w)
      ASSERT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag()) &&
                  std::abs(x) <= bound * 1.01f);
    if (c.clean_user < config.users) {
      const std::vector<Sample> wh = product(config, w, 0, c.h);
      EXPECT_NEAR(std::abs(wh[c.clean_user * config.users + c.clean_user]), 1.0f, 1e-2f);
    }
  }
}

// Stage inputs a kernel could be handed by mistake, or with a packet missing.
class StageFaultTest : public ::testing::Test {
 protected:
  StageFaultTest()
      : channel_(Channel::random(config_, 1)),
        generator_(config_, channel_),
        frame_(test::generate(generator_, 0)),
        rows_(test::demodulate_all(config_, frame_)),
        truth_(channel_) {}

  std::vector<AntennaRow> rows_with(std::uint32_t symbol, std::uint32_t antenna,
                                    AntennaRow replacement) const {
    const auto symbol_rows = rows_.symbol(config_, symbol);
    std::vector<AntennaRow> rows(symbol_rows.begin(), symbol_rows.end());
    rows[antenna] = replacement;
    return rows;
  }

  const MimoConfig config_ = MimoConfig::small();
  Channel channel_;
  FrameGenerator generator_;
  test::Frame frame_;
  test::Rows rows_;
  test::TrueColumns truth_;
};

TEST_F(StageFaultTest, EachStageRefusesInputsThatDoNotFit) {
  const MimoConfig& c = config_;
  FftWorkspace workspace(c.fft_size);
  FftWorkspace other_size(c.fft_size * 2);
  std::vector<Sample> row(c.data_subcarriers);
  std::vector<Sample> column(std::size_t{c.data_subcarriers} * c.antennas);
  std::vector<Sample> weights(weights_per_block(c));
  std::vector<std::uint8_t> labels(std::size_t{c.block_size} * c.users);
  const std::span<const std::uint8_t> packet = frame_.packets[3];
  const std::uint32_t data = c.users;  // first data symbol
  const std::vector<ChannelColumn> columns = truth_.views;
  std::vector<ChannelColumn> missing_column = columns;
  missing_column[1] = {};

  struct Case {
    const char* name;
    std::function<Status()> call;
    Status status;
  };
  const Case cases[] = {
      {"demodulate: truncated packet",
       [&] { return demodulate_packet(workspace, c, packet.first(packet.size() - 4), row).status; },
       Status::packet_too_short},
      {"demodulate: workspace of another size",
       [&] { return demodulate_packet(other_size, c, packet, row).status; }, Status::wrong_shape},
      {"demodulate: short output",
       [&] { return demodulate_packet(workspace, c, packet, std::span(row).first(10)).status; },
       Status::wrong_shape},
      {"estimate: pilot of no user",
       [&] { return estimate_channel(c, c.users, rows_.symbol(c, 0), column); },
       Status::symbol_out_of_range},
      {"estimate: an antenna short",
       [&] { return estimate_channel(c, 0, rows_.symbol(c, 0).first(c.antennas - 1), column); },
       Status::wrong_shape},
      {"estimate: a packet missing",
       [&] { return estimate_channel(c, 0, rows_with(0, 5, {}), column); }, Status::missing_input},
      {"estimate: a short row",
       [&] { return estimate_channel(c, 0, rows_with(0, 5, std::span(row).first(1)), column); },
       Status::wrong_shape},
      {"zero forcing: block past the band",
       [&] { return zero_forcing_weights(c, c.blocks(), columns, weights).status; },
       Status::wrong_shape},
      {"zero forcing: a user short",
       [&] {
         return zero_forcing_weights(c, 0, std::span(columns).first(c.users - 1), weights).status;
       },
       Status::wrong_shape},
      {"zero forcing: a column missing",
       [&] { return zero_forcing_weights(c, 0, missing_column, weights).status; },
       Status::missing_input},
      {"zero forcing: short output",
       [&] {
         return zero_forcing_weights(c, 0, columns, std::span(weights).first(weights.size() - 1))
             .status;
       },
       Status::wrong_shape},
      {"equalise: block past the band",
       [&] { return equalise_and_decide(c, c.blocks(), weights, rows_.symbol(c, data), labels); },
       Status::wrong_shape},
      {"equalise: a packet missing",
       [&] { return equalise_and_decide(c, 0, weights, rows_with(data, 0, {}), labels); },
       Status::missing_input},
      {"equalise: weights of another block size",
       [&] {
         return equalise_and_decide(c, 0, std::span(weights).first(10), rows_.symbol(c, data),
                                    labels);
       },
       Status::wrong_shape},
      {"equalise: short output",
       [&] {
         return equalise_and_decide(c, 0, weights, rows_.symbol(c, data),
                                    std::span(labels).first(1));
       },
       Status::wrong_shape},
  };
  for (const Case& fault : cases) {
    SCOPED_TRACE(fault.name);
    EXPECT_EQ(fault.call(), fault.status);
  }
}

}  // namespace
}  // namespace arvex::mimo
