/*
 * Builds the model provider for a start request and the text key by which a change of provider
 * settings is noticed. Both functions branch on whether the request brings the user's own
 * provider, and otherwise use the hosted service. A setting newly passed to a builder must also be
 * added to the key, or a running agent would go on with the old value.
 */
#include "app/agent_runtime/provider_choice.h"

#include <optional>
#include <utility>

#include "app/providers/provider_build.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::agent_runtime {
namespace {

namespace provider = kernel_host::provider;

// Stands in for a missing text so that each field keeps its place in the key.
constexpr std::string_view kAbsent = "-";
constexpr std::string_view kHostedApiSuffix = "/v1";

// A text that is present but empty stays empty, and so differs from a missing one.
std::string text_or_absent(const std::optional<std::string>& text) {
  return text ? *text : std::string(kAbsent);
}

// The "Some(value)" / "None" form of an optional value.
template <class T>
std::string debug_form(const std::optional<T>& value) {
  if (!value) return "None";
  // Booleans need their own branch because std::to_string would print them as 1 or 0. A window of
  // 128000 gives "Some(128000)".
  if constexpr (std::is_same_v<T, bool>)
    return *value ? "Some(true)" : "Some(false)";
  else
    return "Some(" + std::to_string(*value) + ")";
}

// Unknown becomes no value instead of false, so the builder can tell it from a plain No, and the
// key shows "vis=None".
std::optional<bool> vision_flag(sorbel::VisionSupport support) {
  switch (support) {
  case sorbel::VisionSupport::Yes: return true;
  case sorbel::VisionSupport::No: return false;
  case sorbel::VisionSupport::Unknown: break;
  }
  return std::nullopt;
}

// The comparison is exact, including case.
bool names_anthropic(std::string_view type) {
  return type == "anthropic" || type == "claude";
}

}  // namespace

// Trimming first means that a key pasted with a trailing newline hashes like the same key without
// it.
std::string short_key_hash(std::string_view key) {
  return kernel_host::signer::sha256_hex(vintrel::utf8::trim(key)).substr(0, 8);
}

// A key of spaces alone counts as missing. A request with its own provider never does, even if
// that provider's key is blank.
bool lacks_hosted_key(const AgentRequest& request) {
  return !request.user_provider && vintrel::utf8::trim(request.api_key).empty();
}

// The key is compared as a whole, so field order and labels matter as much as values. The leading
// word keeps an own provider and a hosted one apart even when all their settings match.
std::string provider_build_key(const AgentRequest& request) {
  const std::string effort = text_or_absent(request.reasoning_effort);
  const std::string expert = text_or_absent(request.expert);
  const std::string anchor = text_or_absent(request.anchor_capability_id);
  if (const auto& own = request.user_provider) {
    return "byok|" + own->provider_type + "|" + own->model + "|" + own->base_url +
           "|cw=" + std::to_string(own->context_window) + "|mt=" + debug_form(own->output_tokens) +
           "|vis=" + debug_form(own->vision) + "|k=" + short_key_hash(own->api_key) +
           "|effort=" + effort + "|expert=" + expert + "|anchor=" + anchor;
  }
  // Only the signing key's id enters the text. No signing key and one with an empty id both give
  // "-".
  const std::string sign = request.sign_key && !request.sign_key->key_id.empty()
                               ? request.sign_key->key_id
                               : std::string(kAbsent);
  return "sorbel|" + request.model + "|" + request.base_url +
         "|cw=" + debug_form(request.context_window) +
         "|vis=" + debug_form(vision_flag(request.vision_support)) + "|sign=" + sign +
         "|k=" + short_key_hash(request.api_key) + "|effort=" + effort + "|expert=" + expert +
         "|anchor=" + anchor;
}

vintrel::Result<BuiltProvider, std::string> build_provider_for(const AgentRequest& request,
                                                               std::string_view device_id,
                                                               sorbel::SorbelService& sorbel) {
  if (const auto& own = request.user_provider) {
    auto built = provider::build_byok_provider(*own);
    if (!built) return vintrel::Err(std::move(built).error().message);
    std::string base = own->base_url;
    // This settles only the address reported in the result; the builder has already been given the
    // settings as they were. Other provider types keep a blank base.
    if (names_anthropic(own->provider_type) && vintrel::utf8::trim(base).empty()) {
      base = std::string(provider::kAnthropicPublicBaseUrl);
    }
    return BuiltProvider{std::move(base), std::move(*built), nullptr};
  }
  std::string base = request.base_url;
  // A blank base falls back to the service's active one, and without that the build stops here.
  if (vintrel::utf8::trim(base).empty()) {
    const std::optional<std::string> active = sorbel.active_base_url();
    if (!active) return vintrel::Err(std::string(sorbel::kNoHostedSlot));
    base = *active + std::string(kHostedApiSuffix);
  }
  // The provider and the result share this slot, so an id stored through one can be read through
  // the other.
  auto slot = std::make_shared<kernel_host::signer::LastRequestIdSlot>();
  auto built = provider::build_sorbel_provider(provider::SorbelProviderInput{
      .model = request.model,
      .api_key = request.api_key,
      .base_url = base,
      .signing = kernel_host::run_prep::signing_material(request, device_id),
      .context_window = request.context_window,
      .vision = vision_flag(request.vision_support),
      .last_request_id = slot,
  });
  // The base was copied into the input above, so it is still whole for the result.
  if (!built) return vintrel::Err(std::move(built).error().message);
  return BuiltProvider{std::move(base), std::move(*built), std::move(slot)};
}

}  // namespace kelvane::agent_runtime
