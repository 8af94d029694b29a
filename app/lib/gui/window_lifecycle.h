// Bringing the main window up and putting it away, as the run events, a second launch, an
// open-workspace request and the tray do.
//
//   gui::show_main_window(platform);  // unminimised, shown and focused; failures ignored
//   if (gui::hide_main_window(platform, EXIT_IN_PROGRESS)) return true;  // the close is prevented
//
// The activation-policy steps of the desktop this was first written for (a Dock icon, or none
// while the window is hidden) have no counterpart on Linux and are left out.
#pragma once

#include <atomic>
#include <chrono>

#include "app/platform/shell_platform.h"

namespace kelvane::gui {

// The process's flag that the exit has begun (`EXIT_IN_PROGRESS`): set by the first exit request
// without a code, the tray's quit item and the exit sequence; never cleared. Handlers take the
// flag they act on as an argument, so that tests have one of their own.
inline std::atomic<bool> EXIT_IN_PROGRESS{false};

// Leaving full screen is animated: hiding at once would leave the window in a half state.
inline constexpr std::chrono::milliseconds kHideAfterFullscreen{700};

// Looks up the window labelled "main" (nothing happens without one), unminimises it when it is
// minimised (a failed query counts as not minimised), shows it and gives it the focus. Every
// failure is ignored and every step runs whatever the earlier ones gave.
void show_main_window(platform::ShellPlatform& platform);

// The close request of the main window. Once the exit has begun the window closes (false).
// Otherwise the close is prevented (true) and the window hidden: at once, or, in full screen,
// after leaving full screen and `kHideAfterFullscreen`. A failed full-screen query counts as not
// full screen; every other failure is ignored.
[[nodiscard]] bool hide_main_window(platform::ShellPlatform& platform,
                                    const std::atomic<bool>& exit_in_progress);

}  // namespace kelvane::gui
