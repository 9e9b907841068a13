// A kernel library as a user writes one: kernels registered like built-in ones, built with
// arvex_add_kernel_library and loaded with --dylib.
#include <cstdio>
#include <stdexcept>

#include "arvex/cm_types.hpp"
#include "arvex/register_kernel.hpp"
#include "arvex/typed_kernel.hpp"

namespace {

// The sum of two i32 values.
void plugin_add_i32(const arvex::CmTypes* args, std::size_t count, arvex::CmTypes* result) {
  if (count != 2) throw std::invalid_argument("plugin_add_i32 takes two values");
  *result = arvex::CmTypes::make_i32(args[0].get_i32() + args[1].get_i32());
}

// Prints its one i32 argument, so that a test sees the value that reached it.
void plugin_print_i32(const arvex::CmTypes* args, std::size_t count, arvex::CmTypes* /*result*/) {
  if (count != 1) throw std::invalid_argument("plugin_print_i32 takes one value");
  std::printf("plugin sum %d\n", args[0].get_i32());
  std::fflush(stdout);
}

void plugin_throw(const arvex::CmTypes* /*args*/, std::size_t /*count*/, arvex::CmTypes* /*result*/) {
  throw std::runtime_error("the plugin kernel gave up");
}

}  // namespace

ARVEX_REGISTER_KERNEL("plugin_add_i32", plugin_add_i32);
ARVEX_REGISTER_KERNEL("plugin_print_i32", plugin_print_i32);
ARVEX_REGISTER_KERNEL("plugin_throw", plugin_throw);
ARVEX_KERNEL("plugin_scale", [](float x, float gain) { return x * gain; });
