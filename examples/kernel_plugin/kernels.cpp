// Three typed kernels for graph.json: a level per antenna, a gain applied to it, and a report of
// the frame's scaled levels.
#include <arvex/typed_kernel.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

// One antenna's level for the frame, made up from its index.
ARVEX_KERNEL("example_level", [](std::uint64_t antenna) { return 10.0f + 0.5f * static_cast<float>(antenna); });

// A level times the gain.
ARVEX_KERNEL("example_scale", [](float level, float gain) { return level * gain; });

// Prints the frame's four scaled levels (a "0-3" read hands over one argument per instance),
// smallest first.
ARVEX_KERNEL("example_report", [](float a, float b, float c, float d) {
  std::array<float, 4> levels = {a, b, c, d};
  std::sort(levels.begin(), levels.end());
  std::printf("example report: %.2f %.2f %.2f %.2f\n", static_cast<double>(levels[0]), static_cast<double>(levels[1]),
              static_cast<double>(levels[2]), static_cast<double>(levels[3]));
  std::fflush(stdout);
});
