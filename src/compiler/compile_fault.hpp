#pragma once
// A fault in a graph that only compilation sees: an unknown function, a reference to a missing
// init object or node, an edge the release arithmetic cannot express. The table builders throw
// it from deep inside their loops; try_compile catches it at its boundary and returns the
// message, so nothing half-built escapes.

#include <stdexcept>

namespace arvex {

class CompileFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace arvex
