#pragma once
// Loading the kernel library named by --dylib: opened for the rest of the process, its ABI
// checked, its kernels added to the function registry before the graph is loaded, so that
// graph files name them like built-in kernels.

#include <cstddef>
#include <string>

#include "arvex/expected.hpp"

namespace arvex {

struct KernelLibraryLoad {
  bool has_entry = false;    // the library exports arvex_register_kernels
  std::size_t kernels = 0;   // kernels it added
};

// An empty path names the program itself: nothing to load. A library without the entry point
// (a Python bridge library, say) adds no kernels and is no error. Errors, each a whole line for
// standard error: the library cannot be loaded with all its symbols, it lacks the ABI function,
// was built for another kernel ABI, refuses to register, or a kernel name is taken already.
Expected<KernelLibraryLoad, std::string> load_kernel_library(const std::string& path);

}  // namespace arvex
