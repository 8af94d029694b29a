// What the installed, enabled plugins contribute right now: their folders and manifests
// (`installed_plugin_assets`), the skill and command folders a session searches
// (`plugin_asset_dirs`), the command hooks a session runs (`plugin_command_hooks`) and the agents
// they offer as experts (`installed_plugin_experts`).
//
// Nothing is cached: every call reads the user's `installed_plugins.json`, then those of the
// project's own scopes (`.kelvane/plugins` of the session's workspace, never the process's current
// folder), and every manifest anew, so an install, removal, enable or disable is seen at the next
// call. Nothing fails either: an unreadable state file skips its scope, a missing plugin folder
// its entry, a broken manifest counts as the default one, an unreadable or empty agent file is
// left out.
//
// A project's plugin state comes with its repository and its plugins run hooks, so the project
// scopes load only once the user has trusted them as they now read: the state files and the
// manifests of the plugins they record (`project_plugins_state`), recorded by path and content
// hash in `hooks_trust.json` as a project hooks file is. A folder or file a plugin names that
// leads out of the plugin (a link) is left out, logged.
//
// clang-format off
//   for (const InstalledPluginAssets& plugin : installed_plugin_assets(project)) show(plugin.plugin_dir);
//   auto roots = vintrel::skills::skill_discovery_roots(project, plugin_asset_dirs(project));
//   const InstalledPluginExperts experts(project);  // the ExpertCatalog of the session store
// clang-format on
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/kernel_host/plugins/experts.h"
#include "engine/capabilities/cc_hooks/config.h"
#include "engine/capabilities/plugins/manifest.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/toolkit/result.h"

namespace kelvane::plugins {

// One installed, enabled plugin whose folder exists.
struct InstalledPluginAssets {
  vintrel::plugins::PluginManifest manifest;  // the default one when none could be read
  std::string plugin;
  std::string marketplace;
  std::filesystem::path plugin_dir;
  vintrel::plugins::InstallScope scope = vintrel::plugins::InstallScope::User;

  // The manifest's skill folders joined to the plugin folder.
  [[nodiscard]] std::vector<std::filesystem::path> skills_dirs() const;

  friend bool operator==(const InstalledPluginAssets&, const InstalledPluginAssets&) = default;
};

// What the user trusts of a project's plugin scopes: the first state file (the trust record's
// key) and the text shown, each state file and each recorded plugin's manifest under a "== path"
// line.
struct ProjectPluginsState {
  std::filesystem::path file;
  std::string content;
  bool trusted = false;
};

// The project's plugin state as it reads now; none when the project has no state file.
[[nodiscard]] std::optional<ProjectPluginsState>
project_plugins_state(const std::filesystem::path& project);

// The user scope's plugins first, then, with a project whose plugin state is trusted, its project
// scope and its local scope; each in plugin-key order. A plugin installed in two scopes is listed
// twice.
[[nodiscard]] std::vector<InstalledPluginAssets>
installed_plugin_assets(const std::optional<std::filesystem::path>& project);

// Every plugin's skill folders followed by its commands folder, plugin by plugin.
[[nodiscard]] std::vector<std::filesystem::path>
plugin_asset_dirs(const std::optional<std::filesystem::path>& project);

// The inline "command" hooks of every plugin's manifest, with the plugin folder as their root.
[[nodiscard]] std::vector<vintrel::cc_hooks::HookConfig>
plugin_command_hooks(const std::optional<std::filesystem::path>& project);

// The agent files of every plugin (".md" files of its agent folders, sorted, or named files).
[[nodiscard]] std::vector<ExpertSpec>
installed_plugin_experts(const std::optional<std::filesystem::path>& project);

struct AgentFrontMatter {
  std::string description;          // empty when absent
  std::optional<std::string> name;  // none when absent or empty
  std::string body;
};

// The "---" block of "name:" and "description:" lines at the very start of an agent or persona
// file, and the text after it; a file without a closed block is all body.
[[nodiscard]] AgentFrontMatter parse_front_matter(std::string_view text);

// The value without one pair of enclosing double or single quotes.
[[nodiscard]] std::string_view unquote(std::string_view value);

// Why a file could not be read as text: the system's error text, or "stream did not contain
// valid UTF-8" for other bytes.
struct FileReadError {
  std::string reason;
};

// The whole file as UTF-8 text.
[[nodiscard]] vintrel::Result<std::string, FileReadError>
read_utf8_file(const std::filesystem::path& path);

// The experts of the plugins installed now, read at every call: the user's, and those of the
// project's trusted plugin state when a project is given.
class InstalledPluginExperts final : public ExpertCatalog {
 public:
  InstalledPluginExperts() = default;
  explicit InstalledPluginExperts(std::optional<std::filesystem::path> project)
      : project_(std::move(project)) {}
  [[nodiscard]] std::vector<ExpertSpec> installed_plugin_experts() const override;

 private:
  std::optional<std::filesystem::path> project_;
};

}  // namespace kelvane::plugins
