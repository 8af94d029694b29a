// The run-event handler: exit requests, the Exit event, the main window's close request, reopening
// and links the system asks the application to open.
//
// A request to quit without a code (a signal, the window system, the menu's quit item) is
// prevented once: the exit flag is set, the watchdog armed and an exit with code 0 requested,
// which then passes. A request with a code, and every request once the flag is set, passes.
//
//   RunHandlers run{platform, EXIT_IN_PROGRESS, exit_watchdog::arm, [&] { exit_sequence(); }};
//   platform.on_run_event([&](const RunEvent& event) { return run_event_handler(run, event); });
#pragma once

#include <atomic>
#include <functional>

#include "app/platform/shell_platform.h"
#include "engine/toolkit/clock.h"

namespace kelvane::gui {

struct RunHandlers {
  platform::ShellPlatform& platform;
  std::atomic<bool>& exit_in_progress;
  std::function<void(vintrel::Duration)> arm_watchdog;
  // The orderly exit (`run_exit_sequence`), on the Exit event.
  std::function<void()> exit_sequence;
};

// True when the event's default is prevented. Window moves and resizes are not handled here.
bool run_event_handler(const RunHandlers& run, const platform::RunEvent& event);

}  // namespace kelvane::gui
