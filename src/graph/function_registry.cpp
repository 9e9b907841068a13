/*
 * Keeps one process-wide map from kernel name to kernel and origin, guarded by a mutex and built
 * on first use. Built-in registration stops the program on a duplicate name, while add reports the
 * clash as an error. Every read takes the same lock, and the map's ordering makes both listings
 * come out sorted by name.
 */
#include "graph/function_registry.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "arvex/fatal.hpp"

namespace arvex {

namespace {

struct Registered {
  KernelFn kernel;
  std::string origin;
};

struct Registry {
  // Registrations run during static initialisation and at start-up, while lookups happen on
  // the loading and compiling paths: a mutex is plenty.
  std::mutex mutex;
  // std::less<> lets find take a string_view directly, with no std::string built per lookup.
  std::map<std::string, Registered, std::less<>> kernels;
};

Registry& registry() {
  static Registry instance;  // built on first use, whatever the static-initialisation order
  return instance;
}

}  // namespace

bool register_kernel(std::string_view name, KernelFn kernel) noexcept {
  // Goes through the built-in path under the built-in origin, so a name registered twice stops the
  // program.
  return function_registry::register_builtin(name, kernel, function_registry::kBuiltIn);
}

namespace function_registry {

bool register_builtin(std::string_view name, KernelFn kernel, std::string_view origin) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // emplace leaves an existing entry untouched and reports false, which is the only duplicate
  // signal used here.
  if (!r.kernels.emplace(std::string(name), Registered{kernel, std::string(origin)}).second) {
    fatal_stop("kernel registered twice", name);
  }
  return true;
}

Expected<void, std::string> add(std::string_view name, KernelFn kernel, std::string_view origin) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto [it, added] = r.kernels.emplace(std::string(name), Registered{kernel, std::string(origin)});
  // On a clash the earlier kernel stays registered; `it` points at that earlier entry, so the
  // message names both the new origin and the one already held.
  if (!added) {
    return Unexpected{fmt::format("kernel '{}' of {} clashes with the kernel of that name from {}", name, origin,
                                  it->second.origin)};
  }
  return {};
}

std::optional<KernelFn> lookup(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.kernels.find(name);
  if (it == r.kernels.end()) return std::nullopt;
  return it->second.kernel;
}

std::vector<std::string> names() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  for (const auto& [name, entry] : r.kernels) out.push_back(name);
  return out;
}

std::vector<Entry> entries() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Entry> out;
  for (const auto& [name, entry] : r.kernels) out.push_back(Entry{name, entry.origin});
  return out;
}

}  // namespace function_registry
}  // namespace arvex
