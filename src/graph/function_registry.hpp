#pragma once
// The function registry: graph files name kernels, and this table binds the names to kernels,
// each with where it came from. The program's own kernels arrive at static initialisation
// (ARVEX_REGISTER_KERNEL); a kernel library's arrive at start-up, before the graph is loaded.
// The table is only read afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arvex/expected.hpp"
#include "arvex/kernel.hpp"
#include "arvex/register_kernel.hpp"

namespace arvex::function_registry {

// Where the kernels compiled into the program come from.
inline constexpr std::string_view kBuiltIn = "built in";
inline constexpr std::string_view kPythonBridge = "Python bridge";

struct Entry {
  std::string name;
  std::string origin;  // kBuiltIn, kPythonBridge or a kernel library's path

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Registers a kernel of the program at static initialisation, under `origin`; a name taken
// twice in the program itself stops it. Returns true so that it can initialise a static.
bool register_builtin(std::string_view name, KernelFn kernel, std::string_view origin) noexcept;

// Registers a kernel that a library hands over; refuses a name already taken, naming the
// name and both origins.
Expected<void, std::string> add(std::string_view name, KernelFn kernel, std::string_view origin);

// The kernel registered under exactly `name`, if any.
std::optional<KernelFn> lookup(std::string_view name);

// Every registered name, sorted.
std::vector<std::string> names();

// Every registered kernel with its origin, sorted by name.
std::vector<Entry> entries();

}  // namespace arvex::function_registry
