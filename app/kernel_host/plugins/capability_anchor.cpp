#include "app/kernel_host/plugins/capability_anchor.h"

#include <string>

#include "engine/i18n/texts.h"

namespace kelvane::plugins {

vintrel::Result<ResolvedAnchor, AnchorFailure>
NoInstalledCapabilities::resolve_for_create(std::string_view capability_id) const {
  return vintrel::Err(AnchorFailure{
      std::string(kAnchorCapabilityNotFound),
      vintrel::i18n::t_format(vintrel::i18n::TextKey::CapabilityNotInstalled, {capability_id})});
}

std::optional<RuntimeAnchor>
NoInstalledCapabilities::resolve_for_runtime(std::string_view /*capability_id*/) const {
  return std::nullopt;
}

}  // namespace kelvane::plugins
