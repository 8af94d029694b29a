// Capability resolution and installation. `resolve_capability` turns a capability id into a plan:
// its provider plugin first, then every plugin its card's dependencies reach within the same
// marketplace, walked depth first (each plugin once, at its first visit) with cycles reported.
// `execute_install_plan` carries a plan out through the host's `InstallCallbacks`, step by step:
// a satisfied plugin is verified, a missing one installed then verified, a disabled one enabled
// then verified. A failing step never stops the later ones and nothing is rolled back.
//
// The resolver reads only the marketplace's manifest on disk (once) and the state map it is
// given; the executor changes nothing itself.
//
//   auto plan = resolve_capability("official/review/code-review", states);
//   if (!plan) show(join(plan.error(), "；"));
//   else InstallResult result = execute_install_plan(*plan, callbacks);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::plugins {

struct PluginState {
  bool installed = false;
  bool enabled = false;
};

// By plugin key ("{plugin}@{marketplace}").
using PluginStates = std::map<std::string, PluginState>;

enum class DepKind : std::uint8_t { Capability, Plugin, Provider };

enum class DepStatus : std::uint8_t {
  Satisfied,
  PendingInstall,
  PendingEnable,
  InstallFailed,
  EnableFailed,
  VerifyFailed,
};

// "satisfied", "pending_install", ...
[[nodiscard]] std::string_view dep_status_name(DepStatus status);

struct ResolvedDependency {
  DepKind kind = DepKind::Capability;
  std::string marketplace;
  std::string plugin;
  std::optional<std::string> capability;
  std::optional<std::string> version;
  std::optional<bool> optional;
  DepStatus status = DepStatus::PendingInstall;
  std::optional<std::string> failure_reason;
};

struct ResolvedCapability {
  std::string capability_id;
  std::string provider_marketplace;
  std::string provider_plugin;
  std::vector<ResolvedDependency> dependencies;  // the provider step first
  std::vector<std::string> errors;
};

enum class InstallPhase : std::uint8_t {
  Resolve,
  AwaitingConfirm,
  Install,
  Verify,
  Ready,
  PartialFailed,
  ResolveFailed,
};

[[nodiscard]] std::string_view install_phase_name(InstallPhase phase);

struct FailedItem {
  std::string marketplace;
  std::string plugin;
  std::string reason_code;  // "provider_missing", "dependency_unready" or "resolve_failed"
  std::string reason;

  friend bool operator==(const FailedItem&, const FailedItem&) = default;
};

struct InstallResult {
  std::vector<std::string> succeeded;  // plugin keys, in plan order
  std::vector<FailedItem> failed;
  InstallPhase phase = InstallPhase::Ready;
};

// The host's operations; each answers nothing on success and a message on failure.
class InstallCallbacks {
 public:
  virtual ~InstallCallbacks() = default;
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  install_plugin(std::string_view plugin, std::string_view marketplace) = 0;
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  enable_plugin(std::string_view plugin, std::string_view marketplace) = 0;
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  verify_plugin(std::string_view plugin, std::string_view marketplace) = 0;
};

// The plan, or every error the resolution found (at least one).
[[nodiscard]] vintrel::Result<ResolvedCapability, std::vector<std::string>>
resolve_capability(std::string_view capability_id, const PluginStates& states);

[[nodiscard]] InstallResult execute_install_plan(const ResolvedCapability& plan,
                                                 InstallCallbacks& callbacks);

[[nodiscard]] vintrel::json::Json to_json(const ResolvedCapability& plan);
[[nodiscard]] vintrel::json::Json to_json(const FailedItem& item);

}  // namespace kelvane::plugins
