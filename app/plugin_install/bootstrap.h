// The plugin bootstrap of every launch: on the first launch (until it succeeds once) it registers
// the built-in marketplaces and installs the "system" plugins of the default one; at every launch
// it updates every registered marketplace and installs the system plugins the default marketplace
// has added since, unless the user removed them. Nothing is shown in the window: each outcome is
// one line on `out` (standard error in the application).
//
// The marker ".plugin_bootstrap_v2" in the engine home records that the first-run registration was
// done; its existence alone counts.
//
// clang-format off
//   run_plugin_bootstrap(builtin_marketplaces(), std::cerr);  // holds plugin_lock throughout
// clang-format on
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/plugin_install/installer.h"

namespace kelvane::plugin_install {

// The built-in marketplace addresses, the default one first.
struct BuiltinMarketplaces {
  std::string default_address;
  std::string second_address;
};

// The product's own two.
[[nodiscard]] BuiltinMarketplaces builtin_marketplaces();

[[nodiscard]] std::filesystem::path bootstrap_marker_path();

// The first seven characters of a commit id.
[[nodiscard]] std::string short_commit(std::string_view commit);

struct PluginInstalled {
  InstalledPluginInfo info;
};
struct PluginJobFailed {
  std::string kind;  // "auto-install-plugin"
  std::string message;
};
using PluginJobEvent = std::variant<PluginInstalled, PluginJobFailed>;

// Runs the job under `plugin_lock`. Never fails: problems are warning lines on `out`.
void run_plugin_bootstrap(const BuiltinMarketplaces& builtin, std::ostream& out);

namespace bootstrap {

// The recorded names that the marketplace's manifest marks "system" and that are neither installed
// (in any scope) nor removed by the user, in the order given.
[[nodiscard]] std::vector<std::string>
auto_install_candidates(std::string_view marketplace, const std::vector<std::string>& recorded);

void install_candidates(std::vector<PluginJobEvent>& events, std::string_view marketplace,
                        const std::vector<std::string>& names, std::ostream& out);

}  // namespace bootstrap
}  // namespace kelvane::plugin_install
