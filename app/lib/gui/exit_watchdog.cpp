#include "app/lib/gui/exit_watchdog.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "app/diagnostics/diag_log.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/task.h"

namespace kelvane::gui::exit_watchdog {

struct ExitWatchdog::State {
  explicit State(Firing given) : firing(std::move(given)) {}
  Firing firing;
  std::atomic<bool> armed{false};
};

namespace {

// False when the system refused the thread.
bool start_detached(std::string_view name, std::function<void()> work) {
  try {
    std::thread([name, work = std::move(work)] {
      vintrel::set_current_thread_name(name);
      work();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

ExitWatchdog::ExitWatchdog(Firing firing) : state_(std::make_shared<State>(std::move(firing))) {}

bool ExitWatchdog::arm(vintrel::Duration budget) {
  if (state_->armed.exchange(true)) return false;
  // The threads hold the state themselves: nothing they touch goes away before they end.
  (void)start_detached(kThreadName, [state = state_, budget] {
    const vintrel::Clock& clock = *state->firing.clock;
    (void)clock.sleep_for(budget, vintrel::CancellationToken::never());
    (void)start_detached(kLogThreadName, [state] { state->firing.write_log_line(); });
    (void)clock.sleep_for(kLogWait, vintrel::CancellationToken::never());
    state->firing.end_process(0);
  });
  return true;
}

bool ExitWatchdog::armed() const {
  return state_->armed.load();
}

void arm(vintrel::Duration budget) {
  // Never destroyed: its threads may still run while static objects go away at exit.
  static auto* const watchdog = new ExitWatchdog(Firing{
      .clock = std::shared_ptr<const vintrel::Clock>(&vintrel::Clock::real(),
                                                     [](const vintrel::Clock*) {}),
      .write_log_line = [] { diag_log::append_timestamped_line(kExitLog, kForcedExitLine); },
      .end_process =
          [](int status) {
            std::fflush(nullptr);
            ::_exit(status);
          },
  });
  (void)watchdog->arm(budget);
}

}  // namespace kelvane::gui::exit_watchdog
