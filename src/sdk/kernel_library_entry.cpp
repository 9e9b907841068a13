// The part of the kernel SDK compiled into every kernel library. A library's kernels register
// themselves at static initialisation with ARVEX_REGISTER_KERNEL, which calls
// arvex::register_kernel: here that only collects them (the library never reaches into the
// program's registry; the program exports nothing), and arvex_register_kernels hands them over
// when the program asks. Everything but the two exported functions stays hidden in the library.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arvex/kernel_library.hpp"
#include "arvex/register_kernel.hpp"

namespace arvex {

namespace {

std::vector<std::pair<std::string, KernelFn>>& collected() {
  static std::vector<std::pair<std::string, KernelFn>> kernels;  // in registration order
  return kernels;
}

}  // namespace

bool register_kernel(std::string_view name, KernelFn kernel) noexcept {
  try {
    collected().emplace_back(std::string(name), kernel);
  } catch (...) {
    return false;  // out of memory at load time: the kernel is missing, and the graph says so
  }
  return true;
}

}  // namespace arvex

ARVEX_KERNEL_LIBRARY_EXPORT std::uint32_t arvex_kernel_abi() { return ARVEX_KERNEL_ABI; }

ARVEX_KERNEL_LIBRARY_EXPORT int arvex_register_kernels(const ArvexKernelRegistrar* registrar) {
  if (registrar == nullptr || registrar->add == nullptr) return 1;
  for (const auto& [name, kernel] : arvex::collected()) {
    if (registrar->add(registrar->context, name.c_str(), kernel) != 0) return 1;
  }
  return 0;
}
