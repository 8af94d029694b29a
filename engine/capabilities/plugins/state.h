// The plugin home and the two state files kept there: `marketplaces.json`, the registry of the git
// marketplaces the user added, and `installed_plugins.json`, the record of installed plugins (and,
// read only, its copies in a project's ".kelvane/plugins" and ".kelvane/plugins/local").
//
// Nothing here keeps state: every change loads a file, changes the record and saves it whole,
// under `plugin_lock` when it belongs to a plugin operation. A missing file reads as empty; an
// unreadable one is an error for whoever reads it and is never reset. A save replaces the file
// atomically, so a crash leaves the old content or the new one; a save over a file that cannot be
// read first keeps that file aside under a ".corrupt" name, so that what the user had is never
// lost.
//
// clang-format off
//   const std::lock_guard lock(plugin_lock());
//   auto file = state::load_installed_plugins_file(*installed_plugins_file_path());
//   if (!file) return Err(file.error());
//   file->plugins[plugin_key(name, marketplace)] = entry;
//   if (auto saved = state::save_installed_plugins_file(path, *file); !saved) ...
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/plugins/records.h"
#include "engine/toolkit/result.h"

namespace vintrel::plugins {

enum class InstallScope : std::uint8_t { User, Project, Local };

// "user", "project" or "local".
[[nodiscard]] std::string_view install_scope_name(InstallScope scope);

struct MarketplaceEntry {
  std::string source;  // the git address, as the user gave it
  std::string added_at;
  std::string git_commit;
  std::vector<std::string> plugins;  // sanitised names, in manifest order

  friend bool operator==(const MarketplaceEntry&, const MarketplaceEntry&) = default;
};

struct MarketplacesFile {
  std::uint32_t version = 1;
  std::map<std::string, MarketplaceEntry> marketplaces;  // by sanitised name

  friend bool operator==(const MarketplacesFile&, const MarketplacesFile&) = default;
};

struct InstalledPluginEntry {
  std::string marketplace;
  std::string plugin;
  std::string plugin_dir;  // relative to the scope root, unless absolute
  std::string installed_at;
  InstallScope scope = InstallScope::User;
  bool enabled = true;
  std::optional<std::string> version;

  friend bool operator==(const InstalledPluginEntry&, const InstalledPluginEntry&) = default;
};

struct InstalledPluginsFile {
  std::uint32_t version = 1;
  std::map<std::string, InstalledPluginEntry> plugins;  // by plugin key
  std::set<std::string> user_removed;                   // plugin keys the user uninstalled

  friend bool operator==(const InstalledPluginsFile&, const InstalledPluginsFile&) = default;
};

// The plugin home: the engine home joined with "plugins".
[[nodiscard]] std::optional<std::filesystem::path> plugin_home();
[[nodiscard]] std::optional<std::filesystem::path> marketplaces_file_path();
[[nodiscard]] std::optional<std::filesystem::path> marketplaces_dir();
[[nodiscard]] std::optional<std::filesystem::path> installed_plugins_file_path();
// A project's own plugins folder for `scope`; none for the user scope, whose root is the home.
[[nodiscard]] std::optional<std::filesystem::path>
scope_plugins_dir(const std::filesystem::path& project, InstallScope scope);
[[nodiscard]] std::optional<std::filesystem::path>
scope_installed_plugins_file_path(const std::filesystem::path& project, InstallScope scope);

// The sanitised plugin name, "@" and the marketplace name.
[[nodiscard]] std::string plugin_key(std::string_view plugin, std::string_view marketplace);

// Orders the plugin operations that read, change and save the state files or plugin folders.
[[nodiscard]] std::mutex& plugin_lock();

namespace marketplace {
// ASCII letters, digits and "_" stay; every other character becomes "-".
[[nodiscard]] std::string sanitize_name(std::string_view text);
}  // namespace marketplace

namespace state {

// The file, or the empty one (version 1) when it does not exist. Fails with "read {path}" or
// "parse {path}".
[[nodiscard]] Result<MarketplacesFile, PluginError>
load_marketplaces_file(const std::filesystem::path& path);
[[nodiscard]] Result<InstalledPluginsFile, PluginError>
load_installed_plugins_file(const std::filesystem::path& path);

// Writes the whole file as indented JSON, keeping an unreadable file it replaces aside first.
[[nodiscard]] Result<void, PluginError> save_marketplaces_file(const std::filesystem::path& path,
                                                               const MarketplacesFile& file);
[[nodiscard]] Result<void, PluginError>
save_installed_plugins_file(const std::filesystem::path& path, const InstalledPluginsFile& file);

// Replaces the file's content atomically, creating missing folders. Fails with "path has no parent
// directory: {path}" and writes nothing when the path names no folder.
[[nodiscard]] Result<void, PluginError> write_atomic(const std::filesystem::path& path,
                                                     std::string_view bytes);

// `write_atomic`, after keeping the file at `path` aside when it is there and `readable` says it
// cannot be read: it is copied to "{name}.corrupt" (or "{name}.corrupt.2" and on, never over an
// earlier one). A file that cannot be kept aside is not replaced.
[[nodiscard]] Result<void, PluginError>
replace_state_file(const std::filesystem::path& path, std::string_view bytes,
                   const std::function<bool(const std::filesystem::path&)>& readable);

}  // namespace state
}  // namespace vintrel::plugins
