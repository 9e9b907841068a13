#pragma once
// The one mapping from the command line onto the run's settings: every option that shapes the
// run lands in RunConfig here, and nowhere else. Start-up calls it once the graph is loaded.

#include <cstddef>

#include "program/args.hpp"
#include "runtime/run_config.hpp"

namespace arvex {

// UDP receiver threads only make sense with a network source: without one the run gets none,
// whatever --receiver-threads says.
constexpr std::size_t effective_receiver_threads(std::size_t requested, bool has_network_config) noexcept {
  return has_network_config ? requested : 0;
}

// The settings the options ask for; `has_network_config` says whether the graph has a network
// source. --max-runtime 0 means no limit.
RunConfig run_config_from(const Args& args, bool has_network_config);

}  // namespace arvex
