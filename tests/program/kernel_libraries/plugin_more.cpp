// A second kernel library, loaded beside the first with --kernel-library.
#include "arvex/typed_kernel.hpp"

ARVEX_KERNEL("plugin_double", [](std::int32_t x) { return 2 * x; });
