#include "engine/capabilities/plugins/state.h"

#include <array>
#include <system_error>
#include <utility>

#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/json.h"

namespace vintrel::plugins {
namespace {

using json::Json;
using json::JsonError;

struct ScopeName {
  InstallScope scope;
  std::string_view name;
};

constexpr std::array<ScopeName, 3> kScopes = {{
    {InstallScope::User, "user"},
    {InstallScope::Project, "project"},
    {InstallScope::Local, "local"},
}};

std::optional<InstallScope> scope_named(std::string_view name) {
  for (const ScopeName& entry : kScopes) {
    if (entry.name == name) return entry.scope;
  }
  return std::nullopt;
}

}  // namespace
}  // namespace vintrel::plugins

namespace vintrel::json {

template <>
struct Decoder<plugins::InstallScope> {
  // The name as a string, or as the only key of an object whose value is null.
  static Result<plugins::InstallScope, JsonError> decode(const Json& value, std::string_view path) {
    std::string name;
    if (value.is_string()) {
      name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
      name = value.begin().key();
    } else {
      return Err(invalid_type(path, "a scope name", value));
    }
    if (auto scope = plugins::scope_named(name)) return *scope;
    return Err(JsonError{"unknown variant `" + name +
                         "`, expected one of `user`, `project`, `local` at " + std::string(path)});
  }
};

template <>
struct Decoder<plugins::MarketplaceEntry> {
  static Result<plugins::MarketplaceEntry, JsonError> decode(const Json& value,
                                                             std::string_view path) {
    ObjectReader object(value, std::string(path));
    plugins::MarketplaceEntry entry;
    entry.source = object.required<std::string>("source");
    entry.added_at = object.required<std::string>("added_at");
    entry.git_commit = object.required<std::string>("git_commit");
    entry.plugins = object.value_or<std::vector<std::string>>("plugins", {});
    return object.finish(std::move(entry));
  }
};

template <>
struct Decoder<plugins::InstalledPluginEntry> {
  static Result<plugins::InstalledPluginEntry, JsonError> decode(const Json& value,
                                                                 std::string_view path) {
    ObjectReader object(value, std::string(path));
    plugins::InstalledPluginEntry entry;
    entry.marketplace = object.required<std::string>("marketplace");
    entry.plugin = object.required<std::string>("plugin");
    entry.plugin_dir = object.required<std::string>("plugin_dir");
    entry.installed_at = object.required<std::string>("installed_at");
    entry.scope = object.value_or<plugins::InstallScope>("scope", plugins::InstallScope::User);
    entry.enabled = object.value_or<bool>("enabled", true);
    entry.version = object.optional<std::string>("version");
    return object.finish(std::move(entry));
  }
};

}  // namespace vintrel::json

namespace vintrel::plugins {
namespace {

// The entries of the map under `key` (absent: none); the later of two equal keys has won already.
template <class Entry>
Result<std::map<std::string, Entry>, JsonError> decode_map(json::ObjectReader& object,
                                                           std::string_view key) {
  std::map<std::string, Entry> entries;
  const Json members = object.value_or<Json>(key, Json::object());
  const std::string path = json::member_path("$", key);
  if (!members.is_object()) return Err(json::invalid_type(path, "a map", members));
  for (const auto& [name, member] : members.items()) {
    VINTREL_TRY(Entry entry, json::decode<Entry>(member, json::member_path(path, name)));
    entries.insert_or_assign(name, std::move(entry));
  }
  return entries;
}

// Loads a state file whose entries sit in the map under `key`, as `decode` reads its text.
template <class File, class Decode>
Result<File, PluginError> load_state(const std::filesystem::path& path, std::string_view key,
                                     Decode decode) {
  auto text = read_text_if_present(path);
  if (!text) return Err(PluginError{"read " + shown_path(path), std::move(text).error()});
  if (!*text) return File{};
  auto parsed = parse_document(**text);
  auto file = [&]() -> Result<File, JsonError> {
    if (!parsed) return Err(parsed.error());
    if (auto refused = refused_map_repeat(*parsed, key)) return Err(std::move(*refused));
    return decode(*parsed->document);
  }();
  if (!file) return Err(PluginError{"parse " + shown_path(path), file.error().message});
  return std::move(file).value();
}

Result<MarketplacesFile, JsonError> decode_marketplaces(const Json& document) {
  json::ObjectReader object(document, "$");
  MarketplacesFile file;
  file.version = object.required<std::uint32_t>("version");
  VINTREL_TRY_VOID(object.status());
  VINTREL_TRY(file.marketplaces, decode_map<MarketplaceEntry>(object, "marketplaces"));
  return object.finish(std::move(file));
}

Result<InstalledPluginsFile, JsonError> decode_installed(const Json& document) {
  json::ObjectReader object(document, "$");
  InstalledPluginsFile file;
  file.version = object.required<std::uint32_t>("version");
  for (std::string& key : object.value_or<std::vector<std::string>>("user_removed", {})) {
    file.user_removed.insert(std::move(key));
  }
  VINTREL_TRY_VOID(object.status());
  VINTREL_TRY(file.plugins, decode_map<InstalledPluginEntry>(object, "plugins"));
  return object.finish(std::move(file));
}

Json to_json(const MarketplacesFile& file) {
  Json marketplaces = Json::object();
  for (const auto& [name, entry] : file.marketplaces) {
    marketplaces[name] = Json{{"source", entry.source},
                              {"added_at", entry.added_at},
                              {"git_commit", entry.git_commit},
                              {"plugins", entry.plugins}};
  }
  return Json{{"version", file.version}, {"marketplaces", std::move(marketplaces)}};
}

Json to_json(const InstalledPluginsFile& file) {
  Json plugins = Json::object();
  for (const auto& [key, entry] : file.plugins) {
    plugins[key] =
        Json{{"marketplace", entry.marketplace},         {"plugin", entry.plugin},
             {"plugin_dir", entry.plugin_dir},           {"installed_at", entry.installed_at},
             {"scope", install_scope_name(entry.scope)}, {"enabled", entry.enabled},
             {"version", json::or_null(entry.version)}};
  }
  Json out{{"version", file.version}, {"plugins", std::move(plugins)}};
  if (!file.user_removed.empty()) {
    out["user_removed"] =
        std::vector<std::string>(file.user_removed.begin(), file.user_removed.end());
  }
  return out;
}

// Copies the file to the first free "{name}.corrupt" name; `copy_file` refuses a taken one.
Result<void, PluginError> keep_aside(const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path aside = path;
    aside += attempt == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(attempt);
    std::error_code error;
    if (std::filesystem::copy_file(path, aside, std::filesystem::copy_options::none, error)) {
      return {};
    }
    if (error != std::errc::file_exists) {
      return Err(PluginError{"keep aside " + shown_path(path) + " as " + shown_path(aside),
                             error.message()});
    }
  }
}

}  // namespace

