/* A kernel library built for another kernel ABI: asked for its ABI only, never for kernels. */
#include <stdint.h>

__attribute__((visibility("default"))) uint32_t arvex_kernel_abi(void) { return 999u; }
__attribute__((visibility("default"))) int arvex_register_kernels(const void* registrar) {
  (void)registrar;
  return 1;
}
