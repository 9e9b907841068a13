/*
 * Turns a TimeBuffer into a plain-text timing report and writes it to stdout or a file.
 * format_stats takes the worker slots' frames from worker_frames, with the first exclude_frames
 * left out as warm-up, and each system slot's frames from all_frames_of. It then appends a header,
 * aggregate frame figures, a per-task breakdown with each worker's share, and the system-thread
 * tasks. Every time goes through format_duration, and print_stats formats the whole report before
 * any output.
 */
#include "instrumentation/stats_printout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "instrumentation/steady_frames.hpp"
#include "support/write_file.hpp"

namespace arvex {

namespace {

using std::chrono::nanoseconds;

// Printed before each section heading and, indented, before each task.
constexpr std::string_view kSeparator = "****************";

// Appends one formatted line; every line of the printout ends with a newline.
template <class... Args>
void put_line(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
  out += '\n';
}

std::string worker_label(std::uint64_t worker) {
  // Work recorded with kNoWorker is labelled "runtime"; a scheduler worker gets its id, so 3
  // becomes "W-3".
  return worker == kNoWorker ? std::string("runtime") : fmt::format("W-{}", worker);
}

}  // namespace

std::string format_duration(nanoseconds duration) {
  // Measured durations are never negative; a negative value would only garble the digits.
  const std::uint64_t ns = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
  struct Unit {
    std::uint64_t scale;
    std::string_view suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  // Units are ordered largest first, so the first scale that ns reaches is the largest one that
  // keeps the whole part at least 1: 1'500'000 ns picks ms.
  const Unit* unit = std::find_if(std::begin(kUnits), std::end(kUnits), [ns](const Unit& u) { return ns >= u.scale; });
  if (unit == std::end(kUnits)) unit = &kUnits[3];  // zero prints in nanoseconds

  // Integer rounding keeps the fourth decimal exact, which a double would not for large values.
  std::uint64_t whole = ns / unit->scale;
  // The remainder times 10'000, divided by the scale, is the four-digit fraction. For 1'234'567 ns
  // in ms this gives whole 1, remainder 234'567, scaled 2'345'670'000, and fraction 2345 with
  // 670'000 left over. The product stays below 10^13.
  const std::uint64_t scaled = (ns % unit->scale) * 10'000;
  std::uint64_t fraction = scaled / unit->scale;
  // Rounds half up: 670'000 doubled is 1'340'000, which is not below the scale of 1'000'000, so
  // 2345 becomes 2346 and the result reads "1.2346ms". Nanoseconds leave nothing to round.
  if ((scaled % unit->scale) * 2 >= unit->scale && unit->scale > 1) ++fraction;
  // Rounding can carry into the whole part without changing unit: 999'999'950 ns gives 999 and a
  // fraction that rounds to 10'000, so it prints "1000.0000ms".
  if (fraction == 10'000) {
    ++whole;
    fraction = 0;
  }
  return fmt::format("{}.{:04}{}", whole, fraction, unit->suffix);
}

std::string format_stats(const TimeBuffer& buffer, std::string_view name, std::size_t exclude_frames) {
  const std::size_t num_slots = buffer.num_slots;
  const std::size_t worker_slots = buffer.worker_slots();
  const WorkerFrames frames = worker_frames(buffer, exclude_frames);
  const std::uint64_t steady_count = frames.steady.frames;

  std::string out;
  put_line(out, "Time Statistics for {}", name);
  put_line(out, "Total Slots: {}", num_slots);
  put_line(out, "Timing Method: {}", buffer.use_rdtsc ? "RDTSC" : "Instant");
  // Both ranges are half-open: with 10 slots and 2 system threads they read "0..8" and "8..10".
  put_line(out, "Worker Slots: 0..{}, System Thread Slots: {}..{}", worker_slots, worker_slots, num_slots);
  put_line(out, "{}\nAggregated Statistics (All Slots):", kSeparator);
  put_line(out, "  Total Frames Processed: {}", frames.all_frames);

  std::vector<std::string> per_slot;
  // One entry per worker slot, counting its kept and later frames, warm-up included.
  for (std::size_t slot = 0; slot < frames.frames_per_slot.size(); ++slot) {
    per_slot.push_back(fmt::format("Slot {}: {}", slot, frames.frames_per_slot[slot]));
  }
  put_line(out, "  Frames per Slot: {}", fmt::join(per_slot, ", "));

  // With no frames the timing lines are skipped, which also keeps per_frame_divisor above zero.
  if (frames.all_frames > 0) {
    if (frames.excluded > 0) {
      put_line(out, "  Excluded Frames (warm-up): {} (Steady-state: {} frames)", frames.excluded, steady_count);
    }
    put_line(out, "  Total Runtime: {}", format_duration(frames.all_latency.total()));

    // With every frame excluded the latency figures fall back to all frames rather than none.
    const DurationSummary& latency = steady_count > 0 ? frames.steady.latency : frames.all_latency;
    put_line(out, "  Avg Time Per Frame: {} (std: {})", format_duration(latency.mean()),
             format_duration(latency.deviation()));
    put_line(out, "  Min/Max Per Frame: {} / {}", format_duration(latency.min()), format_duration(latency.max()));

    nanoseconds compute{0};
    for (const auto& [task, summary] : frames.steady.tasks) compute += summary.durations.total();
    // Divides by the steady frame count, or by all frames when none are steady.
    const auto per_frame_divisor = static_cast<nanoseconds::rep>(steady_count > 0 ? steady_count : frames.all_frames);
    put_line(out, "  Total Compute Time: {}", format_duration(compute));
    put_line(out, "  Avg Compute Time Per Frame: {}", format_duration(compute / per_frame_divisor));
  }

  put_line(out, "{}\nPer-Task Analysis (Aggregated):", kSeparator);
  for (const auto& [task, summary] : frames.steady.tasks) {
    const DurationSummary& s = summary.durations;
    const std::uint64_t executions = s.count();
    // Avg/Frame spreads the task's steady total over the steady frames rather than over its own
    // executions; without steady frames it shows zero.
    const nanoseconds per_frame =
        steady_count > 0 ? s.total() / static_cast<nanoseconds::rep>(steady_count) : nanoseconds{0};
    put_line(out, "  {}", kSeparator);
    put_line(out, "  Task '{}' - Workers: {}, Total Executions: {}", task, summary.workers.size(), executions);
    put_line(out, "    Timing - Avg/Frame: {}, Avg/Task: {}, Std: {}, Min: {}, Max: {}, Total: {}",
             format_duration(per_frame), format_duration(s.mean()), format_duration(s.deviation()),
             format_duration(s.min()), format_duration(s.max()), format_duration(s.total()));
    std::vector<std::string> shares;
    for (const auto& [worker, share] : summary.workers) {
      // A worker's share is its fraction of the task's executions, so 30 of 120 prints 25.0%.
      const double percent = static_cast<double>(share.executions) / static_cast<double>(executions) * 100.0;
      shares.push_back(fmt::format("{}: {} ({:.1f}%) - {}", worker_label(worker), share.executions, percent,
                                   format_duration(share.total)));
    }
    put_line(out, "    Worker Summary: {}", fmt::join(shares, ", "));
  }

  // System-thread work is not tied to frames, so no warm-up is excluded from it.
  std::vector<FrameSummary> system_slots;
  bool any_system_history = false;
  // Each system slot's history is gathered once, both to decide whether the section appears and to
  // print it.
  for (std::size_t slot = worker_slots; slot < num_slots; ++slot) {
    system_slots.push_back(all_frames_of(buffer, slot));
    any_system_history = any_system_history || system_slots.back().frames > 0 || !system_slots.back().tasks.empty();
  }
  if (any_system_history) {
    put_line(out, "{}\nSystem Thread Tasks (Slots {}..{}):", kSeparator, worker_slots, num_slots);
    for (std::size_t slot = worker_slots; slot < num_slots; ++slot) {
      // system_slots starts at the first system slot, so slot worker_slots is entry 0.
      const FrameSummary& history = system_slots[slot - worker_slots];
      if (history.frames == 0 && history.tasks.empty()) continue;
      put_line(out, "  Resolution Thread {} (Slot {}):", slot - worker_slots, slot);
      for (const auto& [task, summary] : history.tasks) {
        const DurationSummary& s = summary.durations;
        put_line(out, "    Task '{}' - Executions: {}, Avg: {}, Std: {}, Min: {}, Max: {}, Total: {}", task,
                 s.count(), format_duration(s.mean()), format_duration(s.deviation()), format_duration(s.min()),
                 format_duration(s.max()), format_duration(s.total()));
      }
    }
  }
  return out;
}

Expected<void, std::string> print_stats(const TimeBuffer& buffer, std::string_view name,
                                        const std::optional<std::filesystem::path>& path,
                                        std::size_t exclude_frames) {
  // Built completely first, so a failure cannot leave half a report behind.
  const std::string text = format_stats(buffer, name, exclude_frames);
  // Without a path the report goes to stdout and is flushed at once.
  if (!path) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  // A failure to write the file becomes the returned error.
  return write_text_file(path->string(), text);
}

}  // namespace arvex
