#include "app/plugin_install/registry.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "app/plugin_install/embedded_git.h"
#include "app/plugin_install/git_access.h"
#include "app/plugin_install/installer.h"
#include "engine/capabilities/plugins/state.h"

namespace kelvane::plugin_install {
namespace {

namespace fs = std::filesystem;
namespace plugins = vintrel::plugins;
using vintrel::Err;

std::vector<std::string> sanitized_names(const std::vector<plugins::PluginEntry>& entries) {
  std::vector<std::string> names;
  for (const plugins::PluginEntry& entry : entries) names.push_back(sanitized(entry.name));
  return names;
}

void remove_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

fs::path temporary_clone_dir(const fs::path& dir) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return dir / (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
}

// An add clones into a temporary folder that is gone once the add returns: an error about a
// file of that clone names the file within the marketplace's address instead.
PluginError naming_the_address(PluginError error, const fs::path& temporary,
                               std::string_view address) {
  const std::string folder = plugins::shown_path(temporary) + "/";
  const std::size_t at = error.context.find(folder);
  if (at == std::string::npos) return error;
  error.context.erase(at, folder.size());
  error.context += " in " + std::string(address);
  return error;
}

Result<fs::path, PluginError> registry_path() {
  const auto path = plugins::marketplaces_file_path();
  if (!path) return Err(plugin_error("no plugin home"));
  return *path;
}

Result<void, PluginError> pull_ff_only(const fs::path& clone, const std::string& source) {
  const auto program = detect_git();
  if (!program) return embedded_git::pull_ff(clone, source);
  const std::array<std::string, 2> args = {"pull", "--ff-only"};
  const GitRun run = run_git(*program, args, clone);
  if (!run.started) return Err(PluginError{"spawn git pull", run.start_error});
  if (run.code != 0) return Err(git_failure("pull", "更新", source, run));
  return {};
}

}  // namespace

std::pair<std::string, std::vector<plugins::PluginEntry>>
marketplace_manifest_or_single_plugin(const std::optional<plugins::MarketplaceManifest>& manifest,
                                      std::string_view fallback_name) {
  if (manifest) return {manifest->name, manifest->plugins};
  plugins::PluginEntry entry;
  entry.name = std::string(fallback_name);
  return {std::string(fallback_name), {entry}};
}

namespace marketplace {

Result<std::string, PluginError> infer_name(std::string_view address) {
  const auto refused = [&] {
    return Err(plugin_error("cannot infer name from url: " + std::string(address)));
  };
  // `last` may point into the parsed address, which lives to the end.
  const auto url = parse_url(address);
  std::string_view last;
  if (url) {
    std::string_view path = without_trailing_slashes(url->path);
    while (!path.empty()) {
      const std::size_t slash = path.rfind('/');
      last = slash == std::string_view::npos ? path : path.substr(slash + 1);
      if (!last.empty()) break;
      path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
    }
    if (last.empty()) return refused();
    if (last.ends_with(".git")) last.remove_suffix(4);
  } else {
    std::string_view text = without_trailing_slashes(address);
    if (text.ends_with(".git")) text.remove_suffix(4);
    const std::size_t cut = text.find_last_of("/:");
    last = cut == std::string_view::npos ? text : text.substr(cut + 1);
  }
  if (last.empty()) return refused();
  return std::string(last);
}

Result<MarketplaceInfo, PluginError> add_marketplace(std::string_view address,
                                                     const vintrel::Clock& clock) {
  VINTREL_TRY_VOID(validate_git_url(address));
  VINTREL_TRY(const std::string inferred, infer_name(address));
  const auto dir = plugins::marketplaces_dir();
  if (!dir) return Err(plugin_error("no plugin home"));
  std::error_code ignored;
  fs::create_directories(*dir, ignored);
  const fs::path temporary = temporary_clone_dir(*dir);
  remove_quietly(temporary);
  // Whatever fails from here on leaves no temporary clone behind.
  auto added = [&]() -> Result<MarketplaceInfo, PluginError> {
    if (auto cloned = git_clone_shallow(address, temporary, clock); !cloned) {
      return Err(PluginError{"clone " + std::string(address), cloned.error().message()});
    }
    VINTREL_TRY(const std::string commit, git_rev_parse_head(temporary, clock));
    auto manifest = plugins::load_marketplace_manifest(temporary);
    if (!manifest) return Err(naming_the_address(std::move(manifest).error(), temporary, address));
    const auto [name, entries] = marketplace_manifest_or_single_plugin(*manifest, inferred);
    const std::string key = sanitized(name);
    if (key.empty())
      return Err(plugin_error("marketplace name `" + name + "` sanitized to empty string"));
    const fs::path final_dir = *dir / key;
    VINTREL_TRY(const fs::path file_path, registry_path());
    VINTREL_TRY(plugins::MarketplacesFile file, plugins::state::load_marketplaces_file(file_path));
    if (file.marketplaces.contains(key)) {
      return Err(plugin_error("marketplace `" + key + "` already exists; remove first"));
    }
    if (entry_exists(final_dir)) {
      return Err(plugin_error("directory " + final_dir.string() +
                              " already exists but is not registered; remove it manually"));
    }
    std::error_code code;
    fs::rename(temporary, final_dir, code);
    if (code) {
      return Err(plugin_error("rename " + temporary.string() + " -> " + final_dir.string() + ": " +
                              code.message()));
    }
    MarketplaceInfo info{key, std::string(address), commit, sanitized_names(entries)};
    file.marketplaces[key] =
        plugins::MarketplaceEntry{info.source, now_rfc3339(), info.git_commit, info.plugins};
    VINTREL_TRY_VOID(plugins::state::save_marketplaces_file(file_path, file));
    return info;
  }();
  remove_quietly(temporary);
  return added;
}

Result<std::vector<MarketplaceInfo>, PluginError> list_marketplaces() {
  VINTREL_TRY(const fs::path file_path, registry_path());
  VINTREL_TRY(const plugins::MarketplacesFile file,
              plugins::state::load_marketplaces_file(file_path));
  std::vector<MarketplaceInfo> listed;
  for (const auto& [name, entry] : file.marketplaces) {
    listed.push_back(MarketplaceInfo{name, entry.source, entry.git_commit, entry.plugins});
  }
  return listed;
}

Result<MarketplaceInfo, PluginError> update_marketplace(std::string_view name,
                                                        std::ostream& warnings) {
  VINTREL_TRY(const fs::path file_path, registry_path());
  VINTREL_TRY(plugins::MarketplacesFile file, plugins::state::load_marketplaces_file(file_path));
  const auto found = file.marketplaces.find(std::string(name));
  if (found == file.marketplaces.end()) {
    return Err(plugin_error("marketplace `" + std::string(name) + "` not found"));
  }
  const fs::path clone = *plugins::marketplaces_dir() / std::string(name);
  // A name read from the registry never leads the clone out of the marketplaces folder.
  if (!strictly_inside(*plugins::marketplaces_dir(), clone)) {
    return Err(plugin_error("marketplace folder " + clone.string() + " is not inside " +
                            plugins::marketplaces_dir()->string()));
  }
  if (!entry_exists(clone)) {
    if (auto cloned = git_clone_shallow(found->second.source, clone); !cloned) {
      return Err(PluginError{"re-clone marketplace `" + std::string(name) + "`",
                             cloned.error().message()});
    }
  } else {
    VINTREL_TRY_VOID(pull_ff_only(clone, found->second.source));
  }
  VINTREL_TRY(const std::string commit, git_rev_parse_head(clone));
  VINTREL_TRY(const auto manifest, plugins::load_marketplace_manifest(clone));
  const auto entries = marketplace_manifest_or_single_plugin(manifest, name).second;
  const std::vector<std::string> names = sanitized_names(entries);
  if (manifest) {
    if (manifest->force_remove_deleted_plugins) auto_remove_delisted(name, names, warnings);
    refresh_inline_plugin_versions(name, manifest->plugins, warnings);
  }
  found->second.git_commit = commit;
  found->second.plugins = names;
  VINTREL_TRY_VOID(plugins::state::save_marketplaces_file(file_path, file));
  return MarketplaceInfo{std::string(name), found->second.source, commit, names};
}

}  // namespace marketplace

void auto_remove_delisted(std::string_view marketplace, const std::vector<std::string>& current,
                          std::ostream& warnings) {
  const auto installed = installer::list_installed(std::nullopt);
  if (!installed) {
    warnings << "⚠ 下架自动移除：读取已装插件列表失败，跳过本次清理："
             << installed.error().message() << "\n";
    return;
  }
  for (const InstalledPluginInfo& plugin : *installed) {
    if (plugin.marketplace != marketplace ||
        std::find(current.begin(), current.end(), plugin.name) != current.end()) {
      continue;
    }
    if (auto removed = installer::uninstall(plugin.name, marketplace); !removed) {
      warnings << "⚠ 下架自动移除：卸载插件 `" << plugin.name << "`（市场 `" << marketplace
               << "`）失败，请手动清理：" << removed.error().message() << "\n";
    }
  }
}

void refresh_inline_plugin_versions(std::string_view marketplace,
                                    const std::vector<plugins::PluginEntry>& entries,
                                    std::ostream& warnings) {
  const auto path = plugins::installed_plugins_file_path();
  if (!path) return;
  auto file = plugins::state::load_installed_plugins_file(*path);
  if (!file) return;
  bool changed = false;
  for (auto& [key, entry] : file->plugins) {
    if (entry.marketplace != marketplace || entry.plugin_dir.starts_with("installed/")) continue;
    std::optional<std::string> version;
    for (const plugins::PluginEntry& listed : entries) {
      if (sanitized(listed.name) == entry.plugin) {
        version = listed.version;
        break;
      }
    }
    if (version != entry.version) {
      entry.version = version;
      changed = true;
    }
  }
  if (!changed) return;
  if (auto saved = plugins::state::save_installed_plugins_file(*path, *file); !saved) {
    warnings << "⚠ 刷新 inline 插件记录版本失败：" << saved.error().message() << "\n";
  }
}

}  // namespace kelvane::plugin_install
