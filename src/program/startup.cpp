/*
 * Start-up in a fixed order on the main thread: logger, optional redirection of standard output to
 * a file, embedded Python, the bridge ABI check on --dylib, the kernel libraries, then the graph
 * from JSON, optional printouts and the option checks, ending in the RunConfig. Each configuration
 * error writes its message to standard error and returns status 1; --list-kernels returns 0 after
 * printing, so main exits without running. The redirect is held in the returned StartupState, and
 * the arguments move into it last, after every step that reads them.
 */
#include "program/startup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "arvex/fatal.hpp"
#include "instrumentation/monotonic_epoch.hpp"
#include "logging/log.hpp"
#include "program/bridge_abi_check.hpp"
#include "graph/function_registry.hpp"
#include "graph/graph_dot.hpp"
#include "program/embedded_python.hpp"
#include "program/kernel_library.hpp"
#include "program/run_settings.hpp"
#include "support/write_file.hpp"

namespace arvex {

namespace {

constexpr std::string_view kLogTarget = "arvex_core";
constexpr std::string_view kResolutionStrategy = "multi-slot-batch";
constexpr int kConfigurationErrorStatus = 1;

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void print_inits(const GraphSpec& graph_spec) {
  // Begins with a blank line, then the graph text, then each init object numbered from 0.
  std::string text(1, '\n');
  text += graph_spec.graph.graph_text();
  text += "\nInitialized Objects:\n";
  for (std::size_t i = 0; i < graph_spec.init_objects.size(); ++i) {
    text += fmt::format("  {}: {}\n", i, debug_string(graph_spec.init_objects[i]));
  }
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One line per kernel, names aligned: the name, then where it comes from.
void print_kernels() {
  const std::vector<function_registry::Entry> entries = function_registry::entries();
  std::size_t width = 0;
  // The longest name sets the column: with "add" and "multiply" the width is 8, so "add" gets five
  // spaces of padding before the two-space gap and its origin.
  for (const auto& entry : entries) width = std::max(width, entry.name.size());
  std::string text;
  for (const auto& entry : entries) text += fmt::format("{:<{}}  {}\n", entry.name, width, entry.origin);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Expected<StartupState, int> start_up(Args args) {
  StartupState state;

  // Debug level with --debug, else info; the second value says whether log output goes to standard
  // output.
  auto logger = log::install_logger({args.debug ? log::Level::Debug : log::Level::Info, args.output == "stdout"});
  if (!logger) fatal_stop("Unable to install global subscriber", logger.error());

  // Any value but "stdout" is a file path; the redirect stays in the state, and destroying that
  // state puts standard output back.
  if (args.output != "stdout") {
    auto file = StdoutRedirect::create_file(args.output);
    if (!file) fatal_stop("Failed to create output file", file.error());
    ARVEX_LOG_DEBUG(kLogTarget, "output file opened");
    auto redirect = StdoutRedirect::redirect_to(std::move(file).value());
    if (!redirect) fatal_stop("Failed to redirect stdout", redirect.error());
    state.redirect.emplace(std::move(redirect).value());
  }

  const PythonVersion python = start_embedded_python();

  // The value is empty when --dylib is no Python bridge and holds its ABI number otherwise; an
  // error ends start-up with status 1.
  auto abi = check_python_bridge_abi(args.dylib, python);
  if (!abi) {
    write_stderr(abi.error());
    return Unexpected{kConfigurationErrorStatus};
  }
  if (*abi) ARVEX_LOG_DEBUG(kLogTarget, "Python bridge ABI verified", log::field("abi", fmt::format("0x{:08X}", **abi)));

  // Its kernels join the registry before the graph names them.
  auto library = load_kernel_library(args.dylib);
  if (!library) {
    write_stderr(library.error());
    return Unexpected{kConfigurationErrorStatus};
  }
  if (library->has_entry) {
    ARVEX_LOG_INFO(kLogTarget, "kernel library loaded", log::field("path", args.dylib),
                   log::field("kernels", library->kernels));
  } else if (!args.dylib.empty() && !*abi) {
    ARVEX_LOG_WARN(kLogTarget, "the --dylib library exports no kernels (no arvex_register_kernels) and is no Python bridge",
                   log::field("path", args.dylib));
  }
  // A library named only to add kernels and adding none is a mistake.
  for (const std::string& path : args.kernel_libraries) {
    auto more = load_kernel_library(path);
    if (more && !more->has_entry) {
      more = Unexpected{fmt::format("arvex: kernel library {} exports no arvex_register_kernels; build it with the Arvex SDK\n",
                                    path)};
    }
    if (!more) {
      write_stderr(more.error());
      return Unexpected{kConfigurationErrorStatus};
    }
    ARVEX_LOG_INFO(kLogTarget, "kernel library loaded", log::field("path", path), log::field("kernels", more->kernels));
  }
  // Listed after every library has loaded, so their kernels appear; status 0 makes main stop
  // without running.
  if (args.list_kernels) {
    print_kernels();
    return Unexpected{0};
  }

  // Kernels and Python code started later find the kernel library through it.
  ::setenv("PLUGIN_LIB", args.dylib.c_str(), 1);

  ARVEX_LOG_DEBUG(kLogTarget, "starting graph initialization");
  // The worker count goes to the loader along with the graph file path.
  auto graph_spec = from_json(args.json, args.workers);
  if (!graph_spec) fatal_stop("Failed to parse graph from JSON file", graph_spec.error());
  state.graph = std::move(graph_spec).value();
  ARVEX_LOG_DEBUG(kLogTarget, "graph initialized");

  if (args.inits) print_inits(state.graph);
  if (args.dump_dot) {
    if (auto written = write_text_file(*args.dump_dot, graph_to_dot(state.graph.graph)); !written) {
      write_stderr(written.error() + "\n");
      return Unexpected{kConfigurationErrorStatus};
    }
  }
  ARVEX_LOG_DEBUG(kLogTarget, "objects initialized");

  if (args.use_rdtsc) (void)monotonic_epoch();  // fixed now, before any thread starts

  // Only one strategy exists; any other name, for example a typo, is a configuration error naming
  // the available one.
  if (args.resolution_strategy != kResolutionStrategy) {
    write_stderr(fmt::format("Unknown resolution strategy '{}'. Available: {}\n", args.resolution_strategy,
                             kResolutionStrategy));
    return Unexpected{kConfigurationErrorStatus};
  }
  ARVEX_LOG_INFO(kLogTarget, "Strategy: multi-slot-batch (default)");

  // Whether the graph has a network source decides the receiver threads and inline receiving.
  state.config = run_config_from(args, state.graph.graph.network_config() != nullptr);
  state.args = std::move(args);
  return state;
}

}  // namespace arvex
