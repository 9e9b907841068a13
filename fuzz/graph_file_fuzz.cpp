// The road a graph file takes before a run: read, load, compile, and the rehearsal of one frame.
// Every input must end in an error message or in a graph that can run; a crash, a sanitizer report, a leak or an input that runs
// past the time limit is a finding. tests/compiler/graph_file_replay_test.cpp replays what was
// found here through the same calls.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "compiler/compile.hpp"
#include "engine/frame_rehearsal.hpp"
#include "graph/graph_loader.hpp"
#include "placement/worker_group_id.hpp"
#include "placement/worker_range.hpp"

namespace {

// "$workers" in the files: more than one, so that worker-dependent factors are not all 1.
constexpr std::size_t kWorkers = 4;

arvex::WorkerGroupId any_group(const std::optional<arvex::WorkerRangeSpec>& /*range*/) {
  return arvex::kGlobalWorkerGroup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = arvex::from_json_str(text, kWorkers);
  // A refusal without a message would leave the user nothing to go on.
  if (!loaded) {
    if (loaded.error().empty()) std::abort();
    return 0;
  }
  auto compiled = arvex::try_compile(std::move(loaded).value(), any_group);
  if (!compiled) {
    if (compiled.error().empty()) std::abort();
    return 0;
  }
  if (const auto fault = arvex::rehearse_frame(*compiled); fault && fault->empty()) std::abort();
  return 0;
}
