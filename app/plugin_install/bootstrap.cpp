/*
 * Brings the plugin marketplaces up to date once per call, under one lock. While the marker file
 * is absent, a first pass registers the built-in marketplaces; after that, or straight away, a
 * second pass updates whatever is registered. Both passes feed the default marketplace to the same
 * pair of steps, one choosing the system plugins still wanted and one installing them, so a repeat
 * finds only what is left to do. A failure becomes a line on the output stream and the work moves
 * on to the next item.
 */
#include "app/plugin_install/bootstrap.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "app/plugin_install/git_access.h"
#include "app/plugin_install/registry.h"
#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/plugins/marketplace.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/toolkit/text.h"

namespace kelvane::plugin_install {
namespace {

namespace fs = std::filesystem;
namespace plugins = vintrel::plugins;
using marketplace::MarketplaceInfo;

// Ignoring ASCII case keeps a built-in marketplace that the user registered with other capitals
// from being added a second time.
bool same_address(std::string_view a, std::string_view b) {
  return vintrel::text::ascii_iequals(a, b);
}

// The events are collected only because `install_candidates` demands a list; here they are thrown
// away and the lines on `out` are the whole report.
void install_default_candidates(const MarketplaceInfo& market, std::ostream& out) {
  std::vector<PluginJobEvent> dropped;
  const auto names = bootstrap::auto_install_candidates(market.name, market.plugins);
  if (!names.empty()) bootstrap::install_candidates(dropped, market.name, names, out);
}

// An address that is already registered counts as done, which makes this pass repeatable: when the
// marker could not be written, the next launch walks through here again without adding the same
// marketplace twice.
void first_run(const BuiltinMarketplaces& builtin, std::ostream& out) {
  auto listed = marketplace::list_marketplaces();
  // A listing that fails is treated as an empty one, so both addresses then go through
  // `add_marketplace`.
  const std::vector<MarketplaceInfo> registered =
      listed ? std::move(listed).value() : std::vector<MarketplaceInfo>{};
  bool any_done = false;
  for (const std::string* address : {&builtin.default_address, &builtin.second_address}) {
    // Compares pointers, not text, so only the first entry is the default even if both addresses
    // were equal.
    const bool is_default = address == &builtin.default_address;
    const auto known = std::find_if(registered.begin(), registered.end(), [&](const auto& market) {
      return same_address(market.source, *address);
    });
    if (known != registered.end()) {
      any_done = true;
      if (is_default) install_default_candidates(*known, out);
      continue;
    }
    auto added = marketplace::add_marketplace(*address);
    if (!added) {
      out << "⚠ auto-install of marketplace `" << *address
          << "` failed: " << added.error().message() << ". Run `/plugin marketplace add "
          << *address << "` manually when ready.\n";
      continue;
    }
    out << "✓ Auto-installed plugin marketplace `" << added->name << "` (commit "
        << short_commit(added->git_commit) << ").\n";
    any_done = true;
    if (is_default) install_default_candidates(*added, out);
  }
  // One address of the two is enough for the marker. If both fail, for instance on a launch
  // without a network, no marker is written and the next launch tries again.
  if (!any_done) return;
  const fs::path marker = bootstrap_marker_path();
  std::error_code ignored;
  fs::create_directories(marker.parent_path(), ignored);
  static_cast<void>(plugins::state::write_atomic(marker, ""));
}

// Reads the list afresh, so marketplaces that `first_run` has just added are updated too.
void update_all(const BuiltinMarketplaces& builtin, std::ostream& out) {
  const auto listed = marketplace::list_marketplaces();
  if (!listed) {
    out << "⚠ could not enumerate marketplaces for auto-update: " << listed.error().message()
        << "\n";
    return;
  }
  for (const MarketplaceInfo& market : *listed) {
    const auto updated = marketplace::update_marketplace(market.name, out);
    if (!updated) {
      out << "⚠ auto-update of marketplace `" << market.name
          << "` failed: " << updated.error().message() << "\n";
      continue;
    }
    // `market` still holds the commit from before the update, so an unchanged marketplace prints
    // no line here.
    if (updated->git_commit != market.git_commit) {
      out << "✓ Updated marketplace `" << market.name << "` (" << short_commit(market.git_commit)
          << " → " << short_commit(updated->git_commit) << ").\n";
    }
    // Runs after the update so that the candidates come from the new manifest. On a first launch
    // this also gives a system plugin whose install just failed a second try.
    if (same_address(updated->source, builtin.default_address)) {
      install_default_candidates(*updated, out);
    }
  }
}

}  // namespace

// Position matters: only the first address has its system plugins installed without being asked
// for.
BuiltinMarketplaces builtin_marketplaces() {
  return {"https://glendrow.com/kelvane/plugins.git",
          "https://glendrow.com/kelvane/community-plugins.git"};
}

fs::path bootstrap_marker_path() {
  return vintrel::capabilities::vintrel_home_dir() / ".plugin_bootstrap_v2";
}

// `substr` stops at the end of the text, so an id shorter than seven characters comes back whole
// and an empty one stays empty.
std::string short_commit(std::string_view commit) {
  return std::string(commit.substr(0, 7));
}

// The missing git is only reported; the run goes on either way. Registration has to precede the
// update, which works on the registered list.
void run_plugin_bootstrap(const BuiltinMarketplaces& builtin, std::ostream& out) {
  const std::lock_guard lock(plugins::plugin_lock());
  if (!detect_git()) {
    out << "ℹ git not found on this machine; plugin marketplace operations will use the embedded "
           "git backend (libgit2).\n";
  }
  if (!entry_exists(bootstrap_marker_path())) first_run(builtin, out);
  update_all(builtin, out);
}

namespace bootstrap {

std::vector<std::string> auto_install_candidates(std::string_view marketplace,
                                                 const std::vector<std::string>& recorded) {
  const auto dir = plugins::marketplaces_dir();
  if (!dir) return {};
  const auto manifest = plugins::load_marketplace_manifest(*dir / std::string(marketplace));
  // Two cases end here: the manifest could not be loaded, or the load succeeded but there is none.
  if (!manifest || !*manifest) return {};
  std::set<std::string> system;
  for (const plugins::PluginEntry& entry : (*manifest)->plugins) {
    // Manifest names are sanitized before they are compared, since the lookup below matches the
    // recorded names exactly.
    if (entry.tier == "system") system.insert(plugins::marketplace::sanitize_name(entry.name));
  }
  std::set<std::string> installed;
  if (const auto listed = installer::list_installed(std::nullopt)) {
    for (const InstalledPluginInfo& plugin : *listed) {
      installed.insert(plugins::plugin_key(plugin.name, plugin.marketplace));
    }
  }
  std::set<std::string> removed;
  if (const auto path = plugins::installed_plugins_file_path()) {
    if (const auto file = plugins::state::load_installed_plugins_file(*path)) {
      removed = file->user_removed;
    }
  }
  std::vector<std::string> candidates;
  for (const std::string& name : recorded) {
    // The key joins plugin and marketplace, so a plugin of the same name from another marketplace
    // does not block this one. With a, b and c recorded, a and b marked system, and a installed,
    // only b is returned.
    const std::string key = plugins::plugin_key(name, marketplace);
    if (system.contains(name) && !installed.contains(key) && !removed.contains(key)) {
      candidates.push_back(name);
    }
  }
  return candidates;
}

// Adds exactly one event per name, in order, and a failed install does not stop the ones after it.
void install_candidates(std::vector<PluginJobEvent>& events, std::string_view marketplace,
                        const std::vector<std::string>& names, std::ostream& out) {
  for (const std::string& name : names) {
    auto installed = installer::install(name, marketplace);
    if (installed) {
      out << "  ✓ Installed plugin `" << installed->name << "@" << installed->marketplace
          << "` from marketplace `" << marketplace << "`.\n";
      // The move comes last because the line above still reads the name and marketplace from
      // `installed`.
      events.emplace_back(PluginInstalled{std::move(installed).value()});
      continue;
    }
    const std::string message = "auto-install of plugin `" + name + "@" + std::string(marketplace) +
                                "` failed: " + installed.error().message();
    out << "  ⚠ " << message << "\n";
    events.emplace_back(PluginJobFailed{"auto-install-plugin", message});
  }
}

}  // namespace bootstrap
}  // namespace kelvane::plugin_install
