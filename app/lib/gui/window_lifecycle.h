// Bringing the main window up, as a second launch, an open-workspace request and the tray do.
//
//   gui::show_main_window(platform);  // unminimised, shown and focused; failures ignored
//
// The activation-policy step of the desktop this was first written for (a Dock icon again) has
// no counterpart on Linux and is left out.
#pragma once

#include "app/platform/shell_platform.h"

namespace kelvane::gui {

// Looks up the window labelled "main" (nothing happens without one), unminimises it when it is
// minimised (a failed query counts as not minimised), shows it and gives it the focus. Every
// failure is ignored and every step runs whatever the earlier ones gave.
void show_main_window(platform::ShellPlatform& platform);

}  // namespace kelvane::gui
