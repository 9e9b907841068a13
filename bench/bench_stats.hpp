#pragma once
// Order statistics the benchmark programs report: the same definitions in every program, so
// that their figures compare.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace arvex::bench {

// The value at fraction `p` of the sorted values (nearest rank), 0 for none.
inline double percentile(std::vector<std::uint64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return static_cast<double>(values[std::min(at, values.size() - 1)]);
}

// The upper median, 0 for none.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace arvex::bench
