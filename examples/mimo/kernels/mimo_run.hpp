#pragma once
// One run of the receiver as graph tasks: the configuration every kernel reads, and the ring of
// frame buffers through which the stages hand each other their bulky data (subcarrier rows,
// channel columns, zero-forcing weights, decided labels). Tasks return only the frame id.
//
// Frame f uses ring entry f mod ring_frames. Every piece of an entry (a row, a column, a
// block's weights, a block's labels) carries the id of the frame that wrote it, and every stage
// checks the tags of what it reads: a reader that finds another frame's data (the ring too
// small for the frames in flight, a packet that never came) throws instead of deciding bits
// from it. Nothing here depends on Arvex, so the stages run in plain tests too.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dsp/mimo_config.hpp"
#include "dsp/qam16.hpp"

namespace arvex::mimo {

struct RunOptions {
  std::string preset = "small";  // "small" or "large"
  double snr_db = 30.0;
  std::uint64_t seed = 1;
  // Ring entries; 0 takes default_ring_frames(). Must exceed the spread of frame ids whose
  // tasks can run at once: the slots plus the parked frames.
  std::uint32_t ring_frames = 0;
  // The sender repeats frame_set distinct frames: frame f carries the bits of f mod frame_set.
  std::uint32_t frame_set = 64;
};

// 128 for the small preset (64 slots and as many parked frames, 25 MiB); 16 for the large one,
// whose entries take 7 MiB each.
std::uint32_t default_ring_frames(const MimoConfig& config) noexcept;

// Throws std::invalid_argument for an unknown preset or an unusable option.
MimoConfig config_for(const RunOptions& options);

class MimoRun {
 public:
  explicit MimoRun(const RunOptions& options);
  ~MimoRun();
  MimoRun(const MimoRun&) = delete;
  MimoRun& operator=(const MimoRun&) = delete;

  const MimoConfig& config() const noexcept { return config_; }
  std::uint32_t ring_frames() const noexcept { return ring_frames_; }
  std::uint32_t frame_set() const noexcept { return frame_set_; }

  // The stages, one task's worth each; each throws std::runtime_error with the reason when its
  // input is not there or not of this frame. Any number run at once on distinct pieces. A
  // piece's tag is stored (release) after its contents and loaded (acquire) before they are
  // read, so a reader that finds its frame's tag sees the whole piece.
  // Demodulates one packet into its row; returns the packet's frame id.
  std::uint64_t demodulate(std::span<const std::uint8_t> packet) const;
  void estimate(std::uint64_t frame, std::uint32_t pilot) const;
  void weights(std::uint64_t frame, std::uint32_t block) const;
  // Task j of a frame: data symbol j / blocks, block j % blocks.
  void equalise(std::uint64_t frame, std::uint32_t task) const;
  // Counts the frame's bit errors against the bits the sender used, adds them to the totals and
  // returns them.
  std::uint64_t check(std::uint64_t frame) const;

  struct Totals {
    std::uint64_t frames = 0;
    std::uint64_t bits = 0;
    std::uint64_t errors = 0;
  };
  Totals totals() const noexcept;

 private:
  struct Entry;
  struct Counters {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bits{0};
    std::atomic<std::uint64_t> errors{0};
  };

  Entry& entry(std::uint64_t frame) const noexcept;

  MimoConfig config_;
  std::uint32_t ring_frames_;
  std::uint32_t frame_set_;
  // Behind pointers: kernels share the run read-only (a cell's shared lock) and write only
  // their own pieces of an entry.
  std::unique_ptr<Entry[]> entries_;
  std::unique_ptr<Counters> counters_;
};

}  // namespace arvex::mimo
