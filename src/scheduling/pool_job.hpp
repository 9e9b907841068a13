#pragma once
// PoolJob: one job of the work-stealing pool, held by value in its queues so that a spawn
// allocates nothing: a typed node task (the engine's tasks, run by the runner the pool's owner
// installs), or a boxed closure for anything else, with the metadata of its record.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "scheduling/task_meta.hpp"
#include "scheduling/unique_job.hpp"

namespace arvex {

struct PoolJob {
  // The node task; for a boxed job, what its scheduler record needs (slot, index, task id, job
  // id, whether to record).
  NodeTaskDesc desc;
  UniqueJob boxed;  // empty for a node task

  bool is_node_task() const noexcept { return !boxed; }

  // The form the lock-free deque holds: trivially copyable, with the boxed closure as a raw
  // pointer owned by whoever holds the packed job until it is unpacked again. The descriptor,
  // and so its frame, comes first, where the deque can read the frame alone
  // (ChaseLevDeque::newest_key/oldest_key); it sits at the same offset as in a PoolJob, so
  // unpacking copies it in aligned blocks.
  struct Packed {
    NodeTaskDesc desc;
    UniqueJob::Body* boxed;
  };
  Packed pack() && noexcept { return Packed{desc, boxed.release()}; }
  static PoolJob unpack(const Packed& packed) noexcept { return PoolJob{packed.desc, UniqueJob::adopt(packed.boxed)}; }
};

static_assert(std::is_trivially_copyable_v<PoolJob::Packed>, "the deque copies packed jobs through atomic words");
static_assert(offsetof(PoolJob::Packed, desc) == 0 && offsetof(NodeTaskDesc, frame) == 0,
              "the deque reads the frame as an item's first word");
static_assert(std::is_nothrow_move_constructible_v<PoolJob> && std::is_nothrow_move_assignable_v<PoolJob>,
              "the queues move jobs in and out; a throwing move would lose them");

}  // namespace arvex
