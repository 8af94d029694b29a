/*
 * Joins three sources into one answer about a capability: the cards in the marketplace manifests,
 * the installer's plugin list, and the file of added capabilities. `discovery_lookup` finds a
 * card, `plugin_states` turns the installer's list into a map, and `readiness_of` weighs card,
 * entry and map, so the market list, an add and a single readiness query judge by the same rules.
 * An add runs in a fixed order: resolve a plan, execute it through `DesktopInstallCallbacks`,
 * write the entry, then read everything again for the readiness it reports. Capability ids read
 * "marketplace/plugin/capability", while plugin keys read "plugin@marketplace".
 */
#include "app/capabilities_config/capabilities_config.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "app/debug_config/debug_config.h"
#include "app/plugin_install/bootstrap.h"
#include "app/plugin_install/installer.h"
#include "app/plugin_install/registry.h"
#include "app/plugins_config/plugins_config.h"
#include "engine/capabilities/plugins/marketplace.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/toolkit/json.h"

namespace kelvane::capabilities_config {
namespace {

namespace fs = std::filesystem;
namespace vp = vintrel::plugins;
using plugins::PluginStates;
using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kNoPluginHome = "无法定位插件目录";
// Shown for a card whose domain its own marketplace does not declare; the card keeps its raw slug
// in `domain` beside it.
constexpr std::string_view kOtherDomain = "其他";

std::string resolution_text(const std::vector<std::string>& errors) {
  return plugins_config::join_messages(errors, "；");
}

// The reason an add was refused at resolution, from the first text that tells it.
std::string resolve_failure_reason(const std::vector<std::string>& errors) {
  for (const std::string& text : errors) {
    // These match the resolver's Chinese wording, so a change of that wording turns the reason
    // into "resolve_failed". The order matters as well: a text with "中不存在能力" also contains "中不存在",
    // and testing the shorter one first would report a missing capability as "provider_missing".
    if (text.find("循环依赖") != std::string::npos) return "dependency_cycle";
    if (text.find("中不存在能力") != std::string::npos) return "capability_not_found";
    if (text.find("中不存在") != std::string::npos) return "provider_missing";
  }
  return "resolve_failed";
}

// The pointer leads into the map inside `file`, so the caller must keep that file alive and
// unchanged while using it. Null means the capability is not added.
const vp::InstalledCapabilityEntry* entry_of(const vp::InstalledCapabilitiesFile& file,
                                             const std::string& id) {
  const auto found = file.capabilities.find(id);
  return found == file.capabilities.end() ? nullptr : &found->second;
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time; it becomes 0 instead.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

void record_capability_event(const CapabilityEvents& events, const std::string& event,
                             std::string_view capability_id,
                             const std::optional<std::string>& domain,
                             const std::optional<std::string>& reason) {
  // Calling an empty `std::function` throws, so a caller without a recorder may pass an empty one
  // and the event is dropped.
  if (!events) return;
  Json payload = Json::object();
  payload["capability"] = std::string(capability_id);
  if (domain) payload["domain"] = *domain;
  if (reason) payload["reason"] = *reason;
  events(event, payload);
}

Json to_json(const CapabilitiesMarketOverview& overview) {
  Json items = Json::array();
  for (const CapabilityMarketItem& item : overview.capabilities) {
    Json out = Json::object();
    out["id"] = item.id;
    out["display_zh"] = item.display_zh;
    out["summary_zh"] = item.summary_zh;
    out["example_prompt_zh"] = item.example_prompt_zh;
    out["domain"] = item.domain;
    out["domain_display"] = item.domain_display;
    out["domain_registered"] = item.domain_registered;
    // The key is written even without a version, as null, so readers of the JSON find the same
    // fields on each card.
    out["version"] = item.version ? Json(*item.version) : Json(nullptr);
    out["added"] = item.added;
    out["readiness"] = vp::readiness_name(item.readiness);
    items.push_back(std::move(out));
  }
  Json out = Json::object();
  out["capabilities"] = std::move(items);
  return out;
}

Json to_json(const CapabilityAddOutcome& outcome) {
  Json succeeded = Json::array();
  for (const std::string& key : outcome.succeeded) succeeded.push_back(key);
  Json failed = Json::array();
  for (const plugins::FailedItem& item : outcome.failed) failed.push_back(plugins::to_json(item));
  Json out = Json::object();
  out["phase"] = plugins::install_phase_name(outcome.phase);
  out["succeeded"] = std::move(succeeded);
  out["failed"] = std::move(failed);
  out["added"] = outcome.added;
  out["readiness"] = vp::readiness_name(outcome.readiness);
  return out;
}

// Narrows step by step from id to marketplace folder, manifest, plugin and card. A malformed id,
// an unreadable manifest and an unknown card all come back as nothing, so callers cannot tell them
// apart. The hit holds its own copy of the card and outlives the manifest.
std::optional<DiscoveryHit> discovery_lookup(std::string_view capability_id) {
  const auto id = vp::parse_capability_id(capability_id);
  if (!id) return std::nullopt;
  const auto markets = vp::marketplaces_dir();
  if (!markets) return std::nullopt;
  const auto manifest = vp::load_marketplace_manifest(*markets / id->marketplace);
  if (!manifest || !*manifest) return std::nullopt;
  for (const vp::PluginEntry& entry : (*manifest)->plugins) {
    if (entry.name != id->plugin) continue;
    for (const vp::CapabilityDiscovery& card : entry.capabilities) {
      if (card.id == id->capability) return DiscoveryHit{id->marketplace, id->plugin, card};
    }
    // The first plugin entry of that name decides; a second entry with the same name is not
    // searched.
    return std::nullopt;
  }
  return std::nullopt;
}

// A plugin that is not installed has no key in the map, so a failed `find` is the test for "not
// installed". Should the list hold one key twice, the later record wins.
Result<PluginStates, std::string> plugin_states() {
  auto listed = plugin_install::installer::list_installed(std::nullopt);
  if (!listed) return Err(listed.error().context);
  PluginStates states;
  for (const plugin_install::InstalledPluginInfo& info : *listed) {
    states.insert_or_assign(vp::plugin_key(info.name, info.marketplace),
                            plugins::PluginState{.installed = true, .enabled = info.enabled});
  }
  return states;
}

// Checks run from the capability outwards and the first obstacle is the answer: a capability
// switched off whose provider is also gone reads SelfDisabled, not ProviderMissing. A null `entry`
// means not added and skips only the first check, so market cards still show what adding them
// would meet.
vp::CapabilityReadiness readiness_of(const std::string& marketplace, const std::string& plugin,
                                     const vp::CapabilityDiscovery& card,
                                     const vp::InstalledCapabilityEntry* entry,
                                     const PluginStates& states) {
  using R = vp::CapabilityReadiness;
  if (entry != nullptr && !entry->enabled) return R::SelfDisabled;
  // Built by hand, this key has to equal what `plugin_key` produced in `plugin_states`; otherwise
  // an installed provider would read as missing.
  const auto provider = states.find(plugin + "@" + marketplace);
  if (provider == states.end()) return R::ProviderMissing;
  if (!provider->second.enabled) return R::ProviderDisabled;
  // Without dependencies the provider's state settles it, which spares a resolver run per card in
  // the market list.
  if (card.dependencies.empty()) return R::Ready;
  const auto plan = plugins::resolve_capability(marketplace + "/" + plugin + "/" + card.id, states);
  if (!plan) return R::DependencyUnready;
  for (const plugins::ResolvedDependency& step : plan->dependencies) {
    // Provider steps are passed over because the lookup above has already judged this capability's
    // own plugin. One other step that is not Satisfied is enough for DependencyUnready.
    if (step.kind == plugins::DepKind::Provider) continue;
    if (step.status != plugins::DepStatus::Satisfied) return R::DependencyUnready;
  }
  return R::Ready;
}

Result<CapabilitiesMarketOverview, std::string>
capabilities_market_list(const CapabilityEvents& events) {
  return capabilities_market_list(events, plugin_install::builtin_marketplaces());
}

Result<CapabilitiesMarketOverview, std::string>
capabilities_market_list(const CapabilityEvents& events,
                         const plugin_install::BuiltinMarketplaces& builtin) {
  // Held to the end, so that no install or enable slips in between reading the plugin states and
  // reading the added capabilities, which would pair an entry with outdated states.
  const std::lock_guard lock(vp::plugin_lock());
  VINTREL_TRY(PluginStates states, plugin_states());
  VINTREL_TRY(vp::InstalledCapabilitiesFile added, vp::load_installed_capabilities_file());
  const bool show_second = debug_config::load().vintrel_market_enabled;
  auto markets = plugin_install::marketplace::list_marketplaces();
  if (!markets) return Err(markets.error().context);

  CapabilitiesMarketOverview overview;
  // Declared outside the marketplace loop: three cards in two marketplaces sharing one undeclared
  // slug give a single event, carrying the id of the first card.
  std::set<std::string> reported_domains;
  for (const auto& market : *markets) {
    const bool hidden = !show_second && market.source == builtin.second_address;
    const auto dir = vp::marketplaces_dir();
    if (!dir) return Err(std::string(kNoPluginHome));
    const auto manifest = vp::load_marketplace_manifest(*dir / market.name);
    // A marketplace whose manifest is absent or unreadable adds no cards, and the rest of the list
    // still succeeds.
    if (!manifest || !*manifest) continue;
    // The pointers lead into this round's manifest, so the map must not outlive the loop body.
    // When a slug is declared twice, `try_emplace` keeps the first.
    std::map<std::string, const vp::DomainEntry*> domains;
    for (const vp::DomainEntry& domain : (*manifest)->domains) {
      domains.try_emplace(domain.slug, &domain);
    }
    for (const vp::PluginEntry& plugin : (*manifest)->plugins) {
      for (const vp::CapabilityDiscovery& card : plugin.capabilities) {
        const std::string id = market.name + "/" + plugin.name + "/" + card.id;
        const vp::InstalledCapabilityEntry* entry = entry_of(added, id);
        // An added capability stays visible even when its marketplace is hidden; otherwise it
        // would vanish from the screen. Skipping here also keeps hidden cards from recording
        // domain events.
        if (hidden && entry == nullptr) continue;
        CapabilityMarketItem item;
        item.id = id;
        item.display_zh = card.display_zh;
        item.summary_zh = card.summary_zh;
        item.example_prompt_zh = card.example_prompt_zh;
        item.domain = card.domain.value_or("");
        const auto domain = domains.find(item.domain);
        if (domain == domains.end()) {
          item.domain_display = std::string(kOtherDomain);
          item.domain_registered = false;
          if (reported_domains.insert(item.domain).second) {
            record_capability_event(events, "capability_domain_unregistered", id, item.domain,
                                    std::nullopt);
          }
        } else {
          item.domain_display = domain->second->display_zh;
          item.domain_registered = true;
        }
        item.version = card.version;
        item.added = entry != nullptr;
        item.readiness = readiness_of(market.name, plugin.name, card, entry, states);
        overview.capabilities.push_back(std::move(item));
      }
    }
  }
  return overview;
}

// An install that does not reach Ready is still a value, not an error: the outcome carries the
// phase, the failed items and the current readiness. An error means that resolving failed, or that
// state could not be read or written.
Result<CapabilityAddOutcome, std::string> capability_add(std::string_view capability_id,
                                                         const CapabilityEvents& events) {
  const std::string id(capability_id);
  // This early lookup only supplies the domain for the events. Finding nothing does not stop the
  // add, since the resolver gives the verdict.
  const std::optional<DiscoveryHit> hit = discovery_lookup(id);
  const std::optional<std::string> domain = hit ? hit->card.domain : std::nullopt;
  auto failed_with = [&](const std::string& reason) {
    record_capability_event(events, "capability_add_failed", id, domain, reason);
  };
  record_capability_event(events, "capability_add_started", id, domain, std::nullopt);
  VINTREL_TRY(PluginStates states, plugin_states());
  auto plan = plugins::resolve_capability(id, states);
  if (!plan) {
    failed_with(resolve_failure_reason(plan.error()));
    return Err(resolution_text(plan.error()));
  }
  DesktopInstallCallbacks callbacks;
  plugins::InstallResult result = plugins::execute_install_plan(*plan, callbacks);

  CapabilityAddOutcome outcome;
  if (result.phase == plugins::InstallPhase::Ready) {
    // Looked up again so that the entry describes the card as it stands after the installs.
    const std::optional<DiscoveryHit> found = discovery_lookup(id);
    if (!found) {
      failed_with("state_write_failed");
      return Err(std::string("发现态条目在安装后不可读"));
    }
    auto listed = plugin_install::installer::list_installed(std::nullopt);
    if (!listed) {
      failed_with("state_write_failed");
      return Err(listed.error().context);
    }
    std::optional<std::string> version;
    const std::string provider_key = vp::plugin_key(found->plugin, found->marketplace);
    for (const plugin_install::InstalledPluginInfo& info : *listed) {
      if (vp::plugin_key(info.name, info.marketplace) == provider_key && info.version) {
        version = info.version;
      }
    }
    // The installer's recorded version goes first and the card's is the fallback: with 1.2.0
    // recorded and 1.1.0 on the card, the entry gets 1.2.0.
    if (!version) version = found->card.version;
    const vp::InstalledCapabilityEntry entry{
        .capability_id = id,
        .provider_marketplace = found->marketplace,
        .provider_plugin = found->plugin,
        .enabled = true,
        .resolved_plugin_version = version.value_or(""),
        .descriptor_hash = vp::json_value_hash(vp::to_json(found->card)),
        .added_at = now_seconds(),
    };
    // Written only after the plan has reached Ready, so an install that stopped halfway leaves no
    // new entry.
    if (auto written = vp::upsert_capability_entry(entry); !written) {
      failed_with("state_write_failed");
      return Err(std::move(written).error());
    }
    record_capability_event(events, "capability_add_completed", id, domain, std::nullopt);
    outcome.added = true;
  } else {
    // Tells the two failures apart by name: if the provider is "review" and only "lint" failed,
    // the reason is "dependency_unready".
    const bool provider_failed =
        std::any_of(result.failed.begin(), result.failed.end(),
                    [&](const auto& item) { return item.plugin == plan->provider_plugin; });
    failed_with(provider_failed ? "provider_missing" : "dependency_unready");
  }

  // The states read before the install would still show a newly installed provider as missing, so
  // they are read again, after a failed install too.
  VINTREL_TRY(PluginStates after, plugin_states());
  const std::optional<DiscoveryHit> card = discovery_lookup(id);
  if (!card) {
    outcome.readiness = vp::CapabilityReadiness::ProviderMissing;
  } else {
    // An entry from an earlier add counts here even when this run failed, whereas `added` is true
    // only if this run wrote the entry.
    VINTREL_TRY(vp::InstalledCapabilitiesFile file, vp::load_installed_capabilities_file());
    outcome.readiness =
        readiness_of(card->marketplace, card->plugin, card->card, entry_of(file, id), after);
  }
  outcome.phase = result.phase;
  outcome.succeeded = std::move(result.succeeded);
  outcome.failed = std::move(result.failed);
  return outcome;
}

Result<bool, std::string> capability_remove(std::string_view capability_id) {
  const std::lock_guard lock(vp::plugin_lock());
  VINTREL_TRY(vp::RemovedCapability removed, vp::remove_capability_entry(capability_id));
  return removed.existed;
}

// Uses the same resolver and the same kind of states as `capability_add`, so the preview matches
// the plan an add would execute as long as nothing changes in between. It installs nothing.
Result<plugins::ResolvedCapability, std::string>
capability_resolve(std::string_view capability_id) {
  const std::lock_guard lock(vp::plugin_lock());
  VINTREL_TRY(PluginStates states, plugin_states());
  auto plan = plugins::resolve_capability(capability_id, states);
  if (!plan) return Err(resolution_text(plan.error()));
  return std::move(plan).value();
}

Result<std::optional<vp::CapabilityReadiness>, std::string>
capability_readiness(std::string_view capability_id) {
  const std::lock_guard lock(vp::plugin_lock());
  VINTREL_TRY(PluginStates states, plugin_states());
  VINTREL_TRY(vp::InstalledCapabilitiesFile file, vp::load_installed_capabilities_file());
  const std::string id(capability_id);
  const vp::InstalledCapabilityEntry* entry = entry_of(file, id);
  // Not being added is a successful empty answer, distinct from the errors above.
  if (entry == nullptr) return std::optional<vp::CapabilityReadiness>();
  const std::optional<DiscoveryHit> hit = discovery_lookup(id);
  // The capability was added, but its card can no longer be found, so there is nothing to check
  // dependencies against.
  if (!hit) return std::optional(vp::CapabilityReadiness::ProviderMissing);
  return std::optional(readiness_of(hit->marketplace, hit->plugin, hit->card, entry, states));
}

Result<void, std::string> DesktopInstallCallbacks::install_plugin(std::string_view plugin,
                                                                  std::string_view marketplace) {
  auto installed = plugins_config::install(plugin, marketplace);
  if (!installed) return Err(std::move(installed).error());
  return {};
}

Result<void, std::string> DesktopInstallCallbacks::enable_plugin(std::string_view plugin,
                                                                 std::string_view marketplace) {
  return plugins_config::set_enabled(plugin, marketplace, true);
}

// Both reads are needed: the states give the enabled flag, and the installer's list gives the
// recorded folder. Each miss has its own text, except that both ways of not being recorded share
// one.
Result<void, std::string> DesktopInstallCallbacks::verify_plugin(std::string_view plugin,
                                                                 std::string_view marketplace) {
  VINTREL_TRY(PluginStates states, plugin_states());
  const std::string key = std::string(plugin) + "@" + std::string(marketplace);
  const std::string not_recorded = "插件 " + key + " 未在安装记录中";
  const auto state = states.find(key);
  if (state == states.end()) return Err(not_recorded);
  if (!state->second.enabled) return Err("插件 " + key + " 未启用");
  auto listed = plugin_install::installer::list_installed(std::nullopt);
  if (!listed) return Err(listed.error().context);
  const std::string name = vp::marketplace::sanitize_name(plugin);
  const plugin_install::InstalledPluginInfo* recorded = nullptr;
  for (const plugin_install::InstalledPluginInfo& info : *listed) {
    if (info.name == name && info.marketplace == marketplace) recorded = &info;
  }
  if (recorded == nullptr) return Err(not_recorded);
  const auto home = vp::plugin_home();
  if (!home) return Err(std::string(kNoPluginHome));
  const fs::path folder = *home / recorded->plugin_dir;  // an absolute record stays as it is
  std::error_code error;
  // The `error_code` overload keeps a file system failure from throwing; such a failure counts as
  // a missing folder.
  if (!fs::exists(folder, error) || error) {
    return Err("插件目录不存在：" + recorded->plugin_dir);
  }
  return {};
}

}  // namespace kelvane::capabilities_config
