// Zero-forcing weights, several subcarriers at a time.
//
// Each subcarrier needs W = (H^H H)^-1 H^H for an M x K matrix with K <= 16. At that size
// Eigen's decompositions of one matrix spend more in dispatch, blocking and complex division
// than in arithmetic (Eigen::LLT took about 2 us per 8 x 4 subcarrier, this 0.3 us), so the
// block is factorised kLanes subcarriers at once: every scalar of the algorithm becomes an Eigen
// array holding that scalar for kLanes subcarriers, and each step is one SIMD operation across
// them. The algorithm is the textbook one: Gram matrix, Cholesky G = L L^H, then
// W = L^-H L^-1 H^H by a forward and a backward substitution on H^H.

#include <Eigen/Core>
#include <algorithm>
#include <cstddef>
#include <limits>

#include "dsp/receiver_stages.hpp"

namespace arvex::mimo {

namespace {

constexpr int kLanes = 8;
constexpr float kPivotFloor = 1e-5f;
constexpr float kRidge = 1e-3f;

using Lane = Eigen::Array<float, kLanes, 1>;
using LaneMask = Eigen::Array<bool, kLanes, 1>;

// One complex scalar per subcarrier of the chunk.
struct ComplexLane {
  Lane re;
  Lane im;
};

// Everything one chunk needs, on the stack and left uninitialised (Eigen's fixed-size float
// arrays are): 81 KiB, sized for the largest shape.
struct ChunkWork {
  ComplexLane w[kMaxUsers][kMaxAntennas];  // H^H, turned into W in place
  // Below the diagonal the Cholesky factor L; above it the Gram matrix, G(i, j) for i > j at
  // [j][i], kept for a second factorisation.
  ComplexLane l[kMaxUsers][kMaxUsers];
  Lane gram_diagonal[kMaxUsers];
  Lane inverse_pivot[kMaxUsers];  // 1 / L(j, j)
};
static_assert(sizeof(ChunkWork) <= 82 * 1024,
              "the zero-forcing stage's stack frame grew past what its callers are told");

// row -= l * other, over the first `antennas` entries: one step of a triangular solve.
inline void subtract_scaled_row(ComplexLane* row, const ComplexLane& l, const ComplexLane* other, int antennas) {
  for (int m = 0; m < antennas; ++m) {
    row[m].re -= l.re * other[m].re - l.im * other[m].im;
    row[m].im -= l.re * other[m].im + l.im * other[m].re;
  }
}

inline void scale_row(ComplexLane* row, const Lane& factor, int antennas) {
  for (int m = 0; m < antennas; ++m) {
    row[m].re *= factor;
    row[m].im *= factor;
  }
}

// Factorises the Gram matrix plus `ridge` on its diagonal into L, and returns the lanes whose
// pivots fell under kPivotFloor of the largest diagonal entry: the subcarriers where H is too
// close to rank-deficient for float arithmetic.
LaneMask factorise(ChunkWork& work, int users, const Lane& ridge) {
  Lane largest = Lane::Zero();
  for (int j = 0; j < users; ++j) largest = largest.max(work.gram_diagonal[j]);
  LaneMask weak = LaneMask::Constant(false);
  for (int j = 0; j < users; ++j) {
    Lane d = work.gram_diagonal[j] + ridge;
    for (int p = 0; p < j; ++p) d -= work.l[j][p].re.square() + work.l[j][p].im.square();
    weak = weak || !(d >= kPivotFloor * largest);  // a NaN pivot is weak too
    // A weak lane gets the smallest normal pivot rather than a NaN; its W is recomputed or zeroed.
    const Lane pivot = d.max(std::numeric_limits<float>::min()).sqrt();
    work.inverse_pivot[j] = pivot.inverse();
    work.l[j][j] = {pivot, Lane::Zero()};
    for (int i = j + 1; i < users; ++i) {
      Lane re = work.l[j][i].re;
      Lane im = work.l[j][i].im;
      for (int p = 0; p < j; ++p) {  // L(i, p) conj(L(j, p))
        const ComplexLane& a = work.l[i][p];
        const ComplexLane& b = work.l[j][p];
        re -= a.re * b.re + a.im * b.im;
        im -= a.im * b.re - a.re * b.im;
      }
      work.l[i][j] = {re * work.inverse_pivot[j], im * work.inverse_pivot[j]};
    }
  }
  return weak;
}

// W of subcarriers first .. first + count - 1 (count <= kLanes) into out, in the block's layout
// (entry (k, m) of the chunk's subcarrier j at (k * M + m) * block_size + j). Returns how many of
// them needed the fallback.
std::uint32_t chunk_weights(const MimoConfig& config, std::span<const ChannelColumn> columns,
                            std::size_t first, int count, Sample* out, ChunkWork& work) {
  const int antennas = static_cast<int>(config.antennas);
  const int users = static_cast<int>(config.users);
  // Lanes past `count` repeat the last subcarrier, so that they hold a matrix like the others.
  for (int k = 0; k < users; ++k) {
    for (int lane = 0; lane < kLanes; ++lane) {
      const Sample* h =
          columns[static_cast<std::size_t>(k)].data() +
          (first + static_cast<std::size_t>(std::min(lane, count - 1))) * config.antennas;
      for (int m = 0; m < antennas; ++m) {
        work.w[k][m].re[lane] = h[m].real();
        work.w[k][m].im[lane] = -h[m].imag();
      }
    }
  }

  // G(i, j) = sum_m conj(H(m, i)) H(m, j) = sum_m W(i, m) conj(W(j, m)), for i >= j.
  Lane trace = Lane::Zero();
  for (int i = 0; i < users; ++i) {
    for (int j = 0; j <= i; ++j) {
      Lane re = Lane::Zero();
      Lane im = Lane::Zero();
      for (int m = 0; m < antennas; ++m) {
        const ComplexLane& a = work.w[i][m];
        const ComplexLane& b = work.w[j][m];
        re += a.re * b.re + a.im * b.im;
        im += a.im * b.re - a.re * b.im;
      }
      if (i == j) {
        work.gram_diagonal[i] = re;
      } else {
        work.l[j][i] = {re, im};
      }
    }
    trace += work.gram_diagonal[i];
  }

  // Regularise where the plain factorisation is weak; give up (W = 0) where there is no signal.
  const LaneMask silent = !(trace > 0.0f && trace.isFinite());
  const LaneMask weak = factorise(work, users, Lane::Zero());
  if ((weak && !silent).any()) {
    factorise(work, users,
              weak.select(Lane(trace * (kRidge / static_cast<float>(users))), Lane::Zero()));
  }

  // Forward substitution, L Z = H^H, then backward, L^H W = Z, all antennas at once.
  for (int k = 0; k < users; ++k) {
    for (int p = 0; p < k; ++p) subtract_scaled_row(work.w[k], work.l[k][p], work.w[p], antennas);
    scale_row(work.w[k], work.inverse_pivot[k], antennas);
  }
  for (int k = users - 1; k >= 0; --k) {
    for (int p = k + 1; p < users; ++p) {
      const ComplexLane l = {work.l[p][k].re, -work.l[p][k].im};  // L^H(k, p)
      subtract_scaled_row(work.w[k], l, work.w[p], antennas);
    }
    scale_row(work.w[k], work.inverse_pivot[k], antennas);
  }

  // Whatever is not finite after all that (a non-finite H) becomes W = 0 too.
  LaneMask zero = silent;
  for (int k = 0; k < users; ++k) {
    for (int m = 0; m < antennas; ++m)
      zero = zero || !(work.w[k][m].re.isFinite() && work.w[k][m].im.isFinite());
  }
  std::uint32_t regularised = 0;
  for (int lane = 0; lane < count; ++lane) {
    regularised += (weak[lane] || zero[lane]) ? 1 : 0;
  }
  for (int k = 0; k < users; ++k) {
    for (int m = 0; m < antennas; ++m) {
      Sample* o =
          out + (static_cast<std::size_t>(k) * config.antennas + static_cast<std::size_t>(m)) *
                    config.block_size;
      for (int lane = 0; lane < count; ++lane) {
        o[lane] = zero[lane] ? Sample{} : Sample{work.w[k][m].re[lane], work.w[k][m].im[lane]};
      }
    }
  }
  return regularised;
}

}  // namespace

ZfResult zero_forcing_weights(const MimoConfig& config, std::uint32_t block,
                              std::span<const ChannelColumn> columns,
                              std::span<Sample> weights) noexcept {
  ZfResult result;
  if (block >= config.blocks() || weights.size() != weights_per_block(config) ||
      config.antennas > kMaxAntennas || config.users > kMaxUsers) {
    result.status = Status::wrong_shape;
    return result;
  }
  result.status = detail::check_spans(columns, config.users,
                                      std::size_t{config.data_subcarriers} * config.antennas);
  if (result.status != Status::ok) return result;

  ChunkWork work;
  for (std::uint32_t j = 0; j < config.block_size; j += kLanes) {
    const int count = static_cast<int>(std::min<std::uint32_t>(kLanes, config.block_size - j));
    result.regularised += chunk_weights(config, columns, std::size_t{block} * config.block_size + j,
                                        count, weights.data() + j, work);
  }
  return result;
}

}  // namespace arvex::mimo
