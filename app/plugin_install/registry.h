// The marketplace registry: adds a git repository that lists plugins (or is one plugin) by its
// address, keeps a shallow clone of it under "marketplaces/" of the plugin home, records it in
// `marketplaces.json`, lists what is registered and brings a clone forward, fast-forward only.
//
// An add clones into a fresh temporary folder first and moves it into place only once it has read
// the marketplace's name, so a failed add leaves nothing behind. An update also keeps installed
// plugins in step: those the marketplace stopped listing are uninstalled when its manifest asks
// for it, and the recorded versions of plugins used in place are refreshed.
//
// No lock of its own: callers hold `plugin_lock`.
//
// clang-format off
//   VINTREL_TRY(MarketplaceInfo added, marketplace::add_marketplace("file:///srv/tools"));
//   VINTREL_TRY(MarketplaceInfo updated, marketplace::update_marketplace(added.name));
// clang-format on
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/plugins/marketplace.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::plugin_install {

using vintrel::Result;
using vintrel::plugins::PluginError;

// The manifest's name and plugins; without a manifest, `fallback_name` with one plugin of that
// name at the repository root.
[[nodiscard]] std::pair<std::string, std::vector<vintrel::plugins::PluginEntry>>
marketplace_manifest_or_single_plugin(
    const std::optional<vintrel::plugins::MarketplaceManifest>& manifest,
    std::string_view fallback_name);

namespace marketplace {

struct MarketplaceInfo {
  std::string name;
  std::string source;
  std::string git_commit;
  std::vector<std::string> plugins;

  friend bool operator==(const MarketplaceInfo&, const MarketplaceInfo&) = default;
};

// The name an address gives a marketplace without a manifest: the last piece of its path.
[[nodiscard]] Result<std::string, PluginError> infer_name(std::string_view address);

// Its git children's deadline is read from `clock`.
[[nodiscard]] Result<MarketplaceInfo, PluginError>
add_marketplace(std::string_view address, const vintrel::Clock& clock = vintrel::Clock::real());
// By name, byte-wise.
[[nodiscard]] Result<std::vector<MarketplaceInfo>, PluginError> list_marketplaces();
// Warnings of the steps that keep installed plugins in step go to `warnings`.
[[nodiscard]] Result<MarketplaceInfo, PluginError> update_marketplace(std::string_view name,
                                                                      std::ostream& warnings);

}  // namespace marketplace

void auto_remove_delisted(std::string_view marketplace, const std::vector<std::string>& current,
                          std::ostream& warnings);
void refresh_inline_plugin_versions(std::string_view marketplace,
                                    const std::vector<vintrel::plugins::PluginEntry>& entries,
                                    std::ostream& warnings);

}  // namespace kelvane::plugin_install
