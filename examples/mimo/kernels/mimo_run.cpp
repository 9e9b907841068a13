/*
 * Holds a receiver run's shared state: a ring of frame entries with buffers for each stage's
 * output and one atomic tag per piece. A stage sets its piece's tag to kNoFrame, writes the piece,
 * then stores the frame id with release order. A reader loads the tag with acquire order and
 * throws unless it names its frame. Stages must run as demodulate, estimate, weights, equalise,
 * check, each reading what the previous one wrote. check adds each frame's bit errors to run-wide
 * counters.
 */
#include "mimo_run.hpp"

#include <array>
#include <stdexcept>

#include "dsp/fft_workspace.hpp"
#include "dsp/frame_bits.hpp"
#include "dsp/packet.hpp"
#include "dsp/receiver_stages.hpp"

namespace arvex::mimo {

namespace {

// Tag of a piece no frame has written yet, or one being rewritten. Frame ids stay below 2^63.
constexpr std::uint64_t kNoFrame = ~std::uint64_t{0};

// Every piece starts as never written, so a stage that reads before any write gets the "was never
// written" error.
std::unique_ptr<std::atomic<std::uint64_t>[]> make_tags(std::size_t count) {
  auto tags = std::make_unique<std::atomic<std::uint64_t>[]>(count);
  for (std::size_t i = 0; i < count; ++i) tags[i].store(kNoFrame, std::memory_order_relaxed);
  return tags;
}

void expect_frame(const std::atomic<std::uint64_t>& tag, std::uint64_t frame, const char* what,
                  std::uint32_t index) {
  // Acquire pairs with the writer's release store, so a matching tag means the piece's data is
  // visible to this thread.
  const std::uint64_t held = tag.load(std::memory_order_acquire);
  if (held == frame) return;
  std::string message = "frame " + std::to_string(frame) + ": " + what + " " + std::to_string(index);
  // A tag of another frame means the ring slot was reused while this frame was still in flight.
  message += held == kNoFrame ? " was never written"
                              : " holds frame " + std::to_string(held) +
                                    " (is the ring smaller than the frames in flight?)";
  throw std::runtime_error(message);
}

void expect_ok(Status status, std::uint64_t frame, const char* stage) {
  if (status != Status::ok) {
    throw std::runtime_error("frame " + std::to_string(frame) + ": " + stage + ": " + to_string(status));
  }
}

// One workspace per worker thread, planned on its first packet.
FftWorkspace& thread_workspace(std::uint32_t n) {
  // Each worker thread keeps its own planned FFT, so demodulate can run on several threads at
  // once. It is replaced when a call on the same thread needs a different FFT size.
  thread_local std::unique_ptr<FftWorkspace> workspace;
  if (!workspace || workspace->size() != n) workspace = std::make_unique<FftWorkspace>(n);
  return *workspace;
}

}  // namespace

struct MimoRun::Entry {
  std::vector<Sample> rows;          // [(symbol * M + antenna) * S + s], by packet index
  std::vector<Sample> columns;       // user k's column at k * S * M
  std::vector<Sample> weights;       // block b's at b * weights_per_block
  std::vector<std::uint8_t> labels;  // in frame_bits.hpp's order
  std::unique_ptr<std::atomic<std::uint64_t>[]> row_tags;     // per packet index
  std::unique_ptr<std::atomic<std::uint64_t>[]> column_tags;  // per user
  std::unique_ptr<std::atomic<std::uint64_t>[]> weight_tags;  // per block
  std::unique_ptr<std::atomic<std::uint64_t>[]> label_tags;   // per equaliser task
};

std::uint32_t default_ring_frames(const MimoConfig& config) noexcept {
  return config.antennas > MimoConfig::small().antennas ? 16 : 128;
}

// Only the preset, SNR and seed come from the options. If validate rejects the result, its message
// is thrown as is.
MimoConfig config_for(const RunOptions& options) {
  MimoConfig config;
  if (options.preset == "small") {
    config = MimoConfig::small();
  } else if (options.preset == "large") {
    config = MimoConfig::large();
  } else {
    throw std::invalid_argument("unknown preset '" + options.preset + "' (small or large)");
  }
  config.snr_db = options.snr_db;
  config.seed = options.seed;
  if (const std::string problem = validate(config); !problem.empty()) throw std::invalid_argument(problem);
  return config;
}

MimoRun::MimoRun(const RunOptions& options)
    : config_(config_for(options)),
      ring_frames_(options.ring_frames == 0 ? default_ring_frames(config_) : options.ring_frames),
      frame_set_(options.frame_set),
      counters_(std::make_unique<Counters>()) {
  // Checked because check reduces frame ids modulo frame_set_.
  if (frame_set_ == 0) throw std::invalid_argument("frame set of 0 frames");
  const MimoConfig& c = config_;
  const std::size_t s = c.data_subcarriers;
  // All buffers and tags are sized here, once per ring entry, so the stages never allocate per
  // frame.
  entries_ = std::make_unique<Entry[]>(ring_frames_);
  for (std::uint32_t i = 0; i < ring_frames_; ++i) {
    Entry& e = entries_[i];
    e.rows.resize(std::size_t{c.packets_per_frame()} * s);
    e.columns.resize(std::size_t{c.users} * s * c.antennas);
    e.weights.resize(std::size_t{c.blocks()} * weights_per_block(c));
    e.labels.resize(c.labels_per_frame());
    e.row_tags = make_tags(c.packets_per_frame());
    e.column_tags = make_tags(c.users);
    e.weight_tags = make_tags(c.blocks());
    e.label_tags = make_tags(std::size_t{c.data_symbols} * c.blocks());
  }
}

MimoRun::~MimoRun() = default;

// Frames ring_frames_ apart share an entry: with 16 entries, frames 3, 19 and 35 all use entry 3.
MimoRun::Entry& MimoRun::entry(std::uint64_t frame) const noexcept { return entries_[frame % ring_frames_]; }

// Parses the header to find the frame and packet index. It then turns the packet into its row of
// the frame's entry and returns the frame id for the next task.
std::uint64_t MimoRun::demodulate(std::span<const std::uint8_t> packet) const {
  const PacketParse parse = parse_packet(config_, packet);
  if (!parse) throw std::runtime_error(std::string("packet: ") + to_string(parse.status));
  const std::uint64_t frame = parse.header.frame;
  const std::uint32_t index = parse.header.index;
  Entry& e = entry(frame);
  const std::size_t s = config_.data_subcarriers;
  // Marked first, so that a reader never takes a half-written row for a whole one.
  e.row_tags[index].store(kNoFrame, std::memory_order_relaxed);
  const PacketParse done = demodulate_packet(thread_workspace(config_.fft_size), config_, packet,
                                             std::span<Sample>(e.rows).subspan(index * s, s));
  // On failure the tag stays kNoFrame, so a later reader of this row reports it as never written.
  expect_ok(done.status, frame, "demodulate");
  e.row_tags[index].store(frame, std::memory_order_release);
  return frame;
}

// Pilot k is sent in symbol k, so its packets are indices k * M to k * M + M - 1. All of them must
// hold this frame before user k's channel column is estimated.
void MimoRun::estimate(std::uint64_t frame, std::uint32_t pilot) const {
  const MimoConfig& c = config_;
  if (pilot >= c.users) throw std::runtime_error("pilot " + std::to_string(pilot) + " out of range");
  Entry& e = entry(frame);
  const std::size_t s = c.data_subcarriers;
  std::array<AntennaRow, kMaxAntennas> rows;
  for (std::uint32_t m = 0; m < c.antennas; ++m) {
    const std::uint32_t index = pilot * c.antennas + m;
    expect_frame(e.row_tags[index], frame, "packet", index);
    rows[m] = std::span<const Sample>(e.rows).subspan(index * s, s);
  }
  const std::size_t length = s * c.antennas;
  // Cleared before the column is rewritten, so a weights task never reads it half-written.
  e.column_tags[pilot].store(kNoFrame, std::memory_order_relaxed);
  expect_ok(estimate_channel(c, pilot, std::span(rows.data(), c.antennas),
                             std::span<Sample>(e.columns).subspan(pilot * length, length)),
            frame, "estimate_channel");
  e.column_tags[pilot].store(frame, std::memory_order_release);
}

// Needs all K channel columns of the frame, because each block's weights come from every user's
// channel.
void MimoRun::weights(std::uint64_t frame, std::uint32_t block) const {
  const MimoConfig& c = config_;
  if (block >= c.blocks()) throw std::runtime_error("block " + std::to_string(block) + " out of range");
  Entry& e = entry(frame);
  const std::size_t length = std::size_t{c.data_subcarriers} * c.antennas;
  std::array<ChannelColumn, kMaxUsers> columns;
  for (std::uint32_t k = 0; k < c.users; ++k) {
    expect_frame(e.column_tags[k], frame, "channel column", k);
    columns[k] = std::span<const Sample>(e.columns).subspan(k * length, length);
  }
  const std::size_t size = weights_per_block(c);
  e.weight_tags[block].store(kNoFrame, std::memory_order_relaxed);
  expect_ok(zero_forcing_weights(c, block, std::span(columns.data(), c.users),
                                 std::span<Sample>(e.weights).subspan(block * size, size))
                .status,
            frame, "zero_forcing_weights");
  e.weight_tags[block].store(frame, std::memory_order_release);
}

// Tasks are numbered symbol-major: with 4 blocks, task 9 is data symbol 2, block 1.
void MimoRun::equalise(std::uint64_t frame, std::uint32_t task) const {
  const MimoConfig& c = config_;
  const std::uint32_t symbol = task / c.blocks();
  const std::uint32_t block = task % c.blocks();
  // Only the symbol needs a range check, since the remainder already keeps the block below
  // blocks().
  if (symbol >= c.data_symbols) throw std::runtime_error("equaliser task " + std::to_string(task) + " out of range");
  Entry& e = entry(frame);
  expect_frame(e.weight_tags[block], frame, "weights of block", block);
  const std::size_t s = c.data_subcarriers;
  std::array<AntennaRow, kMaxAntennas> rows;
  for (std::uint32_t m = 0; m < c.antennas; ++m) {
    // Data symbols follow the K pilots: with K = 4 and M = 8, data symbol 2 on antenna m is packet
    // (4 + 2) * 8 + m.
    const std::uint32_t index = (c.users + symbol) * c.antennas + m;
    expect_frame(e.row_tags[index], frame, "packet", index);
    rows[m] = std::span<const Sample>(e.rows).subspan(index * s, s);
  }
  const std::size_t size = weights_per_block(c);
  // Each task writes block_size * K labels, at the offset frame_bits gives for its symbol and
  // block.
  e.label_tags[task].store(kNoFrame, std::memory_order_relaxed);
  expect_ok(equalise_and_decide(c, block, std::span<const Sample>(e.weights).subspan(block * size, size),
                                std::span(rows.data(), c.antennas),
                                std::span<std::uint8_t>(e.labels).subspan(label_offset(c, symbol, block),
                                                                          std::size_t{c.block_size} * c.users)),
            frame, "equalise_and_decide");
  e.label_tags[task].store(frame, std::memory_order_release);
}

// Any label piece not tagged with this frame makes check throw before anything is counted.
std::uint64_t MimoRun::check(std::uint64_t frame) const {
  const MimoConfig& c = config_;
  Entry& e = entry(frame);
  const std::uint32_t tasks = c.data_symbols * c.blocks();
  for (std::uint32_t j = 0; j < tasks; ++j) expect_frame(e.label_tags[j], frame, "labels of task", j);
  // Compares with the labels of frame % frame_set_: with a set of 10, frame 23 is checked against
  // those of frame 3.
  const std::uint64_t errors = count_bit_errors(c, frame % frame_set_, e.labels);
  // The counters order no other memory, so relaxed adds are used.
  counters_->frames.fetch_add(1, std::memory_order_relaxed);
  counters_->bits.fetch_add(c.bits_per_frame(), std::memory_order_relaxed);
  counters_->errors.fetch_add(errors, std::memory_order_relaxed);
  return errors;
}

// Each counter is loaded on its own, so while checks are running the three values may come from
// different moments.
MimoRun::Totals MimoRun::totals() const noexcept {
  return {counters_->frames.load(std::memory_order_relaxed), counters_->bits.load(std::memory_order_relaxed),
          counters_->errors.load(std::memory_order_relaxed)};
}

}  // namespace arvex::mimo
