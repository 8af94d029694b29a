// The skill and command folders of the installed, enabled plugins of the user scope, in the order
// of `installed_plugins.json` (by plugin key): each plugin's "skills" then "commands" folder. What
// a session's skill search adds after the standard folders.
//
//   auto roots = vintrel::skills::skill_discovery_roots(project, installed_skill_dirs());
#pragma once

#include <filesystem>
#include <vector>

namespace kelvane::plugin_install {

// Reads the state file afresh; a missing or unreadable one contributes nothing.
[[nodiscard]] std::vector<std::filesystem::path> installed_skill_dirs();

}  // namespace kelvane::plugin_install
