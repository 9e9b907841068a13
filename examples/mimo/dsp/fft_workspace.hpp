#pragma once
// One thread's FFTs of one size: an aligned buffer and the forward and backward FFTW plans made
// on it once.
//
// FFTW's planner is not thread-safe, so creating and destroying plans goes through one
// process-wide mutex; executing a plan on its own buffer is, so workspaces on different threads
// transform at the same time without locking. A workspace itself is used by one thread at a
// time: each worker (or each task, if it keeps one) owns its own.

#include <cstdint>
#include <memory>
#include <span>

#include "dsp/qam16.hpp"

struct fftwf_plan_s;

namespace arvex::mimo {

enum class FftPlanning : std::uint8_t {
  estimate,  // plans at once and always picks the same algorithm: bit-identical results
  measure,   // times candidate algorithms while planning (tens of milliseconds): faster plans
};

class FftWorkspace {
 public:
  // Throws std::invalid_argument for n outside 1..2^24, std::runtime_error when FFTW cannot
  // plan it.
  explicit FftWorkspace(std::uint32_t n, FftPlanning planning = FftPlanning::estimate);
  ~FftWorkspace();
  FftWorkspace(FftWorkspace&&) noexcept;
  FftWorkspace& operator=(FftWorkspace&&) noexcept;

  std::uint32_t size() const noexcept { return n_; }
  std::span<Sample> buffer() noexcept { return {data_, n_}; }

  // In place on buffer(), unnormalised: X[f] = sum_t x[t] e^{-j 2 pi f t / N}.
  void forward() noexcept;
  // In place on buffer(), unnormalised: x[t] = sum_f X[f] e^{+j 2 pi f t / N}.
  void backward() noexcept;

 private:
  struct PlanDeleter {
    void operator()(fftwf_plan_s* plan) const noexcept;
  };
  struct BufferDeleter {
    void operator()(Sample* data) const noexcept;
  };

  std::uint32_t n_ = 0;
  std::unique_ptr<Sample, BufferDeleter> buffer_;
  Sample* data_ = nullptr;  // buffer_.get(), kept beside it for buffer()
  std::unique_ptr<fftwf_plan_s, PlanDeleter> forward_;
  std::unique_ptr<fftwf_plan_s, PlanDeleter> backward_;
};

}  // namespace arvex::mimo
