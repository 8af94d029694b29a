/*
 * Shows or hides the main window through the platform, looking it up by label on each call so that
 * a missing window is no error.
 */
#include "app/lib/gui/window_lifecycle.h"

#include <string>

#include "app/context/app_config.h"

namespace kelvane::gui {
namespace {

bool has_main_window(const platform::ShellPlatform& platform) {
  return platform::has_window(platform, context::kMainWindowLabel);
}

}  // namespace

void show_main_window(platform::ShellPlatform& platform) {
  const std::string_view main = context::kMainWindowLabel;
  if (!has_main_window(platform)) return;
  if (auto minimized = platform.is_minimized(main); minimized && *minimized) {
    (void)platform.unminimize_window(main);
  }
  (void)platform.show_window(main);
  (void)platform.focus_window(main);
}

bool hide_main_window(platform::ShellPlatform& platform,
                      const std::atomic<bool>& exit_in_progress) {
  if (exit_in_progress.load()) return false;
  const std::string_view main = context::kMainWindowLabel;
  // With no window there is nothing to hide, yet the close still counts as prevented.
  if (!has_main_window(platform)) return true;
  auto fullscreen = platform.is_fullscreen(main);
  if (!fullscreen || !*fullscreen) {
    (void)platform.hide_window(main);
    return true;
  }
  (void)platform.set_fullscreen(main, false);
  // The hide runs after this function has returned, so the callback's reference needs the platform
  // to outlive the delay. The caller gets true before the window is hidden.
  platform.post_after(kHideAfterFullscreen,
                      [&platform, main] { (void)platform.hide_window(main); });
  return true;
}

}  // namespace kelvane::gui
