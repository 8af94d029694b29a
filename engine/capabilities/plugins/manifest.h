// A plugin's manifest, `plugin.json`: the plugin's name and where its skills, commands, agents,
// capability execution definitions and command hooks lie.
//
// The manifest is looked up in the plugin root at ".vintrel-plugin/plugin.json", then
// ".claude-plugin/plugin.json", then "plugin.json"; the first that exists is the one read, and a
// root without any works with the default asset folders. Every path the manifest names must stay
// inside the plugin root: an absolute path, a ".." that climbs out of it or a symbolic link that
// points outside makes the manifest unreadable, so a plugin cannot point the product at another
// file of the machine.
//
// clang-format off
//   auto manifest = load_plugin_manifest(root);
//   if (!manifest) log::line("plugins", manifest.error().message());
//   for (const std::string& skills : manifest->skills_paths()) search(root / skills);
//   for (cc_hooks::HookConfig& hook : plugin_hook_configs(*manifest, root)) hooks.push_back(hook);
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/capabilities/cc_hooks/config.h"
#include "engine/capabilities/plugins/capability_decl.h"
#include "engine/capabilities/plugins/records.h"
#include "engine/toolkit/result.h"

namespace vintrel::plugins {

// One path (a string) or several (an array of strings), kept exactly as written.
using PathOrList = std::variant<std::string, std::vector<std::string>>;

struct CCHookSpec {
  std::string type = "command";
  std::string command;
  std::optional<std::uint64_t> timeout;  // seconds

  friend bool operator==(const CCHookSpec&, const CCHookSpec&) = default;
};

struct CCHookGroup {
  std::optional<std::string> matcher;
  std::vector<CCHookSpec> hooks;

  friend bool operator==(const CCHookGroup&, const CCHookGroup&) = default;
};

// The inline hooks: event name (as written, not checked) to its groups, by name in byte order.
using InlineHooks = std::map<std::string, std::vector<CCHookGroup>>;
// Either a path of a separate hooks file (kept, never opened) or the inline hooks.
struct HooksField {
  std::optional<std::string> file;
  InlineHooks inline_hooks;  // empty in the file form

  friend bool operator==(const HooksField&, const HooksField&) = default;
};

struct PluginManifest {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<PathOrList> skills;
  std::optional<PathOrList> commands;
  std::optional<PathOrList> agents;
  std::vector<CapabilityExecution> capabilities;
  std::optional<HooksField> hooks;

  // The skill folders, relative to the plugin root: the non-empty entries, else "skills".
  [[nodiscard]] std::vector<std::string> skills_paths() const;
  // The agent files and folders, as `skills_paths` with "agents".
  [[nodiscard]] std::vector<std::string> agents_paths() const;
  // The commands folder: the path, or a list's first entry; "commands" when that is empty.
  [[nodiscard]] std::string commands_path() const;

  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

// The type of a hook spec that gives none: "command".
[[nodiscard]] std::string_view default_hook_type();

// The plugin's manifest, or the default one when the root holds none. Fails with "read {path}"
// over the system's error, or "parse {path}" over the reader's error (a path that leaves the root
// among them).
[[nodiscard]] Result<PluginManifest, PluginError>
load_plugin_manifest(const std::filesystem::path& plugin_root);

// The file `load_plugin_manifest` reads: the first candidate that exists inside the root; none
// when the root holds none.
[[nodiscard]] std::optional<std::filesystem::path>
plugin_manifest_file(const std::filesystem::path& plugin_root);

// The command hooks of the inline form, in event, group and spec order: "command" specs under one
// of the runner's events, which run with the plugin root in their environment.
[[nodiscard]] std::vector<cc_hooks::HookConfig>
plugin_hook_configs(const PluginManifest& manifest, const std::filesystem::path& plugin_root);

}  // namespace vintrel::plugins
