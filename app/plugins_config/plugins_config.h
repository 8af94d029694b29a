// The plugins settings screen's operations: the market overview (the registered marketplaces'
// plugins merged with what is installed), the installed list, installing, uninstalling, updating
// one plugin or every plugin with a newer version, switching a plugin, adding, removing and
// synchronising marketplaces, and the check of the git program.
//
// Every operation but `git_check` holds `plugin_lock` for its whole run, child git processes and
// transfers included. An uninstall leaves a tombstone (the plugin key in "user_removed" of the
// user-scope `installed_plugins.json`) so that the launch bootstrap does not bring the plugin back;
// an install clears it. Failures are one text for the front end: the error's whole chain, so that
// the cause (a failed clone, the parser's word on a broken file) reaches the user.
// Warnings that fail nothing go to `warnings` (standard error in the application).
//
//   auto overview = plugins_config::market_list();
//   if (!overview) show(overview.error());
//   else send(plugins_config::to_json(*overview));
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugin_install/git_access.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::plugin_install {
struct InstalledPluginInfo;
struct BuiltinMarketplaces;
}  // namespace kelvane::plugin_install

namespace kelvane::plugins_config {

using vintrel::Result;

// Where the Git hints send the user for a newer git.
using plugin_install::kGitDownloadUrl;

struct MarketplaceDto {
  std::string name;
  std::string source;
  std::uint64_t plugin_count = 0;
};

struct MarketPlugin {
  std::string name;
  std::string marketplace;
  std::string description;
  std::optional<std::string> description_zh;
  std::optional<std::string> category;
  std::vector<std::string> keywords;
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::optional<std::string> tier;
  bool installed = false;
  bool enabled = true;
  std::optional<std::string> installed_version;
  bool update_available = false;
  bool requires_system_git = false;
  std::optional<std::string> homepage;
};

struct MarketOverview {
  std::vector<MarketplaceDto> marketplaces;
  std::vector<MarketPlugin> plugins;
  std::optional<std::string> git_hint;
};

struct InstalledDto {
  std::string plugin;
  std::string marketplace;
  std::string plugin_dir;
  bool enabled = true;
  std::optional<std::string> version;
};

struct GitCheckDto {
  bool available = false;
  std::optional<std::string> version;
  bool supports_subdir = true;
  std::string download_url;
};

struct UpdateAllReport {
  std::vector<std::string> updated;  // "{name}@{marketplace}"
  std::vector<std::string> failed;
};

[[nodiscard]] vintrel::json::Json to_json(const MarketOverview& overview);
[[nodiscard]] vintrel::json::Json to_json(const InstalledDto& installed);
[[nodiscard]] vintrel::json::Json to_json(const std::vector<InstalledDto>& installed);
[[nodiscard]] vintrel::json::Json to_json(const GitCheckDto& check);
[[nodiscard]] vintrel::json::Json to_json(const UpdateAllReport& report);

// The texts in order with `separator` between them: how several failures make one message.
[[nodiscard]] std::string join_messages(const std::vector<std::string>& texts,
                                        std::string_view separator);

[[nodiscard]] InstalledDto installed_dto(const plugin_install::InstalledPluginInfo& info);

// The overview without taking the lock; `show_second` shows the second built-in marketplace of
// `builtin` and all its plugins (otherwise only those installed from it).
[[nodiscard]] Result<MarketOverview, std::string>
build_market_overview(bool show_second, const plugin_install::BuiltinMarketplaces& builtin);

// The operations that know the built-in marketplaces take the product's own unless given others.
[[nodiscard]] Result<MarketOverview, std::string> market_list();
[[nodiscard]] Result<MarketOverview, std::string>
market_list(const plugin_install::BuiltinMarketplaces& builtin);
[[nodiscard]] Result<std::vector<InstalledDto>, std::string> list_installed();
[[nodiscard]] Result<InstalledDto, std::string>
install(std::string_view plugin, std::string_view marketplace, std::ostream& warnings = std::cerr);
[[nodiscard]] Result<void, std::string> uninstall(std::string_view plugin,
                                                  std::string_view marketplace,
                                                  std::ostream& warnings = std::cerr);
[[nodiscard]] Result<InstalledDto, std::string> update_plugin(std::string_view plugin,
                                                              std::string_view marketplace);
[[nodiscard]] Result<UpdateAllReport, std::string> update_all(std::ostream& warnings = std::cerr);
[[nodiscard]] Result<UpdateAllReport, std::string>
update_all(const plugin_install::BuiltinMarketplaces& builtin, std::ostream& warnings);
[[nodiscard]] Result<void, std::string> set_enabled(std::string_view plugin,
                                                    std::string_view marketplace, bool enabled);
[[nodiscard]] Result<void, std::string> marketplace_add(std::string_view url);
[[nodiscard]] Result<void, std::string> marketplace_remove(std::string_view name);
[[nodiscard]] Result<void, std::string> marketplace_sync(std::ostream& warnings = std::cerr);
[[nodiscard]] Result<void, std::string>
marketplace_sync(const plugin_install::BuiltinMarketplaces& builtin, std::ostream& warnings);
[[nodiscard]] GitCheckDto git_check();

}  // namespace kelvane::plugins_config
