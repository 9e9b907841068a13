#pragma once
// WorkerGroupId: which worker group a task goes to. 0 is the global group, which every worker
// serves; each distinct worker range that nodes name is a group of its own (1, 2, ... in range
// order). A type of its own because spawn calls also take a priority, another small number,
// and the two must not be swappable at a call site.

#include <cstddef>
#include <ostream>

namespace arvex {

struct WorkerGroupId {
  constexpr WorkerGroupId() noexcept = default;
  constexpr explicit WorkerGroupId(std::size_t id) noexcept : value(id) {}

  std::size_t value = 0;

  friend constexpr bool operator==(WorkerGroupId, WorkerGroupId) noexcept = default;
  friend std::ostream& operator<<(std::ostream& out, WorkerGroupId group) { return out << "group " << group.value; }
};

inline constexpr WorkerGroupId kGlobalWorkerGroup{};

}  // namespace arvex