std::string_view install_scope_name(InstallScope scope) {
  for (const ScopeName& entry : kScopes) {
    if (entry.scope == scope) return entry.name;
  }
  return "user";
}

std::optional<std::filesystem::path> plugin_home() {
  return capabilities::vintrel_home_dir() / "plugins";
}

std::optional<std::filesystem::path> marketplaces_file_path() {
  const auto home = plugin_home();
  if (!home) return std::nullopt;
  return *home / "marketplaces.json";
}

std::optional<std::filesystem::path> marketplaces_dir() {
  const auto home = plugin_home();
  if (!home) return std::nullopt;
  return *home / "marketplaces";
}

std::optional<std::filesystem::path> installed_plugins_file_path() {
  const auto home = plugin_home();
  if (!home) return std::nullopt;
  return *home / "installed_plugins.json";
}

std::optional<std::filesystem::path> scope_plugins_dir(const std::filesystem::path& project,
                                                       InstallScope scope) {
  switch (scope) {
  case InstallScope::User: return std::nullopt;
  case InstallScope::Project: return project / ".kelvane" / "plugins";
  case InstallScope::Local: return project / ".kelvane" / "plugins" / "local";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path>
scope_installed_plugins_file_path(const std::filesystem::path& project, InstallScope scope) {
  const auto dir = scope_plugins_dir(project, scope);
  if (!dir) return std::nullopt;
  return *dir / "installed_plugins.json";
}

std::string plugin_key(std::string_view plugin, std::string_view marketplace) {
  return std::string(plugin) + "@" + std::string(marketplace);
}

std::mutex& plugin_lock() {
  static std::mutex lock;
  return lock;
}

namespace marketplace {

std::string sanitize_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!kept) c = '-';
  }
  return out;
}

}  // namespace marketplace

namespace state {

Result<MarketplacesFile, PluginError> load_marketplaces_file(const std::filesystem::path& path) {
  return load_state<MarketplacesFile>(path, "marketplaces", decode_marketplaces);
}

Result<InstalledPluginsFile, PluginError>
load_installed_plugins_file(const std::filesystem::path& path) {
  return load_state<InstalledPluginsFile>(path, "plugins", decode_installed);
}

Result<void, PluginError> save_marketplaces_file(const std::filesystem::path& path,
                                                 const MarketplacesFile& file) {
  return replace_state_file(path, json::dump_pretty(to_json(file)), [](const auto& existing) {
    return !!load_marketplaces_file(existing);
  });
}

Result<void, PluginError> save_installed_plugins_file(const std::filesystem::path& path,
                                                      const InstalledPluginsFile& file) {
  return replace_state_file(path, json::dump_pretty(to_json(file)), [](const auto& existing) {
    return !!load_installed_plugins_file(existing);
  });
}

Result<void, PluginError> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (path.parent_path().empty()) {
    return Err(PluginError{"path has no parent directory: " + shown_path(path), ""});
  }
  auto written =
      capabilities::fs::atomic_replace(path, bytes, capabilities::fs::existing_attributes(path));
  if (!written) {
    const capabilities::fs::FsError& error = written.error();
    return Err(PluginError{error.context, error.cause ? error.cause.message() : ""});
  }
  return {};
}

Result<void, PluginError>
replace_state_file(const std::filesystem::path& path, std::string_view bytes,
                   const std::function<bool(const std::filesystem::path&)>& readable) {
  std::error_code error;
  if (!path.parent_path().empty() && std::filesystem::exists(path, error) && !readable(path)) {
    VINTREL_TRY_VOID(keep_aside(path));
  }
  return write_atomic(path, bytes);
}

}  // namespace state
}  // namespace vintrel::plugins
