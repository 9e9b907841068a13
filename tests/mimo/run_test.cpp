// The example's kernels' work (examples/mimo/kernels/mimo_run.hpp) without the runtime: frames
// through the ring decode bit-exact, and a stage that finds another frame's data, or none,
// throws instead of deciding bits from it.
#include "mimo_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mimo/mimo_test_support.hpp"

namespace arvex::mimo::test {
namespace {

// Tests MimoRun, which runs the receiver's stages as separate calls on a ring of frame entries:
// demodulate per packet, estimate per user, weights per block, equalise per task, then check
// against the sender's bits. A frame id shares a ring entry with ids equal modulo ring_frames, and
// repeats the bits of the id modulo frame_set. Each stage must find the data it reads tagged with
// its own frame id, and throws runtime_error otherwise. totals sum only over frames passed through
// check. small_ring builds otherwise default options with the given ring and frame-set sizes.
RunOptions small_ring(std::uint32_t ring_frames, std::uint32_t frame_set) {
  RunOptions options;
  options.ring_frames = ring_frames;
  options.frame_set = frame_set;
  return options;
}

// The packets of generated frame `source`, relabelled as frame `id` (what the sender does).
Frame relabelled(FrameGenerator& generator, std::uint64_t source, std::uint64_t id) {
  // The generated frame's packets are views into frame.bytes, so rewriting those bytes relabels
  // the packets too.
  Frame frame = generate(generator, source);
  const std::size_t bytes = generator.config().packet_bytes();
  for (std::size_t p = 0; p < generator.config().packets_per_frame(); ++p) {
    // Packets lie back to back, each packet_bytes long. Its first eight bytes get the id
    // little-endian; for example, id 3 becomes 03 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) frame.bytes[p * bytes + i] = static_cast<std::uint8_t>(id >> (8 * i));
  }
  frame.id = id;
  return frame;
}

void demodulate_all(const MimoRun& run, const Frame& frame) {
  // Last packet first: the rows go by the header's index, not by arrival.
  for (auto p = frame.packets.rbegin(); p != frame.packets.rend(); ++p) EXPECT_EQ(run.demodulate(*p), frame.id);
}

void decode_after_demodulation(const MimoRun& run, std::uint64_t id) {
  const MimoConfig& c = run.config();
  // The order matters: every user's column must exist before any block's weights, and every
  // block's weights before equalisation. j runs over all data_symbols * blocks tasks.
  for (std::uint32_t k = 0; k < c.users; ++k) run.estimate(id, k);
  for (std::uint32_t b = 0; b < c.blocks(); ++b) run.weights(id, b);
  for (std::uint32_t j = 0; j < c.data_symbols * c.blocks(); ++j) run.equalise(id, j);
}

TEST(MimoRun, FramesThroughTheRingDecodeAgainstTheSendersFrameSet) {
  // Ring of 2, set of 3: frames 3 and 5 reuse entries and repeat the bits of frames 0 and 2.
  const MimoRun run(small_ring(2, 3));
  const Channel channel = Channel::random(run.config(), run.config().seed);
  FrameGenerator generator(run.config(), channel);
  const std::vector<std::uint64_t> ids = {0, 1, 2, 3, 5};
  for (const std::uint64_t id : ids) {
    SCOPED_TRACE(id);
    // Frame id is built from source id % 3 to match the frame set of 3. Frames 3 and 5 also land
    // on the entries of frames 1 and 0 with a ring of 2.
    demodulate_all(run, relabelled(generator, id % 3, id));
    decode_after_demodulation(run, id);
    EXPECT_EQ(run.check(id), 0u);
  }
  // Frame 4 sent as itself where the receiver expects frame 1's bits: the check is not vacuous.
  demodulate_all(run, relabelled(generator, 4, 4));
  decode_after_demodulation(run, 4);
  // Frame 4 is compared with frame 1's bits, which are unrelated, so about half its bits differ,
  // well above the quarter required.
  const std::uint64_t errors = run.check(4);
  EXPECT_GT(errors, run.config().bits_per_frame() / 4);

  const MimoRun::Totals totals = run.totals();
  // Six frames were checked: the five listed and frame 4.
  EXPECT_EQ(totals.frames, ids.size() + 1);
  EXPECT_EQ(totals.bits, (ids.size() + 1) * run.config().bits_per_frame());
  // The five matching frames contributed no errors, so frame 4 accounts for all of them.
  EXPECT_EQ(totals.errors, errors);
}

struct StaleCase {
  const char* name;
  std::function<void(const MimoRun&, FrameGenerator&)> steps;  // the last one must throw
  const char* message;
};

TEST(MimoRun, RefusesPiecesOfAnotherFrameOrNone) {
  const std::vector<StaleCase> cases = {
      {"pilot packet never demodulated", [](const MimoRun& run, FrameGenerator&) { run.estimate(0, 0); },
       "frame 0: packet 0 was never written"},
      {"row overwritten by a frame sharing the entry",
       [](const MimoRun& run, FrameGenerator& generator) {
         demodulate_all(run, generate(generator, 0));
         // Frame 2 shares frame 0's entry, so its packet 9 replaces the row that frame 0's
         // estimates later read.
         run.demodulate(generate(generator, 2).packets[9]);  // ring of 2: same entry
         run.estimate(0, 0);
         run.estimate(0, 1);
       },
       "frame 0: packet 9 holds frame 2"},
      {"one user's channel missing",
       [](const MimoRun& run, FrameGenerator& generator) {
         demodulate_all(run, generate(generator, 0));
         run.estimate(0, 0);
         // Weights need every user's column, but only user 0 was estimated.
         run.weights(0, 0);
       },
       "frame 0: channel column 1 was never written"},
      {"weights of a later frame",
       [](const MimoRun& run, FrameGenerator& generator) {
         demodulate_all(run, generate(generator, 0));
         decode_after_demodulation(run, 0);
         demodulate_all(run, generate(generator, 2));
         for (std::uint32_t k = 0; k < run.config().users; ++k) run.estimate(2, k);
         // Block 3's weights are rewritten for frame 2 in the shared entry, so frame 0's equalise
         // task 3 finds them.
         run.weights(2, 3);
         run.equalise(0, 3);
       },
       "frame 0: weights of block 3 holds frame 2"},
      {"labels not all decided",
       [](const MimoRun& run, FrameGenerator& generator) {
         demodulate_all(run, generate(generator, 0));
         decode_after_demodulation(run, 0);
         // The entry frame 2 would use was filled by frame 0, so checking frame 2 finds its labels
         // tagged with frame 0.
         run.check(2);
       },
       "frame 2: labels of task 0 holds frame 0"},
      {"truncated packet",
       [](const MimoRun& run, FrameGenerator& generator) {
         const Frame frame = generate(generator, 0);
         // 100 bytes is too short a packet, and demodulate's error message starts with "packet: ".
         run.demodulate(frame.packets[0].first(100));
       },
       "packet: "},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh run per case keeps one case's entries from reaching the next.
    const MimoRun run(small_ring(2, 64));
    const Channel channel = Channel::random(run.config(), 1);
    FrameGenerator generator(run.config(), channel);
    try {
      c.steps(run, generator);
      // Reached only if none of the steps threw.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // A refused step must leave the totals untouched.
    EXPECT_EQ(run.totals().frames, 0u);
  }
}

TEST(MimoRun, RefusesOptionsItCannotRun) {
  RunOptions unknown;
  unknown.preset = "medium";
  RunOptions no_set;
  no_set.frame_set = 0;
  RunOptions no_noise_level;
  no_noise_level.snr_db = std::numeric_limits<double>::quiet_NaN();
  // An unknown preset, an empty frame set and a NaN SNR must each be rejected at construction.
  for (const RunOptions& options : {unknown, no_set, no_noise_level}) {
    EXPECT_THROW(MimoRun{options}, std::invalid_argument) << options.preset << " " << options.frame_set;
  }
  // Default options give a 128-frame ring, and the large preset's default is 16.
  EXPECT_EQ(MimoRun(RunOptions{}).ring_frames(), 128u);
  RunOptions large;
  large.preset = "large";
  EXPECT_EQ(default_ring_frames(config_for(large)), 16u);
}

}  // namespace
}  // namespace arvex::mimo::test
