// What the running instance does with a later launch of the program that handed over to it.
//
// The single-instance listener (app/platform/single_instance.h) receives the later launch's
// argument list and working directory on its own thread; the shell posts them to the main thread,
// where `single_instance_handler` brings the main window up, opens the folder they name and
// forwards each login call-back link among them to the pages.
//
//   platform.post([&platform, launch] { gui::single_instance_handler(platform, launch, {}); });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/shell_platform.h"
#include "app/platform/single_instance.h"

namespace kelvane::gui {

// What the handler uses of subsystems reached through it. An absent function is a subsystem that
// this build does not have; its step then does nothing.
struct SecondLaunchNeighbours {
  // `auth::parse_auth_callback`: the login session id of a "kelvane://auth/callback?" link, or
  // none for any other text.
  std::function<std::optional<std::string>(std::string_view)> parse_auth_callback{};
};

// On the main thread: shows the main window; opens the folder the arguments name
// (`parse_open_workspace_request`, then `request_open_workspace`); then emits "auth-deeplink" for
// each argument, in order, that is a login call-back link.
void single_instance_handler(platform::ShellPlatform& platform,
                             const platform::SecondLaunch& launch,
                             const SecondLaunchNeighbours& neighbours);

// `route_deep_link_urls`: the deep-link listener's payload, a JSON list of URLs (anything else is
// ignored). For each URL in order: a login call-back shows the main window and emits
// "auth-deeplink" with its session id; else an open link requests its folder; else nothing. This
// platform has no open-URL notifications (links arrive as launch arguments), so nothing
// subscribes it yet.
void route_deep_link_urls(platform::ShellPlatform& platform, std::string_view payload,
                          const SecondLaunchNeighbours& neighbours);

}  // namespace kelvane::gui
