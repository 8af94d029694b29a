#include "app/lib/gui/second_launch.h"

#include "app/kernel_host/events/envelope.h"
#include "app/lib/gui/open_workspace.h"
#include "app/lib/gui/window_lifecycle.h"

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

}  // namespace kelvane::gui
