#pragma once
// What schedulers know about the jobs they run: the metadata of a spawned job, the typed task
// descriptor of the custom scheduler, and the node executor that runs such descriptors.

#include <cstdint>
#include <cstddef>
#include <functional>

#include "arvex/kernel.hpp"
#include "tables/node_info.hpp"

namespace arvex {

// Metadata of one spawned job; a record is written only when present with `record` set and the
// scheduler has a recorder.
struct TaskMeta {
  std::uint64_t slot = 0;
  std::uint64_t index = 0;
  std::uint16_t task_id = 0;
  bool record = false;
};

// A node task as a plain value: travels through the custom scheduler's channels by copy, so a
// typed spawn allocates nothing.
struct NodeTaskDesc {
  // The frame the task belongs to, or kNoFrame: a pool thread choosing between its newest and
  // its oldest queued task prefers the older frame, so frames finish in the order they began.
  // First, where the pool's deque reads it alone.
  std::uint64_t frame = kNoFrame;
  // Written by the scheduler at spawn: the next id for a job that will leave a record (0, 1,
  // ... in spawn order), 0 for the others.
  std::uint64_t job_id = 0;
  NodeInfo task;             // with its generation stamped at dispatch
  KernelFn function = nullptr;
  std::uint64_t enqueue_ns = 0;  // nanoseconds since run start
  bool record = false;

  static constexpr std::uint64_t kNoFrame = ~std::uint64_t{0};
};

// Runs one typed node task on a worker; installed once by the runtime.
using NodeExecutor = std::function<void(const NodeTaskDesc&)>;

// The priority of a spawned job, as the node priorities; each has a channel of its own in the
// custom scheduler, served High first. The pool ignores it.
enum class TaskPriority : std::uint8_t { High = 0, Normal = 1, Low = 2 };
inline constexpr std::size_t kPriorityCount = 3;

// The channel index of `priority`.
constexpr std::size_t priority_index(TaskPriority priority) noexcept { return static_cast<std::size_t>(priority); }

}  // namespace arvex
