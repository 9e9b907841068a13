/*
 * Copies the options into a RunConfig field by field, deriving a few. max_runtime and record_frame
 * are set only when given, inline_receive needs a network source, receiver threads drop to zero
 * when receiving inline or without a network source, single_slot follows slots == 1, and the
 * timing and trace flags follow whether their paths were given.
 */
#include "program/run_settings.hpp"

namespace arvex {

RunConfig run_config_from(const Args& args, bool has_network_config) {
  RunConfig c;
  // 0 leaves max_runtime at RunConfig's default.
  if (args.max_runtime != 0) c.max_runtime = args.max_runtime;
  if (args.record_frame) c.record_frame = *args.record_frame;
  c.slots = args.slots;
  c.max_frames = args.max_frames;
  c.system_threads = args.system_threads;
  c.inline_receive = args.inline_receive && has_network_config;
  // With --inline-receive and a network source, 0 threads; without a network source, 0 too;
  // otherwise the requested count.
  c.receiver_threads = c.inline_receive ? 0 : effective_receiver_threads(args.receiver_threads, has_network_config);
  c.workers = args.workers;
  c.core_offset = args.core_offset;
  c.recv_pool_size = args.recv_pool_size;
  c.park_frames = args.park_frames;
  c.socket_recv_buf_bytes = args.socket_recv_buf_bytes;
  c.batch_queue_capacity = args.batch_queue_capacity;
  c.spin_wait_park_ns = args.spin_wait_park_ns;
  c.spin_wait_spin_iters = args.spin_wait_spin_iters;
  c.spin_wait_yield_iters = args.spin_wait_yield_iters;
  c.batching_size = args.batching_size;
  c.batching_limit = args.batching_limit;
  c.sched_flush_threshold = args.sched_flush_threshold;
  c.spin_iterations = args.spin_iterations;
  c.resolution_park_us = args.resolution_park_us;
  c.slot_priority = args.slot_priority;
  c.coalesce_barriers = args.coalesce_barriers;
  c.inline_continuation = args.inline_continuation;
  c.no_fanout_bulk = args.no_fanout_bulk;
  c.single_slot = args.slots == 1;
  c.timing = args.timing.has_value();
  c.use_rdtsc = args.use_rdtsc;
  c.timing_warmup_frames = static_cast<std::size_t>(args.exclude_frames);
  c.record = args.record;
  c.trace = args.trace.has_value();
  return c;
}

}  // namespace arvex
