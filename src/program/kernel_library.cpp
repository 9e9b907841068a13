/*
 * Opens a kernel library with dlopen, keeps its handle for the rest of the process, checks its
 * kernel ABI through an exported function, then calls its registration entry with a registrar
 * whose callback, add_kernel, forwards each kernel to function_registry. The Registration record
 * is the state shared by load_kernel_library and add_kernel: it points at the library path and
 * counts added kernels, and a stored refusal message is reported ahead of the entry point's own
 * status.
 */
#include "program/kernel_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "arvex/kernel_library.hpp"
#include "graph/function_registry.hpp"

namespace arvex {

namespace {

// What the registrar's `add` sees: the library's path and the first refusal.
struct Registration {
  const std::string* path = nullptr;
  std::size_t added = 0;
  std::optional<std::string> refusal;
};

// Called by the library once per kernel through the registrar; returns 1 on a missing name or
// function or a registry refusal, else 0, and counts each success.
int add_kernel(void* context, const char* name, KernelFn kernel) {
  auto& registration = *static_cast<Registration*>(context);
  if (name == nullptr || kernel == nullptr) {
    registration.refusal = "a kernel without a name or a function";
    return 1;
  }
  // The library path travels with the name, so the registry can tell where each kernel came from.
  auto added = function_registry::add(name, kernel, *registration.path);
  if (!added) {
    registration.refusal = std::move(added).error();
    return 1;
  }
  ++registration.added;
  return 0;
}

// Kernels may run until the process ends, so a loaded library is never closed.
void keep_open(void* handle) {
  static std::vector<void*> libraries;
  libraries.push_back(handle);
}

}  // namespace

Expected<KernelLibraryLoad, std::string> load_kernel_library(const std::string& path) {
  if (path.empty()) return KernelLibraryLoad{};
  ::dlerror();
  // Every symbol bound now: a kernel missing one fails here, not in the middle of a run.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return Unexpected{fmt::format("arvex: failed to load kernel library {}: {}\n", path,
                                  error != nullptr ? error : "unknown error")};
  }
  // Kept before the entry-point lookup, so a library without kernels stays loaded as well.
  keep_open(handle);

  void* entry = ::dlsym(handle, kRegisterKernelsSymbol);
  // No entry point is no error: has_entry stays false and kernels 0.
  if (entry == nullptr) return KernelLibraryLoad{};
  void* abi_symbol = ::dlsym(handle, kKernelAbiSymbol);
  if (abi_symbol == nullptr) {
    return Unexpected{fmt::format("arvex: kernel library {} exports {} but not {}; build it with the Arvex SDK\n", path,
                                  kRegisterKernelsSymbol, kKernelAbiSymbol)};
  }
  // The library reports the ABI it was built for by calling its own exported function.
  const std::uint32_t library_abi = reinterpret_cast<ArvexKernelAbiFn>(abi_symbol)();
  if (library_abi != ARVEX_KERNEL_ABI) {
    return Unexpected{fmt::format(
        "arvex: kernel library {} was built for kernel ABI {}, but this arvex-core has kernel ABI {}; rebuild it "
        "against this Arvex\n",
        path, library_abi, ARVEX_KERNEL_ABI)};
  }

  Registration registration{&path, 0, std::nullopt};
  const ArvexKernelRegistrar registrar{ARVEX_KERNEL_ABI, &registration, &add_kernel};
  const int status = reinterpret_cast<ArvexRegisterKernelsFn>(entry)(&registrar);
  // Checked before the status, so a refused kernel is reported with its reason even when the entry
  // point returns 0.
  if (registration.refusal) {
    return Unexpected{fmt::format("arvex: kernel library {}: {}\n", path, *registration.refusal)};
  }
  if (status != 0) {
    return Unexpected{fmt::format("arvex: kernel library {} failed to register its kernels (status {})\n", path, status)};
  }
  return KernelLibraryLoad{true, registration.added};
}

}  // namespace arvex
