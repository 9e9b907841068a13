#pragma once
// The name the system shows for the calling thread (top -H, perf, gdb): Linux keeps 15 bytes,
// so a longer name is cut. Purely informative; a refusal is ignored.

#include <pthread.h>

#include <string>
#include <string_view>

namespace arvex {

inline void set_thread_name(std::string_view name) {
  constexpr std::size_t kMaxLength = 15;
  const std::string shown(name.substr(0, kMaxLength));
  (void)::pthread_setname_np(::pthread_self(), shown.c_str());
}

}  // namespace arvex
