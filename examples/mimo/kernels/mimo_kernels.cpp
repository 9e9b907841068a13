// The receiver's kernels. Tasks hand each other the frame id only; the data lives in the run's
// frame ring (mimo_run.hpp), which every kernel reaches through the "$ref" of the run object.
#include <arvex/register_kernel.hpp>
#include <arvex/typed_kernel.hpp>

#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mimo_run.hpp"

template <>
struct arvex::HeldTypeName<arvex::mimo::MimoRun> {
  static constexpr const char* value = "arvex_mimo::MimoRun";
};

namespace {

using arvex::CmTag;
using arvex::CmTypes;
using arvex::mimo::MimoRun;

std::uint32_t narrow(std::uint64_t value, const char* what) {
  if (value > UINT32_MAX) throw std::invalid_argument(std::string(what) + " out of range");
  return static_cast<std::uint32_t>(value);
}

// The run object, the last argument of every untyped kernel here.
const MimoRun& run_of(std::string_view kernel, const CmTypes* args, std::size_t count) {
  if (count == 0) throw std::invalid_argument(std::string(kernel) + ": no arguments");
  const auto guard = args[count - 1].read_cell<MimoRun>();
  if (!guard) throw std::invalid_argument(std::string(kernel) + ": last argument is not the run object");
  // The cell outlives the call (the graph holds it); its object never moves.
  return *guard;
}

// The frame id every one of `count` gathered results names; they must agree.
std::uint64_t common_frame(std::string_view kernel, const CmTypes* args, std::size_t count) {
  std::uint64_t frame = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!args[i].is(CmTag::U64)) {
      throw std::invalid_argument(std::string(kernel) + ": argument " + std::to_string(i + 1) + " is " +
                                  std::string(arvex::tag_name(args[i].tag())) + ", expected a frame id");
    }
    const std::uint64_t id = args[i].get_u64();
    if (i == 0) frame = id;
    if (id != frame) {
      throw std::runtime_error(std::string(kernel) + ": results of frames " + std::to_string(frame) + " and " +
                               std::to_string(id) + " gathered together");
    }
  }
  return frame;
}

void expect_count(std::string_view kernel, std::size_t count, std::size_t expected) {
  if (count != expected) {
    throw std::invalid_argument(std::string(kernel) + ": " + std::to_string(count) + " arguments, expected " +
                                std::to_string(expected));
  }
}

// Init function: preset ("small"/"large"), SNR in dB, seed, ring entries (0: the preset's
// default), frame set size (as given to the sender).
ARVEX_KERNEL("mimo_run", [](std::string_view preset, double snr_db, std::uint64_t seed, std::uint64_t ring_frames,
                            std::uint64_t frame_set) {
  arvex::mimo::RunOptions options;
  options.preset = std::string(preset);
  options.snr_db = snr_db;
  options.seed = seed;
  options.ring_frames = narrow(ring_frames, "ring size");
  options.frame_set = narrow(frame_set, "frame set");
  return CmTypes::make_custom<MimoRun>(options);
});

// Extract function: the whole datagram, header included, since the stages check it.
void mimo_packet(const CmTypes* args, std::size_t count, CmTypes* result) {
  if (count == 0 || !args[0].is(CmTag::Bytes)) throw std::invalid_argument("mimo_packet: expected the packet's bytes");
  *result = args[0];
}
ARVEX_REGISTER_KERNEL("mimo_packet", mimo_packet);

ARVEX_KERNEL("mimo_fft", [](std::span<const std::uint8_t> packet, const MimoRun& run) {
  return run.demodulate(packet);
});

// Instance k estimates user k's channel from pilot symbol k. The barrier's place holds no data.
ARVEX_KERNEL("mimo_chanest", [](std::uint64_t frame, const CmTypes&, std::uint64_t instance, const MimoRun& run) {
  run.estimate(frame, narrow(instance, "pilot"));
  return frame;
});

// The K channel estimates' frame ids, the instance index (the block), the run.
void mimo_zf(const CmTypes* args, std::size_t count, CmTypes* result) {
  const MimoRun& run = run_of("mimo_zf", args, count);
  expect_count("mimo_zf", count, run.config().users + 2);
  const std::uint64_t frame = common_frame("mimo_zf", args, run.config().users);
  const CmTypes& block = args[run.config().users];
  if (!block.is(CmTag::Usize)) throw std::invalid_argument("mimo_zf: expected the instance index");
  run.weights(frame, narrow(block.get_usize(), "block"));
  *result = CmTypes::make_u64(frame);
}
ARVEX_REGISTER_KERNEL("mimo_zf", mimo_zf);

// The B blocks' frame ids, the packets' (order-only) dependency, the run.
void mimo_ready(const CmTypes* args, std::size_t count, CmTypes* result) {
  const MimoRun& run = run_of("mimo_ready", args, count);
  const std::size_t blocks = run.config().blocks();
  expect_count("mimo_ready", count, blocks + 2);
  *result = CmTypes::make_u64(common_frame("mimo_ready", args, blocks));
}
ARVEX_REGISTER_KERNEL("mimo_ready", mimo_ready);

ARVEX_KERNEL("mimo_equalise", [](std::uint64_t frame, std::uint64_t instance, const MimoRun& run) {
  run.equalise(frame, narrow(instance, "equaliser task"));
  return frame;
});

// The D x B equaliser tasks' frame ids, the run; returns the frame's bit errors.
void mimo_check(const CmTypes* args, std::size_t count, CmTypes* result) {
  const MimoRun& run = run_of("mimo_check", args, count);
  const std::size_t tasks = std::size_t{run.config().data_symbols} * run.config().blocks();
  expect_count("mimo_check", count, tasks + 1);
  *result = CmTypes::make_u64(run.check(common_frame("mimo_check", args, tasks)));
}
ARVEX_REGISTER_KERNEL("mimo_check", mimo_check);

ARVEX_KERNEL("mimo_report", [](const MimoRun& run) {
  const MimoRun::Totals t = run.totals();
  const double ber = t.bits == 0 ? 0.0 : static_cast<double>(t.errors) / static_cast<double>(t.bits);
  std::printf("mimo: frames %llu, bits %llu, bit errors %llu, BER %g\n", static_cast<unsigned long long>(t.frames),
              static_cast<unsigned long long>(t.bits), static_cast<unsigned long long>(t.errors), ber);
  std::fflush(stdout);
});

}  // namespace
