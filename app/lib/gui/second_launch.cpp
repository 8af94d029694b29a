/*
 * Routes folders and login links that arrive from outside to the main window and the pages. Both
 * entry points use the same two outcomes, a folder request or an "auth-deeplink" event, and both
 * skip login links when no parser was supplied. Arguments of a later launch are searched for one
 * folder, while a deep-link payload is handled URL by URL.
 */
#include "app/lib/gui/second_launch.h"

#include "app/kernel_host/events/envelope.h"
#include "app/lib/gui/open_workspace.h"
#include "app/lib/gui/window_lifecycle.h"
#include "app/workspace/open_link.h"
#include "engine/toolkit/json.h"

namespace kelvane::gui {

void single_instance_handler(platform::ShellPlatform& platform,
                             const platform::SecondLaunch& launch,
                             const SecondLaunchNeighbours& neighbours) {
  show_main_window(platform);
  if (auto folder = parse_open_workspace_request(launch.args, launch.cwd)) {
    request_open_workspace(platform, *folder);
  }
  if (!neighbours.parse_auth_callback) return;
  for (const std::string& arg : launch.args) {
    if (auto sid = neighbours.parse_auth_callback(arg)) events::emit_auth_deeplink(platform, *sid);
  }
}

void route_deep_link_urls(platform::ShellPlatform& platform, std::string_view payload,
                          const SecondLaunchNeighbours& neighbours) {
  auto parsed = vintrel::json::parse_strict(payload);
  if (!parsed || !parsed->is_array()) return;
  for (const vintrel::json::Json& entry : *parsed) {
    // This first pass checks the whole list before anything acts on it: a payload of one link and
    // the number 5 is dropped entirely.
    if (!entry.is_string()) return;
  }
  for (const vintrel::json::Json& entry : *parsed) {
    const auto& url = entry.get_ref<const std::string&>();
    if (neighbours.parse_auth_callback) {
      if (auto sid = neighbours.parse_auth_callback(url)) {
        show_main_window(platform);
        events::emit_auth_deeplink(platform, *sid);
        continue;
      }
    }
    if (auto folder = workspace::parse_open_workspace_args(url)) {
      request_open_workspace(platform, *folder);
    }
  }
}

}  // namespace kelvane::gui
