/*
 * Reads a plugin's manifest and answers questions about it: which asset folders to search and
 * which hooks to run. `load_plugin_manifest` picks the first candidate present and hands its text
 * to `parse_manifest`, which parses it, refuses repeated keys, decodes it and then checks the
 * named paths against the plugin root. The path methods apply the default folders only when asked,
 * so the manifest itself keeps what was written. Hooks are decoded loosely and filtered later, in
 * `plugin_hook_configs`.
 */
#include "engine/capabilities/plugins/manifest.h"

#include <array>
#include <utility>

#include "engine/toolkit/json.h"

namespace vintrel::json {

template <>
struct Decoder<plugins::CCHookSpec> {
  static Result<plugins::CCHookSpec, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader object(value, std::string(path));
    plugins::CCHookSpec spec;
    // The type is not checked here. A spec of another type decodes normally and is passed over in
    // `plugin_hook_configs`.
    spec.type = object.value_or<std::string>("type", std::string(plugins::default_hook_type()));
    spec.command = object.required<std::string>("command");
    spec.timeout = object.optional<std::uint64_t>("timeout");
    return object.finish(std::move(spec));
  }
};

template <>
struct Decoder<plugins::CCHookGroup> {
  static Result<plugins::CCHookGroup, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader object(value, std::string(path));
    plugins::CCHookGroup group;
    group.matcher = object.optional<std::string>("matcher");
    // The key must be there, but its array may be empty; such a group yields no hooks.
    group.hooks = object.required<std::vector<plugins::CCHookSpec>>("hooks");
    return object.finish(std::move(group));
  }
};

template <>
struct Decoder<plugins::PathOrList> {
  // Tries the string form, then the list. The list's own error is dropped in favour of one
  // mismatch for the whole field, so ["a", 1] is reported at the field and not at element 1.
  static Result<plugins::PathOrList, JsonError> decode(const Json& value, std::string_view path) {
    if (value.is_string()) {
      return plugins::PathOrList(std::in_place_index<0>, value.get_ref<const std::string&>());
    }
    if (auto list = json::decode<std::vector<std::string>>(value, path)) {
      return plugins::PathOrList(std::move(list).value());
    }
    return Err(plugins::untagged_mismatch("PathOrList", path));
  }
};

template <>
struct Decoder<plugins::HooksField> {
  // A string becomes the file form and an object the inline form. An empty object is valid and
  // gives neither a file nor hooks.
  static Result<plugins::HooksField, JsonError> decode(const Json& value, std::string_view path) {
    if (value.is_string()) {
      return plugins::HooksField{value.get<std::string>(), {}};
    }
    if (!value.is_object()) return Err(plugins::untagged_mismatch("HooksField", path));
    plugins::HooksField hooks;
    for (const auto& [event, groups] : value.items()) {
      auto decoded = json::decode<std::vector<plugins::CCHookGroup>>(groups, path);
      // One bad group fails the whole field, and the error carries the field's path instead of the
      // group's.
      if (!decoded) return Err(plugins::untagged_mismatch("HooksField", path));
      hooks.inline_hooks[event] = std::move(decoded).value();
    }
    return hooks;
  }
};

}  // namespace vintrel::json

