#pragma once
// RunConfig: the settings of one run, defined once. Its defaults are the command line's (the
// program's option table takes its default texts from here), the program maps its options onto
// it in one function, and the runtime builder keeps it in the run's state after clamping the
// slot count and replacing the thread requests with what the core allocation granted. Read by
// every thread without locks; never changed once the run's state exists.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace arvex {

struct RunConfig {
  std::optional<std::uint64_t> max_runtime;  // seconds; the run loop's time limit
  // When set, scheduler records are written only for this frame id.
  std::optional<std::size_t> record_frame;
  std::size_t slots = 1;  // concurrent in-flight frames, 1 to 64; clamped to max_frames
  std::size_t max_frames = 1;

  // Thread requests; the builder replaces them with the scheduler's layout.
  std::size_t system_threads = 1;  // resolution threads
  std::size_t receiver_threads = 1;  // UDP receivers; none run without a network source
  std::size_t workers = 1;
  // Positions, in the list of usable cores, of the first resolution thread's and the first
  // receiver thread's core. A receiver position past the list means "unpinned".
  std::size_t core_offset = 1;
  std::size_t receiver_core_start = 0;  // set by the builder
  // Receivers 0 .. pinned_receivers - 1 are pinned from receiver_core_start; the others run
  // unpinned. Set by the builder.
  std::size_t pinned_receivers = 0;

  std::size_t recv_pool_size = 1024;  // packet buffers per socket
  // Frames whose packets may wait for a slot (the pending-frame table holds park_frames x
  // frame_packets packets), so that a stall of the resolution threads is ridden out rather than
  // paid for in dropped frames. 0 means as many as slots; the builder resolves it.
  std::size_t park_frames = 0;
  std::size_t socket_recv_buf_bytes = 16 * 1024 * 1024;  // SO_RCVBUF of every bound socket
  std::size_t batch_queue_capacity = 65536;  // completions in flight from workers, > 0

  // How a task waits for a predecessor result: spin, then yield, then park.
  std::uint64_t spin_wait_park_ns = 100;
  std::uint32_t spin_wait_spin_iters = 64;
  std::uint32_t spin_wait_yield_iters = 256;

  std::size_t batching_size = 1;  // completions per batch, 0 for all queued
  std::uint64_t batching_limit = 10;  // microseconds
  // Ready tasks after which batch resolution dispatches in the middle of a batch.
  std::size_t sched_flush_threshold = 32;
  // Spin-hinted receive attempts before a resolution thread treats the batch queue as empty.
  std::uint32_t spin_iterations = 32;
  // Microseconds without work after which a resolution thread sleeps until woken (a completion,
  // a packet, a slot to check) or a millisecond has passed; 0: it polls without pause.
  std::uint64_t resolution_park_us = 0;
  // The resolution threads read the sockets themselves, between their other duties; no
  // receiver threads run. Only with a network source.
  bool inline_receive = false;

  bool slot_priority = false;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool no_fanout_bulk = false;
  // Exactly one slot; set by the builder from the final slot count. Also the stale-wait
  // switch of the spin wait: a task waiting for a predecessor result is marked stale on a
  // generation change only when this is false.
  bool single_slot = true;

  // Instrumentation: --timing (with the cycle counter for --use-rdtsc) and --record.
  bool timing = false;
  bool use_rdtsc = false;
  // Frames the statistics leave out as warm-up (--exclude-frames); the timing keeps that many
  // frames per slot in full and aggregates the rest.
  std::size_t timing_warmup_frames = 0;
  bool record = false;
  bool trace = false;  // --trace: a timeline of the run

  friend bool operator==(const RunConfig&, const RunConfig&) = default;
};

}  // namespace arvex
