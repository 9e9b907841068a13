#include "program/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "runtime/shared_data.hpp"

namespace arvex {

namespace {

std::atomic<int> RECEIVED{0};
std::atomic<SharedData*> TARGET{nullptr};
// Keeps the run the handlers point at alive until they are detached.
std::shared_ptr<SharedData> TARGET_HOLD;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<SharedData*>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the handler touches only lock-free atomics");

extern "C" void on_stop_signal(int signal) {
  int none = 0;
  if (!RECEIVED.compare_exchange_strong(none, signal)) ::_exit(128 + signal);  // the second one
  if (SharedData* shared = TARGET.load()) {
    shared->telemetry.stop_signal.store(signal);
    shared->shutdown.store(true);
  }
}

void install(int signal) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return;
  if (current.sa_handler == SIG_IGN) return;  // ignored by whoever started us: keep it so
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)::sigaction(signal, &action, nullptr);
}

}  // namespace

void install_stop_signal_handlers(std::shared_ptr<SharedData> shared) {
  TARGET_HOLD = std::move(shared);
  TARGET.store(TARGET_HOLD.get());
  install(SIGINT);
  install(SIGTERM);
  // A signal that came before the target was set still stops the run.
  if (const int early = RECEIVED.load(); early != 0) {
    TARGET_HOLD->telemetry.stop_signal.store(early);
    TARGET_HOLD->shutdown.store(true);
  }
}

void clear_stop_signal_target() {
  TARGET.store(nullptr);
  TARGET_HOLD.reset();
}

std::optional<int> stop_signal_received() noexcept {
  const int signal = RECEIVED.load();
  if (signal == 0) return std::nullopt;
  return signal;
}

}  // namespace arvex
