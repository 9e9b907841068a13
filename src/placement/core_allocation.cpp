/*
 * Reads the cores the calling thread may run on and lays the program's thread blocks out on them
 * as positions in the sorted core list. allocate_cores_on picks a layout by comparing the request
 * with the available cores: shared, room for a main core, an exact fit, scaled-down counts, or the
 * offset dropped. Every layout but the shared one chains system, receiver and worker blocks from
 * system_core_start and checks they do not overlap.
 */
#include "placement/core_allocation.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>

#include "arvex/fatal.hpp"
#include "logging/log.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core::core_alloc";
// Only CPUs numbered below this are seen; the mask is sized for them.
constexpr std::size_t kMaskCpus = 1024;

}  // namespace

std::vector<std::size_t> usable_cores() {
  std::vector<std::size_t> cores;
  cpu_set_t* set = CPU_ALLOC(kMaskCpus);
  // A failed allocation or affinity read gives an empty list, which allocate_cores_on then stops
  // on as fewer than two cores.
  if (set == nullptr) return cores;
  const std::size_t size = CPU_ALLOC_SIZE(kMaskCpus);
  CPU_ZERO_S(size, set);
  if (::sched_getaffinity(0, size, set) == 0) {
    for (std::size_t cpu = 0; cpu < kMaskCpus; ++cpu) {
      if (CPU_ISSET_S(cpu, size, set)) cores.push_back(cpu);
    }
  }
  CPU_FREE(set);
  return cores;
}

CoreAllocation allocate_cores_on(std::vector<std::size_t> cores, const CoreRequest& request) {
  // Sorted here because callers may pass any order, and block positions assume ascending core
  // numbers.
  std::sort(cores.begin(), cores.end());
  CoreAllocation a;
  a.available_cores = cores.size();
  const std::size_t available = a.available_cores;
  if (available < 2) {
    fatal_stop(fmt::format("Insufficient cores: need minimum 2 cores (1 system + 1 worker), found {}", available));
  }
  a.system_threads = request.system_threads;
  a.receiver_threads = request.receiver_threads;
  a.worker_threads = request.worker_threads;
  const std::size_t requested = request.system_threads + request.receiver_threads + request.worker_threads;
  const std::size_t offset = request.core_offset;

  // Example: 4 cores, request 2 system, 2 receivers, 3 workers (7): receivers min(2, 3/2) = 1 at
  // position 0, workers min(3, 4-1) = 3 at 1..3, system min(2, 3) = 2 on positions 1..2. Returns
  // before the overlap checks, which this layout would fail.
  if (request.system_may_share && available < requested) {
    a.shared_system = true;
    a.receiver_threads = std::min(request.receiver_threads, (available - 1) / 2);
    a.worker_threads = std::max<std::size_t>(1, std::min(request.worker_threads, available - a.receiver_threads));
    a.system_threads = std::min(request.system_threads, a.worker_threads);
    a.receiver_core_start = 0;
    a.worker_core_start = a.receiver_threads;
    a.system_core_start = a.worker_core_start;
    ARVEX_LOG_INFO(kLogTarget, "resolution threads share the workers' cores", log::field("requested", requested),
                   log::field("available", available), log::field("actual_system", a.system_threads),
                   log::field("actual_receivers", a.receiver_threads), log::field("actual_workers", a.worker_threads));
    a.cores = std::move(cores);
    return a;
  }
  // Room to spare: e.g. 8 cores, offset 1, 1+2+3 threads give the main thread cores[1], system at
  // 2, receivers at 3..4, workers at 5..7.
  if (offset + requested < available) {
    a.main_core = cores[offset];
    a.system_core_start = offset + 1;
  } else if (offset + requested == available) {
    a.system_core_start = offset;
  } else if (available < requested) {
    a.system_threads = 1;
    a.receiver_threads = std::min(request.receiver_threads, (available - 1) / 2);
    const std::size_t left = available - 1 >= a.receiver_threads ? available - 1 - a.receiver_threads : 0;
    a.worker_threads = std::max<std::size_t>(1, left);
    a.system_core_start = 0;
    ARVEX_LOG_WARN(kLogTarget, "over-subscription: scaling down thread counts", log::field("requested", requested),
                   log::field("available", available), log::field("actual_system", a.system_threads),
                   log::field("actual_receivers", a.receiver_threads), log::field("actual_workers", a.worker_threads));
  } else {
    ARVEX_LOG_WARN(kLogTarget, "cannot honor core_offset, using offset 0 instead", log::field("core_offset", offset));
    a.system_core_start = 0;
  }
  a.receiver_core_start = a.system_core_start + a.system_threads;
  a.worker_core_start = a.receiver_core_start + a.receiver_threads;

  const std::size_t system_end = a.system_core_start + a.system_threads;
  const std::size_t receiver_end = a.receiver_core_start + a.receiver_threads;
  if (system_end > a.receiver_core_start) {
    fatal_stop(fmt::format("Core allocation bug: system cores [{}..{}) overlap with receiver cores [{}..{})",
                           a.system_core_start, system_end, a.receiver_core_start, receiver_end));
  }
  if (receiver_end > a.worker_core_start) {
    fatal_stop(fmt::format("Core allocation bug: receiver cores [{}..{}) overlap with worker cores [{}..{})",
                           a.receiver_core_start, receiver_end, a.worker_core_start, a.worker_core_start + a.worker_threads));
  }
  a.cores = std::move(cores);
  return a;
}

CoreAllocation allocate_cores(const CoreRequest& request) { return allocate_cores_on(usable_cores(), request); }

}  // namespace arvex
