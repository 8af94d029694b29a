// The capability a session is anchored to. `resolve_for_create` checks that an added capability
// can run now (its entry in `installed_capabilities.json`, its readiness, its provider plugin's
// execution definition and persona) and answers the triple the session row keeps: the id, the
// provider plugin's version and the descriptor hash of the definition. `resolve_for_runtime`
// answers what the persona shows of it (display name, skill, persona text) and never fails: a
// capability that can no longer be found simply leaves the session without its section.
//
// Nothing is kept: every call rereads the state files and manifests through the plugin loader.
// The readiness of a capability belongs to the capability market, which lies above this folder;
// `InstalledCapabilityAnchors` is handed it.
//
// clang-format off
//   const plugins::InstalledCapabilityAnchors anchors(capabilities_config::capability_readiness);
//   auto anchor = anchors.resolve_for_create("official/design/frontend");
//   if (!anchor) return "[" + anchor.error().code + "] " + anchor.error().message;
// clang-format on
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/kernel_host/plugins/loader.h"
#include "engine/capabilities/plugins/capability_decl.h"
#include "engine/capabilities/plugins/capability_state.h"
#include "engine/toolkit/result.h"

namespace kelvane::plugins {

// The failure codes of anchor resolution.
inline constexpr std::string_view kAnchorResolveFailed = "resolve_failed";
inline constexpr std::string_view kAnchorCapabilityNotFound = "capability_not_found";
inline constexpr std::string_view kAnchorProviderMissing = "provider_missing";
inline constexpr std::string_view kAnchorCapabilityDisabled = "capability_disabled";
inline constexpr std::string_view kAnchorDependencyUnready = "dependency_unready";

// The anchor of a session as resolved at its creation; the first three fields are the triple the
// session row keeps.
struct ResolvedAnchor {
  std::string capability_id;
  std::string plugin_version;
  std::string descriptor_hash;
  std::string display_zh{};
  std::optional<std::string> domain{};
  std::optional<std::string> skill{};
  std::optional<std::string> persona{};

  friend bool operator==(const ResolvedAnchor&, const ResolvedAnchor&) = default;
};

struct AnchorResolveError {
  std::string code;  // one of the codes above
  std::string message;

  friend bool operator==(const AnchorResolveError&, const AnchorResolveError&) = default;
};

// What the persona of an anchored session names of its capability.
struct RuntimeAnchor {
  std::string display_zh;
  std::optional<std::string> skill;    // the skill to load first
  std::optional<std::string> persona;  // the capability's own text for the persona

  friend bool operator==(const RuntimeAnchor&, const RuntimeAnchor&) = default;
};

class CapabilityAnchors {
 public:
  virtual ~CapabilityAnchors() = default;
  // The anchor of an added, enabled capability whose provider and dependencies are ready.
  [[nodiscard]] virtual vintrel::Result<ResolvedAnchor, AnchorResolveError>
  resolve_for_create(std::string_view capability_id) const = 0;
  // The capability's run-time view, or none when it is no longer available.
  [[nodiscard]] virtual std::optional<RuntimeAnchor>
  resolve_for_runtime(std::string_view capability_id) const = 0;
};

// The readiness of an added capability (none: not added); the failure is the user's text.
using CapabilityReadinessQuery =
    std::function<vintrel::Result<std::optional<vintrel::plugins::CapabilityReadiness>,
                                  std::string>(std::string_view capability_id)>;

namespace capability_anchor {

// The installed provider plugin of a capability, its execution definition and its version.
struct ProviderDefinition {
  InstalledPluginAssets provider;
  vintrel::plugins::CapabilityExecution definition;
  std::string plugin_version;  // may be empty
};

[[nodiscard]] vintrel::Result<ResolvedAnchor, AnchorResolveError>
resolve_for_create(std::string_view capability_id, const CapabilityReadinessQuery& readiness);

[[nodiscard]] std::optional<RuntimeAnchor> resolve_for_runtime(std::string_view capability_id);

// The first installed, enabled plugin `plugin` of `marketplace` and its definition `capability`.
// Its version: the installer's record, else the manifest's, else the definition's, else empty.
[[nodiscard]] vintrel::Result<ProviderDefinition, AnchorResolveError>
resolve_exec_and_version(std::string_view marketplace, std::string_view plugin,
                         std::string_view capability);

}  // namespace capability_anchor

// The body of the persona file `reference` inside the provider's folder, trimmed; refused when
// the path leaves the folder, cannot be read or has no body.
[[nodiscard]] vintrel::Result<std::string, AnchorResolveError>
load_persona(const std::filesystem::path& provider_dir, std::string_view reference);

// `json_value_hash` of the definition with every key: 32 lowercase hexadecimal digits.
[[nodiscard]] std::string
capability_descriptor_hash(const vintrel::plugins::CapabilityExecution& definition);

// The anchors of the capabilities added now, read at every call.
class InstalledCapabilityAnchors final : public CapabilityAnchors {
 public:
  explicit InstalledCapabilityAnchors(CapabilityReadinessQuery readiness)
      : readiness_(std::move(readiness)) {}
  [[nodiscard]] vintrel::Result<ResolvedAnchor, AnchorResolveError>
  resolve_for_create(std::string_view capability_id) const override;
  [[nodiscard]] std::optional<RuntimeAnchor>
  resolve_for_runtime(std::string_view capability_id) const override;

 private:
  CapabilityReadinessQuery readiness_;
};

}  // namespace kelvane::plugins
