// The plugin installer: turns a plugin that a registered marketplace offers into a plugin folder
// and records it in the user-scope `installed_plugins.json`; refreshes, uninstalls, switches and
// lists installed plugins.
//
// A plugin whose source is a path of the marketplace (or the marketplace's own repository) is used
// in place, inside the marketplace clone: "marketplaces/{marketplace}[/{path}]". Every other
// plugin is fetched into "installed/{marketplace}/{plugin}": cloned with git (url, git, github),
// one sub-folder of a repository through a sparse checkout (git-subdir), or copied from a folder
// of this machine (local). A copy takes regular files and folders only: a symbolic link inside the
// source is skipped, so a plugin can neither pull in files from elsewhere nor loop. An install or
// update is refused, and records nothing, when the placed folder does not exist or its manifest
// does not read; a fetched copy that fails so is removed again.
//
// A recursive removal is only ever of a folder strictly inside "installed/" of the plugin home,
// checked after the names are read from the state file, so a damaged or hostile record cannot
// make it delete anything else.
//
// The installer takes no lock; its callers hold `plugin_lock` over a whole operation.
//
// clang-format off
//   const std::lock_guard lock(vintrel::plugins::plugin_lock());
//   VINTREL_TRY(InstalledPluginInfo info, installer::install("review", "official"));
// clang-format on
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/plugins/marketplace.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/toolkit/result.h"

namespace kelvane::plugin_install {

using vintrel::Result;
using vintrel::plugins::PluginError;

struct InstalledPluginInfo {
  std::string name;  // sanitised
  std::string marketplace;
  std::string plugin_dir;  // relative to the scope root
  std::optional<std::string> version;
  bool enabled = true;
  vintrel::plugins::InstallScope scope = vintrel::plugins::InstallScope::User;

  friend bool operator==(const InstalledPluginInfo&, const InstalledPluginInfo&) = default;
};

// A failure described by `text` alone, with no cause.
[[nodiscard]] PluginError plugin_error(std::string text);

// `name` in the sanitised form that keys plugins and marketplaces in the state files.
[[nodiscard]] std::string sanitized(std::string_view name);

// "plugin `{key}` is already installed.\nPS: To reinstall, first run `/plugin uninstall {key}`
// then `/plugin install {key}`".
[[nodiscard]] std::string already_installed_text(std::string_view key);

// The current time in UTC as the state files record it.
[[nodiscard]] std::string now_rfc3339();

// True when `path`, once links, "." and ".." are resolved, lies strictly inside `root`.
[[nodiscard]] bool strictly_inside(const std::filesystem::path& root,
                                   const std::filesystem::path& path);

// Removes `dir` recursively when it exists and lies strictly inside `root` once links, "." and
// ".." are resolved; refuses (and removes nothing) otherwise.
[[nodiscard]] Result<void, PluginError> remove_inside(const std::filesystem::path& root,
                                                      const std::filesystem::path& dir);

namespace installer {

[[nodiscard]] Result<InstalledPluginInfo, PluginError> install(std::string_view name,
                                                               std::string_view marketplace);

// Places the plugin's files; returns its folder relative to the plugin home. Records nothing.
[[nodiscard]] Result<std::string, PluginError>
install_external(std::string_view plugin, std::string_view marketplace,
                 const vintrel::plugins::PluginEntry& entry, std::string_view marketplace_dir,
                 std::string_view marketplace_address);

[[nodiscard]] Result<InstalledPluginInfo, PluginError> update_plugin(std::string_view name,
                                                                     std::string_view marketplace);
[[nodiscard]] Result<void, PluginError> uninstall(std::string_view name,
                                                  std::string_view marketplace);
[[nodiscard]] Result<void, PluginError> set_enabled(std::string_view name,
                                                    std::string_view marketplace, bool enabled);
// User entries, then those of the project and local scopes of `workspace` when one is given (a
// session's workspace). The process's current folder is never read: a program started from a
// terminal inside a repository must not take that repository's records for the user's.
[[nodiscard]] Result<std::vector<InstalledPluginInfo>, PluginError>
list_installed(const std::optional<std::filesystem::path>& workspace);

}  // namespace installer

[[nodiscard]] Result<std::string, PluginError> github_clone_url(std::string_view repo);
[[nodiscard]] Result<void, PluginError> check_source_path(std::string_view path);
[[nodiscard]] std::string normalize_git_url(std::string_view address);
[[nodiscard]] std::string normalize_subdir_path(std::string_view path);
[[nodiscard]] Result<std::string, PluginError> resolve_subdir_repo_url(std::string_view address);
[[nodiscard]] Result<void, PluginError> clone_git_source(std::string_view address,
                                                         const std::filesystem::path& dest,
                                                         const vintrel::plugins::GitPin& pin);
// Copies the folders and regular files below `src`; links and special files are skipped.
[[nodiscard]] Result<void, PluginError> copy_plugin_dir(const std::filesystem::path& src,
                                                        const std::filesystem::path& dest);
[[nodiscard]] bool is_stale_entry(const vintrel::plugins::InstalledPluginEntry& entry);

}  // namespace kelvane::plugin_install
