#include "app/plugins_config/plugins_config.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "app/debug_config/debug_config.h"
#include "app/plugin_install/bootstrap.h"
#include "app/plugin_install/git_access.h"
#include "app/plugin_install/installer.h"
#include "app/plugin_install/registry.h"
#include "engine/capabilities/plugins/marketplace.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace kelvane::plugins_config {
namespace {

namespace fs = std::filesystem;
namespace plugins = vintrel::plugins;
using plugin_install::BuiltinMarketplaces;
using plugin_install::InstalledPluginInfo;
using plugins::PluginError;
using vintrel::Err;
using vintrel::json::Json;

constexpr plugin_install::GitVersion kSubdirGit{2, 35, 0};

Json or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json strings(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

bool older_than_subdir_git(const plugin_install::GitVersion& v) {
  return std::tie(v.major, v.minor, v.patch) <
         std::tie(kSubdirGit.major, kSubdirGit.minor, kSubdirGit.patch);
}

std::string version_text(const plugin_install::GitVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::optional<std::string> author_of(const std::optional<vintrel::json::Box>& author) {
  if (!author) return std::nullopt;
  const Json& value = **author;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    const auto name = value.find("name");
    if (name != value.end() && name->is_string()) return name->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> homepage_of(const plugins::PluginSource& source,
                                       const std::string& marketplace_source) {
  if (std::holds_alternative<plugins::PathSource>(source)) return marketplace_source;
  const auto* external = std::get_if<plugins::ExternalSource>(&source);
  if (external == nullptr) return std::nullopt;
  using Kind = plugins::ExternalSource::Kind;
  switch (external->kind) {
  case Kind::Url:
  case Kind::Git: return external->url;
  case Kind::Github: {
    auto url = plugin_install::github_clone_url(external->repo);
    return url ? std::optional<std::string>(std::move(url).value()) : std::nullopt;
  }
  case Kind::GitSubdir: {
    auto url = plugin_install::resolve_subdir_repo_url(external->url);
    return url ? std::optional<std::string>(std::move(url).value()) : std::nullopt;
  }
  case Kind::Local: return std::nullopt;
  }
  return std::nullopt;
}

bool needs_system_git(const plugins::PluginSource& source) {
  const auto* external = std::get_if<plugins::ExternalSource>(&source);
  return external != nullptr && external->kind == plugins::ExternalSource::Kind::GitSubdir;
}

std::optional<std::string> git_hint() {
  const auto program = plugin_install::detect_git();
  if (!program) {
    return std::string(
        "未检测到 Git：插件市场可正常浏览、同步与安装，但来自第三方仓库子目录（git-subdir "
        "源）的插件安装需要系统 Git。请安装 git（如执行 `xcode-select "
        "--install`），安装完成后重启应用。");
  }
  const auto version = plugin_install::git_version(*program);
  if (!version || !older_than_subdir_git(*version)) return std::nullopt;
  return "Git 版本过低：当前为 " + version_text(*version) +
         "，来自第三方仓库子目录（git-subdir 源）的插件安装依赖 git 的 sparse-checkout "
         "能力，需要 git ≥ " +
         std::to_string(kSubdirGit.major) + "." + std::to_string(kSubdirGit.minor) +
         "。请升级 Git 后重启应用（下载：" + std::string(kGitDownloadUrl) + "）。";
}

MarketPlugin market_plugin(const plugins::PluginEntry& entry, const std::string& marketplace,
                           const std::string& marketplace_source,
                           const InstalledPluginInfo* installed) {
  MarketPlugin plugin;
  plugin.name = entry.name;
  plugin.marketplace = marketplace;
  plugin.description = entry.description.value_or("");
  plugin.description_zh = entry.description_zh;
  plugin.category = entry.category;
  plugin.keywords = entry.keywords;
  plugin.version = entry.version;
  plugin.author = author_of(entry.author);
  plugin.tier = entry.tier;
  plugin.installed = installed != nullptr;
  plugin.enabled = installed == nullptr || installed->enabled;
  if (installed != nullptr) plugin.installed_version = installed->version;
  plugin.update_available =
      installed != nullptr && entry.version && installed->version != entry.version;
  plugin.requires_system_git = needs_system_git(entry.source);
  plugin.homepage = homepage_of(entry.source, marketplace_source);
  return plugin;
}

// Loads the user-scope state file, lets `change` edit its tombstones and saves it only when
// `change` says it changed something.
Result<void, PluginError>
edit_tombstones(const std::function<bool(std::set<std::string>&)>& change) {
  const auto path = plugins::installed_plugins_file_path();
  if (!path) return Err(PluginError{"no plugin home", ""});
  auto file = plugins::state::load_installed_plugins_file(*path);
  if (!file) return Err(std::move(file).error());
  if (!change(file->user_removed)) return {};
  return plugins::state::save_installed_plugins_file(*path, *file);
}

}  // namespace

Json to_json(const MarketOverview& overview) {
  Json marketplaces = Json::array();
  for (const MarketplaceDto& market : overview.marketplaces) {
    Json item = Json::object();
    item["name"] = market.name;
    item["source"] = market.source;
    item["plugin_count"] = market.plugin_count;
    marketplaces.push_back(std::move(item));
  }
  Json plugins_out = Json::array();
  for (const MarketPlugin& plugin : overview.plugins) {
    Json item = Json::object();
    item["name"] = plugin.name;
    item["marketplace"] = plugin.marketplace;
    item["description"] = plugin.description;
    item["description_zh"] = or_null(plugin.description_zh);
    item["category"] = or_null(plugin.category);
    item["keywords"] = strings(plugin.keywords);
    item["version"] = or_null(plugin.version);
    item["author"] = or_null(plugin.author);
    item["tier"] = or_null(plugin.tier);
    item["installed"] = plugin.installed;
    item["enabled"] = plugin.enabled;
    item["installed_version"] = or_null(plugin.installed_version);
    item["update_available"] = plugin.update_available;
    item["requires_system_git"] = plugin.requires_system_git;
    item["homepage"] = or_null(plugin.homepage);
    plugins_out.push_back(std::move(item));
  }
  Json out = Json::object();
  out["marketplaces"] = std::move(marketplaces);
  out["plugins"] = std::move(plugins_out);
  out["git_hint"] = or_null(overview.git_hint);
  return out;
}

Json to_json(const InstalledDto& installed) {
  Json out = Json::object();
  out["plugin"] = installed.plugin;
  out["marketplace"] = installed.marketplace;
  out["plugin_dir"] = installed.plugin_dir;
  out["enabled"] = installed.enabled;
  out["version"] = or_null(installed.version);
  return out;
}

Json to_json(const std::vector<InstalledDto>& installed) {
  Json out = Json::array();
  for (const InstalledDto& item : installed) out.push_back(to_json(item));
  return out;
}

Json to_json(const GitCheckDto& check) {
  Json out = Json::object();
  out["available"] = check.available;
  out["version"] = or_null(check.version);
  out["supports_subdir"] = check.supports_subdir;
  out["download_url"] = check.download_url;
  return out;
}

Json to_json(const UpdateAllReport& report) {
  Json out = Json::object();
  out["updated"] = strings(report.updated);
  out["failed"] = strings(report.failed);
  return out;
}

std::string join_messages(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

InstalledDto installed_dto(const InstalledPluginInfo& info) {
  return {info.name, info.marketplace, info.plugin_dir, info.enabled, info.version};
}

Result<MarketOverview, std::string> build_market_overview(bool show_second,
                                                          const BuiltinMarketplaces& builtin) {
  auto listed = plugin_install::installer::list_installed(std::nullopt);
  if (!listed) return Err(listed.error().message());
  std::map<std::pair<std::string, std::string>, InstalledPluginInfo> installed;
  for (InstalledPluginInfo& info : *listed) {
    auto key = std::pair(info.name, info.marketplace);
    installed.insert_or_assign(std::move(key), std::move(info));
  }
  auto markets = plugin_install::marketplace::list_marketplaces();
  if (!markets) return Err(markets.error().message());

  MarketOverview overview;
  for (const auto& market : *markets) {
    const bool hidden = !show_second && market.source == builtin.second_address;
    const auto dir = plugins::marketplaces_dir();
    if (!dir) return Err(std::string("无法定位插件目录"));
    const auto manifest = plugins::load_marketplace_manifest(*dir / market.name);
    if (!manifest || !*manifest) {
      if (!hidden) overview.marketplaces.push_back({market.name, market.source, 0});
      continue;
    }
    const std::vector<plugins::PluginEntry>& entries = (*manifest)->plugins;
    if (!hidden) overview.marketplaces.push_back({market.name, market.source, entries.size()});
    for (const plugins::PluginEntry& entry : entries) {
      const auto record =
          installed.find({plugins::marketplace::sanitize_name(entry.name), market.name});
      const InstalledPluginInfo* info = record == installed.end() ? nullptr : &record->second;
      if (hidden && info == nullptr) continue;
      overview.plugins.push_back(market_plugin(entry, market.name, market.source, info));
    }
  }
  const bool any_subdir = std::any_of(overview.plugins.begin(), overview.plugins.end(),
                                      [](const MarketPlugin& p) { return p.requires_system_git; });
  if (any_subdir) overview.git_hint = git_hint();
  return overview;
}

Result<MarketOverview, std::string> market_list() {
  return market_list(plugin_install::builtin_marketplaces());
}

Result<MarketOverview, std::string> market_list(const BuiltinMarketplaces& builtin) {
  const std::lock_guard lock(plugins::plugin_lock());
  return build_market_overview(debug_config::load().vintrel_market_enabled, builtin);
}

Result<std::vector<InstalledDto>, std::string> list_installed() {
  const std::lock_guard lock(plugins::plugin_lock());
  auto listed = plugin_install::installer::list_installed(std::nullopt);
  if (!listed) return Err(listed.error().message());
  std::vector<InstalledDto> out;
  out.reserve(listed->size());
  for (const InstalledPluginInfo& info : *listed) out.push_back(installed_dto(info));
  return out;
}

Result<InstalledDto, std::string> install(std::string_view plugin, std::string_view marketplace,
                                          std::ostream& warnings) {
  const std::lock_guard lock(plugins::plugin_lock());
  auto installed = plugin_install::installer::install(plugin, marketplace);
  if (!installed) return Err(installed.error().message());
  const std::string key =
      plugins::plugin_key(plugins::marketplace::sanitize_name(plugin), marketplace);
  const auto cleared =
      edit_tombstones([&](std::set<std::string>& removed) { return removed.erase(key) > 0; });
  if (!cleared) {
    warnings << "⚠ clear user-removed tombstone for `" << plugin << "@" << marketplace
             << "` failed: " << cleared.error().message() << "\n";
  }
  return installed_dto(*installed);
}

Result<void, std::string> uninstall(std::string_view plugin, std::string_view marketplace,
                                    std::ostream& warnings) {
  const std::lock_guard lock(plugins::plugin_lock());
  if (auto removed = plugin_install::installer::uninstall(plugin, marketplace); !removed) {
    return Err(removed.error().message());
  }
  const std::string key =
      plugins::plugin_key(plugins::marketplace::sanitize_name(plugin), marketplace);
  const auto marked =
      edit_tombstones([&](std::set<std::string>& removed) { return removed.insert(key).second; });
  if (!marked) {
    warnings << "⚠ mark user-removed tombstone for `" << plugin << "@" << marketplace
             << "` failed: " << marked.error().message() << "\n";
  }
  return {};
}

Result<InstalledDto, std::string> update_plugin(std::string_view plugin,
                                                std::string_view marketplace) {
  const std::lock_guard lock(plugins::plugin_lock());
  auto updated = plugin_install::installer::update_plugin(plugin, marketplace);
  if (!updated) return Err(updated.error().message());
  return installed_dto(*updated);
}

Result<UpdateAllReport, std::string> update_all(std::ostream& warnings) {
  return update_all(plugin_install::builtin_marketplaces(), warnings);
}

Result<UpdateAllReport, std::string> update_all(const BuiltinMarketplaces& builtin,
                                                std::ostream& warnings) {
  const std::lock_guard lock(plugins::plugin_lock());
  auto overview = build_market_overview(true, builtin);
  if (!overview) return Err(std::move(overview).error());
  UpdateAllReport report;
  for (const MarketPlugin& plugin : overview->plugins) {
    if (!plugin.installed || !plugin.update_available) continue;
    const std::string label = plugin.name + "@" + plugin.marketplace;
    auto updated = plugin_install::installer::update_plugin(plugin.name, plugin.marketplace);
    if (updated) {
      report.updated.push_back(label);
      continue;
    }
    warnings << "⚠ 批量更新插件 `" << label << "` 失败：" << updated.error().message() << "\n";
    report.failed.push_back(label);
  }
  return report;
}

Result<void, std::string> set_enabled(std::string_view plugin, std::string_view marketplace,
                                      bool enabled) {
  const std::lock_guard lock(plugins::plugin_lock());
  if (auto set = plugin_install::installer::set_enabled(plugin, marketplace, enabled); !set) {
    return Err(set.error().message());
  }
  return {};
}

Result<void, std::string> marketplace_add(std::string_view url) {
  const std::lock_guard lock(plugins::plugin_lock());
  if (auto added = plugin_install::marketplace::add_marketplace(url); !added) {
    return Err(added.error().message());
  }
  return {};
}

Result<void, std::string> marketplace_remove(std::string_view name) {
  const std::lock_guard lock(plugins::plugin_lock());
  const auto path = plugins::marketplaces_file_path();
  if (!path) return Err(std::string("no plugin home"));
  auto markets = plugins::state::load_marketplaces_file(*path);
  if (!markets) return Err(markets.error().message());
  const std::string wanted(name);
  if (!markets->marketplaces.contains(wanted)) {
    return Err("marketplace `" + wanted + "` not found");
  }
  const auto installed_path = plugins::installed_plugins_file_path();
  if (!installed_path) return Err(std::string("no plugin home"));
  const auto installed = plugins::state::load_installed_plugins_file(*installed_path);
  if (!installed) return Err(installed.error().message());
  for (const auto& [key, entry] : installed->plugins) {
    if (entry.marketplace == wanted) {
      return Err("marketplace `" + wanted + "` has installed plugins; uninstall them first");
    }
  }
  if (const auto dir = plugins::marketplaces_dir()) {
    // The registered names are sanitised, so the clone is always a folder of the marketplaces
    // folder; the check keeps a hand-edited state file from naming anything else.
    (void)plugin_install::remove_inside(*dir, *dir / wanted);
  }
  markets->marketplaces.erase(wanted);
  if (auto saved = plugins::state::save_marketplaces_file(*path, *markets); !saved) {
    return Err(saved.error().message());
  }
  return {};
}

Result<void, std::string> marketplace_sync(std::ostream& warnings) {
  return marketplace_sync(plugin_install::builtin_marketplaces(), warnings);
}

Result<void, std::string> marketplace_sync(const BuiltinMarketplaces& builtin,
                                           std::ostream& warnings) {
  const std::lock_guard lock(plugins::plugin_lock());
  auto before = plugin_install::marketplace::list_marketplaces();
  const auto registered = before ? std::move(before).value()
                                 : std::vector<plugin_install::marketplace::MarketplaceInfo>{};
  std::vector<std::string> add_errors;
  for (const std::string* address : {&builtin.default_address, &builtin.second_address}) {
    const bool known = std::any_of(registered.begin(), registered.end(), [&](const auto& market) {
      return vintrel::text::ascii_iequals(market.source, *address);
    });
    if (known) continue;
    if (auto added = plugin_install::marketplace::add_marketplace(*address); !added) {
      std::string text = added.error().message();
      if (std::find(add_errors.begin(), add_errors.end(), text) == add_errors.end()) {
        add_errors.push_back(std::move(text));
      }
    }
  }
  auto after = plugin_install::marketplace::list_marketplaces();
  if (!after) return Err(after.error().message());
  if (after->empty()) {
    if (add_errors.empty()) {
      return Err(std::string("暂无已注册的插件市场源，且默认市场源注册未成功，请检查网络后重试。"));
    }
    return Err(join_messages(add_errors, "; "));
  }
  std::vector<std::string> sync_errors;
  for (const auto& market : *after) {
    auto updated = plugin_install::marketplace::update_marketplace(market.name, warnings);
    if (!updated) {
      sync_errors.push_back(market.name + ": " + updated.error().message());
      continue;
    }
    if (!vintrel::text::ascii_iequals(updated->source, builtin.default_address)) continue;
    const auto names =
        plugin_install::bootstrap::auto_install_candidates(updated->name, updated->plugins);
    if (names.empty()) continue;
    std::vector<plugin_install::PluginJobEvent> events;
    plugin_install::bootstrap::install_candidates(events, updated->name, names, warnings);
    for (const auto& event : events) {
      if (const auto* failed = std::get_if<plugin_install::PluginJobFailed>(&event)) {
        sync_errors.push_back(failed->message);
      }
    }
  }
  if (!sync_errors.empty()) return Err(join_messages(sync_errors, "; "));
  return {};
}

GitCheckDto git_check() {
  GitCheckDto check;
  check.download_url = std::string(kGitDownloadUrl);
  const auto program = plugin_install::detect_git();
  check.available = program.has_value();
  if (program) {
    if (const auto version = plugin_install::git_version(*program)) {
      check.version = version_text(*version);
      check.supports_subdir = !older_than_subdir_git(*version);
    }
  }
  return check;
}

}  // namespace kelvane::plugins_config
