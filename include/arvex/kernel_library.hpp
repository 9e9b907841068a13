#pragma once
// The contract between arvex-core and a kernel library (the file given to --dylib): two
// exported C functions, looked up by name after the library is opened.
//
//   std::uint32_t arvex_kernel_abi(void);
//       The kernel ABI the library was built for (ARVEX_KERNEL_ABI of its headers). A library
//       built for another ABI than the program's is refused before it is asked for kernels.
//   int arvex_register_kernels(const ArvexKernelRegistrar* registrar);
//       Hands every kernel of the library to the program through registrar->add, then returns
//       0; returns non-zero as soon as add refuses one (the program then says why).
//
// A library built with the SDK (Arvex::sdk, or arvex_add_kernel_library in CMake) gets both
// functions from it: its kernels register themselves with ARVEX_REGISTER_KERNEL or
// ARVEX_KERNEL, exactly as built-in kernels do, and the SDK hands them over. The one other
// thing program and library share is the value layout of CmTypes, which the ABI number
// stands for.

#include <cstdint>

#include "arvex/cm_types.hpp"
#include "arvex/kernel.hpp"

// Raised whenever the layout of CmTypes or the kernel signature changes.
#define ARVEX_KERNEL_ABI 1u

#define ARVEX_KERNEL_LIBRARY_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {

// What the program passes to arvex_register_kernels. `add` returns 0 when the kernel was
// registered and non-zero when the program refuses it (a name already taken).
struct ArvexKernelRegistrar {
  std::uint32_t abi;
  void* context;
  int (*add)(void* context, const char* name, arvex::KernelFn kernel);
};

using ArvexKernelAbiFn = std::uint32_t (*)();
using ArvexRegisterKernelsFn = int (*)(const ArvexKernelRegistrar*);
}

namespace arvex {

inline constexpr const char* kKernelAbiSymbol = "arvex_kernel_abi";
inline constexpr const char* kRegisterKernelsSymbol = "arvex_register_kernels";

}  // namespace arvex
