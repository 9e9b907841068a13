#include "dsp/fft_workspace.hpp"

#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace arvex::mimo {

namespace {

// Every FFTW planner call in the process should take this one; another library planning with
// FFTW in the same process without it would race with us.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

fftwf_complex* as_fftw(Sample* data) noexcept {
  return reinterpret_cast<fftwf_complex*>(data);
}

}  // namespace

void FftWorkspace::PlanDeleter::operator()(fftwf_plan_s* plan) const noexcept {
  const std::lock_guard lock(planner_mutex());
  fftwf_destroy_plan(plan);
}

void FftWorkspace::BufferDeleter::operator()(Sample* data) const noexcept {
  fftwf_free(data);
}

FftWorkspace::FftWorkspace(std::uint32_t n, FftPlanning planning) : n_(n) {
  if (n < 1 || n > (1U << 24))
    throw std::invalid_argument("FftWorkspace: size " + std::to_string(n) + " outside 1..2^24");
  // fftwf_alloc_complex aligns for FFTW's SIMD code; std::complex<float> is laid out as
  // fftwf_complex.
  buffer_.reset(reinterpret_cast<Sample*>(fftwf_alloc_complex(n)));
  if (!buffer_) throw std::bad_alloc();
  data_ = buffer_.get();
  const unsigned flags = planning == FftPlanning::measure ? FFTW_MEASURE : FFTW_ESTIMATE;
  const int length = static_cast<int>(n);
  {
    const std::lock_guard lock(planner_mutex());
    forward_.reset(fftwf_plan_dft_1d(length, as_fftw(data_), as_fftw(data_), FFTW_FORWARD, flags));
    backward_.reset(
        fftwf_plan_dft_1d(length, as_fftw(data_), as_fftw(data_), FFTW_BACKWARD, flags));
  }
  if (!forward_ || !backward_)
    throw std::runtime_error("FftWorkspace: FFTW cannot plan size " + std::to_string(n));
  std::fill(data_, data_ + n_, Sample{});  // FFTW_MEASURE leaves junk behind
}

FftWorkspace::~FftWorkspace() = default;
FftWorkspace::FftWorkspace(FftWorkspace&&) noexcept = default;
FftWorkspace& FftWorkspace::operator=(FftWorkspace&&) noexcept = default;

void FftWorkspace::forward() noexcept {
  fftwf_execute(forward_.get());
}
void FftWorkspace::backward() noexcept {
  fftwf_execute(backward_.get());
}

}  // namespace arvex::mimo
