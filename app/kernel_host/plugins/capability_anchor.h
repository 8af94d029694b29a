// The capability a session is anchored to, as the session store resolves it: once when a session
// is created or re-anchored (`resolve_for_create`, which checks that the capability can run), and
// at run time for the persona (`resolve_for_runtime`, which names what the persona shows).
//
// Capabilities cannot be installed yet, so `NoInstalledCapabilities` is the only resolver: every
// capability id is unknown to it, exactly as an id that no installed plugin declares would be.
// The capability installer replaces it.
//
//   const plugins::NoInstalledCapabilities capabilities;
//   auto anchor = capabilities.resolve_for_create("frontend-design");
//   if (!anchor) return "[" + anchor.error().code + "] " + anchor.error().message;
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::plugins {

// The failure codes of `resolve_for_create`.
inline constexpr std::string_view kAnchorResolveFailed = "resolve_failed";
inline constexpr std::string_view kAnchorCapabilityNotFound = "capability_not_found";
inline constexpr std::string_view kAnchorProviderMissing = "provider_missing";
inline constexpr std::string_view kAnchorCapabilityDisabled = "capability_disabled";
inline constexpr std::string_view kAnchorDependencyUnready = "dependency_unready";

// The triple a session row keeps of its anchor.
struct ResolvedAnchor {
  std::string capability_id;
  std::string plugin_version;
  std::string descriptor_hash;

  friend bool operator==(const ResolvedAnchor&, const ResolvedAnchor&) = default;
};

struct AnchorFailure {
  std::string code;  // one of the codes above
  std::string message;

  friend bool operator==(const AnchorFailure&, const AnchorFailure&) = default;
};

// What the persona of an anchored session names of its capability.
struct RuntimeAnchor {
  ResolvedAnchor anchor;
  std::string name;
  std::optional<std::string> primary_skill;  // the skill to load first
  std::optional<std::string> instructions;   // the capability's own text for the persona
};

class CapabilityAnchors {
 public:
  virtual ~CapabilityAnchors() = default;
  // The anchor of an installed, enabled capability whose provider and dependencies are ready.
  [[nodiscard]] virtual vintrel::Result<ResolvedAnchor, AnchorFailure>
  resolve_for_create(std::string_view capability_id) const = 0;
  // The capability's run-time view, or none when it is no longer available.
  [[nodiscard]] virtual std::optional<RuntimeAnchor>
  resolve_for_runtime(std::string_view capability_id) const = 0;
};

// The resolver while no capability can be installed: every id is "capability_not_found" at
// creation and unavailable at run time.
class NoInstalledCapabilities final : public CapabilityAnchors {
 public:
  [[nodiscard]] vintrel::Result<ResolvedAnchor, AnchorFailure>
  resolve_for_create(std::string_view capability_id) const override;
  [[nodiscard]] std::optional<RuntimeAnchor>
  resolve_for_runtime(std::string_view capability_id) const override;
};

}  // namespace kelvane::plugins
