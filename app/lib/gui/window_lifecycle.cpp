#include "app/lib/gui/window_lifecycle.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/context/app_config.h"

namespace kelvane::gui {

void show_main_window(platform::ShellPlatform& platform) {
  const std::vector<std::string> labels = platform.window_labels();
  const std::string_view main = context::kMainWindowLabel;
  if (std::find(labels.begin(), labels.end(), main) == labels.end()) return;
  if (auto minimized = platform.is_minimized(main); minimized && *minimized) {
    (void)platform.unminimize_window(main);
  }
  (void)platform.show_window(main);
  (void)platform.focus_window(main);
}

}  // namespace kelvane::gui
