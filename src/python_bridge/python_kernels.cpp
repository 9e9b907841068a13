// The bridge's kernels in the program's registry, so that graphs run by arvex-core can load and
// call Python functions without a kernel library. Listed as the Python bridge's.

#include "graph/function_registry.hpp"
#include "python_bridge/bridge_kernels.hpp"

namespace {

using arvex::function_registry::kPythonBridge;
using arvex::function_registry::register_builtin;

[[maybe_unused]] const bool registered = register_builtin("py_load_callable_cm", arvex::python_bridge::py_load_callable,
                                                          kPythonBridge) &&
                                         register_builtin("py_call_any_cm", arvex::python_bridge::py_call_any, kPythonBridge) &&
                                         register_builtin("py_call_void_cm", arvex::python_bridge::py_call_void, kPythonBridge) &&
                                         register_builtin("py_call_bytes_cm", arvex::python_bridge::py_call_bytes, kPythonBridge);

}  // namespace
