/*
 * Plans the installation of a capability with the plugins it depends on, and carries such a plan
 * out. `resolve_capability` reads the marketplace's index and lists the provider first, then the
 * dependencies in the order `Walk` meets them, each with a status taken from the given plugin
 * states. `execute_install_plan` goes through that list in order, calls the install, enable and
 * verify callbacks and collects successes and failures. The JSON functions write a plan or a
 * failed item for output.
 */
#include "app/kernel_host/plugins/capability_install.h"

#include <set>
#include <utility>

#include "engine/capabilities/plugins/capability_state.h"
#include "engine/capabilities/plugins/marketplace.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/toolkit/json.h"

namespace kelvane::plugins {
namespace {

namespace vp = vintrel::plugins;
using vintrel::Err;
using vintrel::json::Json;

// The plugin states are looked up by this form, for example "design@official", and the walk's sets
// and the list of successes use it too.
std::string key_of(std::string_view plugin, std::string_view marketplace) {
  return std::string(plugin) + "@" + std::string(marketplace);
}

DepStatus status_of(const PluginStates& states, const std::string& key) {
  const auto found = states.find(key);
  // A state that is present but not installed counts like no state at all; `enabled` matters only
  // for an installed plugin.
  if (found == states.end() || !found->second.installed) return DepStatus::PendingInstall;
  return found->second.enabled ? DepStatus::Satisfied : DepStatus::PendingEnable;
}

// The result points into `manifest` and is valid only as long as that is. Of two entries with the
// same name the first wins.
const vp::PluginEntry* entry_named(const vp::MarketplaceManifest& manifest, std::string_view name) {
  for (const vp::PluginEntry& entry : manifest.plugins) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The depth-first walk over dependency plugin names of one marketplace.
struct Walk {
  // The references belong to the caller, and what they refer to must outlive the walk.
  const vp::MarketplaceManifest& manifest;
  const std::string& marketplace;
  const PluginStates& states;
  std::vector<ResolvedDependency>& steps;
  // The keys on the path from the provider down to the current plugin; meeting one of them again
  // means a cycle.
  std::set<std::string> visiting;
  // Plugins walked to the end. Meeting one again is a shared dependency and no error: if B and C
  // both need D, D is listed once, under B.
  std::set<std::string> done;
  std::vector<std::string> errors;

  void visit(const std::string& name) {
    const std::string key = key_of(name, marketplace);
    if (visiting.contains(key)) {
      errors.push_back("检测到循环依赖：" + key);
      return;
    }
    if (done.contains(key)) return;
    const vp::PluginEntry* entry = entry_named(manifest, name);
    // Recorded without ending the walk, so one attempt reports the problems of other branches too.
    // The name does not enter `done`, so two plugins that need it give two errors.
    if (entry == nullptr) {
      errors.push_back("市场 " + marketplace + " 中不存在依赖的提供方插件 " + name);
      return;
    }
    // A plugin is listed before its own dependencies: a provider A that needs B, which needs C,
    // gives the steps A, B, C.
    steps.push_back({.kind = DepKind::Capability,
                     .marketplace = marketplace,
                     .plugin = name,
                     .capability = std::nullopt,
                     .version = entry->version,
                     .optional = std::nullopt,
                     .status = status_of(states, key),
                     .failure_reason = std::nullopt});
    visiting.insert(key);
    // A dependency names a plugin and not one of its capabilities, so the dependencies of all its
    // cards are followed. For the provider, `resolve_capability` follows those of the requested
    // card alone.
    for (const vp::CapabilityDiscovery& card : entry->capabilities) {
      for (const std::string& dependency : card.dependencies) visit(dependency);
    }
    visiting.erase(key);
    done.insert(key);
  }
};

// The enumerators' own spelling, used in the error text for an unexpected status; the JSON takes
// `dep_status_name`.
std::string_view status_variant_name(DepStatus status) {
  switch (status) {
  case DepStatus::Satisfied: return "Satisfied";
  case DepStatus::PendingInstall: return "PendingInstall";
  case DepStatus::PendingEnable: return "PendingEnable";
  case DepStatus::InstallFailed: return "InstallFailed";
  case DepStatus::EnableFailed: return "EnableFailed";
  case DepStatus::VerifyFailed: return "VerifyFailed";
  }
  return "";
}

std::string_view kind_name(DepKind kind) {
  switch (kind) {
  case DepKind::Capability: return "capability";
  case DepKind::Plugin: return "plugin";
  case DepKind::Provider: return "provider";
  }
  return "";
}

}  // namespace

std::string_view dep_status_name(DepStatus status) {
  switch (status) {
  case DepStatus::Satisfied: return "satisfied";
  case DepStatus::PendingInstall: return "pending_install";
  case DepStatus::PendingEnable: return "pending_enable";
  case DepStatus::InstallFailed: return "install_failed";
  case DepStatus::EnableFailed: return "enable_failed";
  case DepStatus::VerifyFailed: return "verify_failed";
  }
  return "";
}

std::string_view install_phase_name(InstallPhase phase) {
  switch (phase) {
  case InstallPhase::Resolve: return "resolve";
  case InstallPhase::AwaitingConfirm: return "awaiting_confirm";
  case InstallPhase::Install: return "install";
  case InstallPhase::Verify: return "verify";
  case InstallPhase::Ready: return "ready";
  case InstallPhase::PartialFailed: return "partial_failed";
  case InstallPhase::ResolveFailed: return "resolve_failed";
  }
  return "";
}

// Each check before the walk returns at once with a single error, because the next one needs its
// result. The walk can return several.
vintrel::Result<ResolvedCapability, std::vector<std::string>>
resolve_capability(std::string_view capability_id, const PluginStates& states) {
  using Errors = std::vector<std::string>;
  const auto id = vp::parse_capability_id(capability_id);
  if (!id) return Err(Errors{"能力 id 格式不合法：" + std::string(capability_id)});
  const auto markets = vp::marketplaces_dir();
  if (!markets) return Err(Errors{std::string("市场目录不可用")});
  const auto root = *markets / id->marketplace;
  // The marketplace part of the id becomes a folder name, so the path must be shown to stay under
  // the marketplaces folder before the index is read.
  if (auto inside = vp::ensure_within_root(*markets, root); !inside) {
    return Err(Errors{inside.error()});
  }
  auto manifest = vp::load_marketplace_manifest(root);
  // An error means the index could not be parsed, an empty value that it could not be read; both
  // must be ruled out before `**manifest`.
  if (!manifest) {
    return Err(
        Errors{"市场 " + id->marketplace + " 的索引解析失败：" + manifest.error().message()});
  }
  if (!*manifest) return Err(Errors{"市场 " + id->marketplace + " 的索引不可读"});
  const vp::PluginEntry* provider = entry_named(**manifest, id->plugin);
  if (provider == nullptr) {
    return Err(Errors{"市场 " + id->marketplace + " 中不存在插件 " + id->plugin});
  }
  const vp::CapabilityDiscovery* card = nullptr;
  for (const vp::CapabilityDiscovery& candidate : provider->capabilities) {
    if (candidate.id == id->capability) {
      card = &candidate;
      break;
    }
  }
  if (card == nullptr) {
    return Err(Errors{"插件 " + id->plugin + " 中不存在能力 " + id->capability});
  }

  ResolvedCapability plan;
  plan.capability_id = std::string(capability_id);
  plan.provider_marketplace = id->marketplace;
  plan.provider_plugin = id->plugin;
  const std::string provider_key = key_of(id->plugin, id->marketplace);
  // The provider is the one step that names a capability; the steps added by the walk leave it
  // empty.
  plan.dependencies.push_back({.kind = DepKind::Provider,
                               .marketplace = id->marketplace,
                               .plugin = id->plugin,
                               .capability = id->capability,
                               .version = std::nullopt,
                               .optional = false,
                               .status = status_of(states, provider_key),
                               .failure_reason = std::nullopt});
  // `steps` refers to the plan's own list, so the walk appends behind the provider. With the
  // provider's key already in `visiting`, a dependency that leads back to it is reported as a
  // cycle: for A needing B and B needing A, the second A is the error.
  Walk walk{.manifest = **manifest,
            .marketplace = id->marketplace,
            .states = states,
            .steps = plan.dependencies,
            .visiting = {provider_key},
            .done = {},
            .errors = {}};
  for (const std::string& dependency : card->dependencies) walk.visit(dependency);
  // One error is enough to withhold the plan, so a caller never receives a partly resolved one.
  if (!walk.errors.empty()) return Err(std::move(walk.errors));
  return plan;
}

// A failed step does not stop the later ones, and steps that succeeded are not undone.
InstallResult execute_install_plan(const ResolvedCapability& plan, InstallCallbacks& callbacks) {
  InstallResult result;
  for (const ResolvedDependency& step : plan.dependencies) {
    const std::string reason_code =
        step.kind == DepKind::Provider ? "provider_missing" : "dependency_unready";
    auto fail = [&](std::string code, std::string reason) {
      result.failed.push_back({step.marketplace, step.plugin, std::move(code), std::move(reason)});
    };
    // The step's preparation (none, install or enable) with the prefixes of its failure and of a
    // failed verification after it.
    std::string_view prepare_failed;
    std::string_view verify_failed;
    // Holds success until a callback replaces it, so a satisfied step goes straight to
    // verification.
    vintrel::Result<void, std::string> prepared;
    switch (step.status) {
    case DepStatus::Satisfied: verify_failed = "已装但验证失败："; break;
    case DepStatus::PendingInstall:
      prepare_failed = "安装失败：";
      verify_failed = "验证失败：";
      prepared = callbacks.install_plugin(step.plugin, step.marketplace);
      break;
    case DepStatus::PendingEnable:
      prepare_failed = "启用失败：";
      verify_failed = "启用后验证失败：";
      prepared = callbacks.enable_plugin(step.plugin, step.marketplace);
      break;
    // The remaining statuses describe failed outcomes, which `status_of` does not produce.
    // `continue` here moves on to the next step, past the verification.
    default:
      fail("resolve_failed", "意外状态：" + std::string(status_variant_name(step.status)));
      continue;
    }
    if (!prepared) {
      fail(reason_code, std::string(prepare_failed) + prepared.error());
      continue;
    }
    if (auto verified = callbacks.verify_plugin(step.plugin, step.marketplace); !verified) {
      fail(reason_code, std::string(verify_failed) + verified.error());
      continue;
    }
    // Steps that were already satisfied are listed here too, once verified.
    result.succeeded.push_back(key_of(step.plugin, step.marketplace));
  }
  // `PartialFailed` also stands for a plan in which no step succeeded; a plan without steps ends
  // as `Ready`.
  result.phase = result.failed.empty() ? InstallPhase::Ready : InstallPhase::PartialFailed;
  return result;
}

Json to_json(const ResolvedCapability& plan) {
  Json steps = Json::array();
  for (const ResolvedDependency& step : plan.dependencies) {
    Json item = Json::object();
    item["kind"] = kind_name(step.kind);
    item["marketplace"] = step.marketplace;
    item["plugin"] = step.plugin;
    // A missing capability is written as null, while a missing version, optional flag or failure
    // reason leaves its key out.
    item["capability"] = step.capability ? Json(*step.capability) : Json(nullptr);
    if (step.version) item["version"] = *step.version;
    if (step.optional) item["optional"] = *step.optional;
    item["status"] = dep_status_name(step.status);
    if (step.failure_reason) item["failure_reason"] = *step.failure_reason;
    steps.push_back(std::move(item));
  }
  // Written even when empty, so a reader finds the "errors" array in each plan.
  Json errors = Json::array();
  for (const std::string& error : plan.errors) errors.push_back(error);
  Json out = Json::object();
  out["capability_id"] = plan.capability_id;
  out["provider_marketplace"] = plan.provider_marketplace;
  out["provider_plugin"] = plan.provider_plugin;
  out["dependencies"] = std::move(steps);
  out["errors"] = std::move(errors);
  return out;
}

Json to_json(const FailedItem& item) {
  Json out = Json::object();
  out["marketplace"] = item.marketplace;
  out["plugin"] = item.plugin;
  out["reason_code"] = item.reason_code;
  out["reason"] = item.reason;
  return out;
}

}  // namespace kelvane::plugins
