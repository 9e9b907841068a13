// A kernel library whose kernel takes the name of a built-in one.
#include "arvex/register_kernel.hpp"

namespace {
void my_noop(const arvex::CmTypes* /*args*/, std::size_t /*count*/, arvex::CmTypes* /*result*/) {}
}  // namespace

ARVEX_REGISTER_KERNEL("noop", my_noop);
