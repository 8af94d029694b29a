// The open-workspace routing: which folder a launch asks to open, and handing it to the window.
//
// A folder can be asked for on the command line ("--open DIR", a bare path, a "kelvane://open?"
// link), by a second launch, or by the system. `request_open_workspace` keeps the request in the
// process's one pending slot (so a page that loads later still finds it), brings the main window
// up and emits "open-workspace" to every window; `take_pending_open_workspace` is the slot's only
// reader.
//
//   if (auto folder = gui::parse_open_workspace_request(launch.args, launch.cwd)) {
//     gui::request_open_workspace(platform, *folder);
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/ipc/handler_registry.h"
#include "app/platform/shell_platform.h"

namespace kelvane::gui {

// The folder that an argument list (program path first) and its working directory name, or none.
// Scans the arguments after the program path: "--open" takes the next one (none when there is
// none); another argument beginning with "-" is skipped; a "kelvane://" argument answers the
// folder of its open link, else the scan goes on; any other argument, the empty one included, is
// the candidate. The candidate is resolved against the working directory.
[[nodiscard]] std::optional<std::string>
parse_open_workspace_request(const std::vector<std::string>& args,
                             const std::optional<std::string>& working_dir);

// Stores `path` (invalid UTF-8 replaced) in the pending slot, replacing an earlier request, shows
// the main window and emits "open-workspace" {"path"} to every window; a failed emit is ignored.
void request_open_workspace(platform::ShellPlatform& platform, std::string_view path);

// The pending request, emptying the slot; none when there is none.
[[nodiscard]] std::optional<std::string> take_pending_open_workspace();

// Registers the shell's own commands: `take_pending_open_workspace`, through which a page that was
// not listening when a folder was asked for fetches it once (text, or null when none waits), and
// `menu_set_update_available` (`register_menu_commands`).
void register_shell_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::gui
