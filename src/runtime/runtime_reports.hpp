#pragma once
// The reports a run writes after it has ended, from its state: the frame latency line, the JSON
// performance report with the graph's edges, and the note on scheduler records. Called on the
// main thread once every runtime thread has been joined.

#include <cstddef>
#include <string>

namespace arvex {

class SharedData;

// Logs, at info level, "frame latency" with the frames tallied (those past --exclude-frames),
// their p50, p99 and maximum in microseconds, and where a frame's time starts ("first packet
// received" with a network source, else "slot taken"). Nothing when no frame was tallied.
void log_frame_latency(const SharedData& shared);

// With --timing, writes the JSON performance report of the steady frames (after the first
// `exclude_frames`) to `path`, with the graph's edges; without, writes nothing.
void write_json_report(const SharedData& shared, const std::string& path, std::size_t exclude_frames);

// Writes nothing (the scheduler wrote its records); says at debug level whether it recorded.
void write_runtime_record(const SharedData& shared);

}  // namespace arvex
