#pragma once
// SIGINT and SIGTERM end a run cleanly. The first one asks the run to stop: no new frame or task
// starts, running kernels finish, and the program then writes what it writes after a complete
// run (statistics, report, scheduler record, final state dump) and exits with 128 + the signal.
// A second one ends the program at once with that status. A signal the parent set to be ignored
// (a run a shell started in the background ignores SIGINT) stays ignored.

#include <memory>
#include <optional>

namespace arvex {

class SharedData;

// Installs the handlers for the run whose state is `shared`; idempotent. The state is held
// until clear_stop_signal_target() so that a signal never reaches a released run.
void install_stop_signal_handlers(std::shared_ptr<SharedData> shared);
// Detaches the run from the handlers; a later signal only counts as received.
void clear_stop_signal_target();
// The first stop signal received, if any.
std::optional<int> stop_signal_received() noexcept;

}  // namespace arvex
