#pragma once
// Initialization objects: the named values of a graph file's "initializations", computed once
// at load time, in file order.

#include <cstddef>
#include <vector>

#include "arvex/expected.hpp"
#include "graph/graph_file.hpp"
#include "graph/variables.hpp"

namespace arvex {

// Values all the initializations of a file may hold together: a file must not be able to
// exhaust memory or time before anything runs, and a per-object limit alone would let a few
// lines repeating one object ask for gigabytes.
inline constexpr std::size_t kMaxInitValues = std::size_t{1} << 24;

// Appends one object per initialization and enters each under its name once it is built, so
// that later initializations can refer to earlier ones. Stops at the first error, and at the
// first initialization that would take the total past `max_values`.
Expected<void, LoadError> build_init_objects(const std::vector<InitJson>& initializations, VariableTable& variables,
                                             InitObjects& objects, std::size_t workers,
                                             std::size_t max_values = kMaxInitValues);

}  // namespace arvex