namespace vintrel::plugins {
namespace {

using json::Json;
using json::JsonError;

// The entries of a path field in order, a single path as a list of one.
std::vector<std::string> path_entries(const PathOrList& field) {
  if (const auto* single = std::get_if<std::string>(&field)) return {*single};
  return std::get<std::vector<std::string>>(field);
}

// The order is the priority. `load_plugin_manifest` and `plugin_manifest_file` share this list so
// that they agree on which file counts.
constexpr std::array<std::string_view, 3> kManifestCandidates = {
    ".vintrel-plugin/plugin.json", ".claude-plugin/plugin.json", "plugin.json"};

// The entries of a path field with the empty ones left out, or the fallback alone.
std::vector<std::string> non_empty_or(const std::optional<PathOrList>& field,
                                      std::string_view fallback) {
  std::vector<std::string> paths;
  if (field) {
    for (const std::string& path : path_entries(*field)) {
      if (!path.empty()) paths.push_back(path);
    }
  }
  // ["", "a"] gives ["a"], while [""], [] and an absent field all give the fallback, so the result
  // is never empty.
  if (paths.empty()) paths.emplace_back(fallback);
  return paths;
}

// A repeated key that the manifest refuses: one in the manifest itself or in a capability
// definition. Within the hooks every fault is the hooks field's; the event map keeps its last.
std::optional<JsonError> refused_repeat(const std::vector<json::DuplicateKey>& repeats) {
  for (const json::DuplicateKey& repeated : repeats) {
    const std::string& at = repeated.object_path;
    if (at == "$" || is_array_element_of(at, "$.capabilities")) return repeated.error;
    // The trailing dot limits this to objects below an event, such as "$.hooks.Stop[0]". A
    // repeated event name is recorded at "$.hooks" itself, does not match and is let through.
    if (at.starts_with("$.hooks.")) return untagged_mismatch("HooksField", "$.hooks");
  }
  return std::nullopt;
}

// No key is required, so {} decodes to the default manifest.
Result<PluginManifest, JsonError> decode_manifest(const Json& value) {
  json::ObjectReader object(value, "$");
  PluginManifest manifest;
  manifest.name = object.optional<std::string>("name");
  manifest.version = object.optional<std::string>("version");
  manifest.description = object.optional<std::string>("description");
  manifest.skills = object.optional<PathOrList>("skills");
  manifest.commands = object.optional<PathOrList>("commands");
  manifest.agents = object.optional<PathOrList>("agents");
  manifest.capabilities = object.value_or<std::vector<CapabilityExecution>>("capabilities", {});
  manifest.hooks = object.optional<HooksField>("hooks");
  return object.finish(std::move(manifest));
}

// Every path the manifest names, each of which must stay inside the plugin root.
std::vector<std::string> named_paths(const PluginManifest& manifest) {
  std::vector<std::string> paths;
  for (const auto* field : {&manifest.skills, &manifest.commands, &manifest.agents}) {
    if (!*field) continue;
    for (const std::string& path : path_entries(**field)) paths.push_back(path);
  }
  // The hooks file is checked like the other paths although nothing here opens it.
  if (manifest.hooks && manifest.hooks->file) paths.push_back(*manifest.hooks->file);
  for (const CapabilityExecution& definition : manifest.capabilities) {
    if (definition.persona_ref) paths.push_back(*definition.persona_ref);
  }
  return paths;
}

Result<PluginManifest, JsonError> parse_manifest(std::string_view text,
                                                 const std::filesystem::path& plugin_root) {
  VINTREL_TRY(ParsedDocument parsed, parse_document(text));
  // Runs before decoding, since the decoded manifest no longer shows that a key was repeated.
  if (auto refused = refused_repeat(parsed.repeats)) return Err(std::move(*refused));
  VINTREL_TRY(PluginManifest manifest, decode_manifest(*parsed.document));
  // Comes last because it needs the decoded paths. A path that leaves the root fails the whole
  // manifest, not just its own field.
  VINTREL_TRY_VOID(paths_within_root(plugin_root, named_paths(manifest)));
  return manifest;
}

}  // namespace

std::vector<std::string> PluginManifest::skills_paths() const {
  return non_empty_or(skills, "skills");
}

std::vector<std::string> PluginManifest::agents_paths() const {
  return non_empty_or(agents, "agents");
}

// Looks at the first entry alone: ["", "x"] gives "commands", whereas `skills_paths` would skip
// the empty entry and give "x".
std::string PluginManifest::commands_path() const {
  if (commands) {
    const std::vector<std::string> entries = path_entries(*commands);
    if (!entries.empty() && !entries.front().empty()) return entries.front();
  }
  return "commands";
}

// Used both to fill in a missing type and to select the specs to run, so a hook that gives no type
// passes the filter.
std::string_view default_hook_type() {
  return "command";
}

Result<PluginManifest, PluginError> load_plugin_manifest(const std::filesystem::path& plugin_root) {
  VINTREL_TRY(std::optional<PluginManifest> manifest,
              load_first_present<PluginManifest>(
                  plugin_root, kManifestCandidates,
                  [&](std::string_view text) { return parse_manifest(text, plugin_root); }));
  // No manifest is not a failure: the default one stands in, and its path methods return "skills",
  // "agents" and "commands".
  return manifest.value_or(PluginManifest{});
}

std::optional<std::filesystem::path>
plugin_manifest_file(const std::filesystem::path& plugin_root) {
  for (std::string_view candidate : kManifestCandidates) {
    const std::filesystem::path file = plugin_root / candidate;
    // Tests for presence only and reads nothing, so the file returned may still fail to load.
    if (!entry_in_root(plugin_root, file)) continue;
    return file;
  }
  return std::nullopt;
}

std::vector<cc_hooks::HookConfig> plugin_hook_configs(const PluginManifest& manifest,
                                                      const std::filesystem::path& plugin_root) {
  std::vector<cc_hooks::HookConfig> configs;
  if (!manifest.hooks) return configs;
  // In the file form the inline map is empty, so the loop adds nothing.
  for (const auto& [event, groups] : manifest.hooks->inline_hooks) {
    for (const CCHookGroup& group : groups) {
      for (const CCHookSpec& spec : group.hooks) {
        if (spec.type != default_hook_type()) continue;
        // A spec for which no config can be made is left out without an error, so the result may
        // be shorter than the manifest's list.
        if (auto config = cc_hooks::HookConfig::from_plugin_spec(event, group.matcher, spec.command,
                                                                 spec.timeout, plugin_root)) {
          configs.push_back(std::move(*config));
        }
      }
    }
  }
  return configs;
}

}  // namespace vintrel::plugins
