// The capability market screen's operations: the cards of every registered marketplace with their
// readiness, adding a capability (its provider and dependency plugins installed, enabled and
// verified through the plugins settings operations, then the capability recorded), removing it,
// previewing the plan, and the readiness of an added capability that anchors share.
//
// Nothing is kept here: every operation rebuilds the plugin states from the installer's list and
// rereads `installed_capabilities.json` and the manifests. The market list, remove, resolve and
// readiness hold `plugin_lock`; an add does not, since each install and enable it runs takes the
// lock itself. The add and the market list report what they did as application events through
// the `CapabilityEvents` they are given; a failure to record never touches the operation.
//
//   auto outcome = capabilities_config::capability_add("official/review/code-review", events);
//   if (outcome) send(capabilities_config::to_json(*outcome));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/plugins/capability_install.h"
#include "engine/capabilities/plugins/capability_decl.h"
#include "engine/capabilities/plugins/capability_state.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::plugin_install {
struct BuiltinMarketplaces;
}

namespace kelvane::capabilities_config {

using vintrel::Result;

// Records one application event: its name and its JSON payload.
using CapabilityEvents =
    std::function<void(const std::string& event, const vintrel::json::Json& payload)>;

// The payload {"capability", "domain" when given, "reason" when given} under `event`.
void record_capability_event(const CapabilityEvents& events, const std::string& event,
                             std::string_view capability_id,
                             const std::optional<std::string>& domain,
                             const std::optional<std::string>& reason);

struct CapabilityMarketItem {
  std::string id;
  std::string display_zh;
  std::string summary_zh;
  std::string example_prompt_zh;
  std::string domain;
  std::string domain_display;
  bool domain_registered = false;
  std::optional<std::string> version;
  bool added = false;
  vintrel::plugins::CapabilityReadiness readiness = vintrel::plugins::CapabilityReadiness::Ready;
};

struct CapabilitiesMarketOverview {
  std::vector<CapabilityMarketItem> capabilities;
};

struct CapabilityAddOutcome {
  plugins::InstallPhase phase = plugins::InstallPhase::Ready;
  std::vector<std::string> succeeded;
  std::vector<plugins::FailedItem> failed;
  bool added = false;
  vintrel::plugins::CapabilityReadiness readiness = vintrel::plugins::CapabilityReadiness::Ready;
};

[[nodiscard]] vintrel::json::Json to_json(const CapabilitiesMarketOverview& overview);
[[nodiscard]] vintrel::json::Json to_json(const CapabilityAddOutcome& outcome);

// A capability card found by its id in its marketplace's manifest.
struct DiscoveryHit {
  std::string marketplace;
  std::string plugin;
  vintrel::plugins::CapabilityDiscovery card;
};

[[nodiscard]] std::optional<DiscoveryHit> discovery_lookup(std::string_view capability_id);

// The installed plugins by key; the failure is the installer's outermost message.
[[nodiscard]] Result<plugins::PluginStates, std::string> plugin_states();

[[nodiscard]] vintrel::plugins::CapabilityReadiness
readiness_of(const std::string& marketplace, const std::string& plugin,
             const vintrel::plugins::CapabilityDiscovery& card,
             const vintrel::plugins::InstalledCapabilityEntry* entry,
             const plugins::PluginStates& states);

[[nodiscard]] Result<CapabilitiesMarketOverview, std::string>
capabilities_market_list(const CapabilityEvents& events);
[[nodiscard]] Result<CapabilitiesMarketOverview, std::string>
capabilities_market_list(const CapabilityEvents& events,
                         const plugin_install::BuiltinMarketplaces& builtin);

[[nodiscard]] Result<CapabilityAddOutcome, std::string>
capability_add(std::string_view capability_id, const CapabilityEvents& events);
// Whether an entry was there.
[[nodiscard]] Result<bool, std::string> capability_remove(std::string_view capability_id);
// The resolution errors joined with "；".
[[nodiscard]] Result<plugins::ResolvedCapability, std::string>
capability_resolve(std::string_view capability_id);
// None when the capability is not added.
[[nodiscard]] Result<std::optional<vintrel::plugins::CapabilityReadiness>, std::string>
capability_readiness(std::string_view capability_id);

// The desktop's install steps: the plugins settings install and enable, and a check that the
// plugin is recorded, enabled and has its folder.
class DesktopInstallCallbacks final : public plugins::InstallCallbacks {
 public:
  Result<void, std::string> install_plugin(std::string_view plugin,
                                           std::string_view marketplace) override;
  Result<void, std::string> enable_plugin(std::string_view plugin,
                                          std::string_view marketplace) override;
  Result<void, std::string> verify_plugin(std::string_view plugin,
                                          std::string_view marketplace) override;
};

}  // namespace kelvane::capabilities_config
