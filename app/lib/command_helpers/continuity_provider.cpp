/*
 * Turns two optional hints from the front end into a ready model provider.
 * parse_continuity_model_choice first decides from the hints alone which kind of provider is
 * meant; resolve_continuity_provider then passes the choice to own_provider or hosted_provider,
 * which look up the settings and build it. A failure at any step returns as text and the later
 * steps do not run. hosted_provider can also be called directly, with the caller's own text for a
 * missing key.
 */
#include "app/lib/command_helpers/continuity_provider.h"

#include <utility>

#include "app/device/device_id.h"
#include "app/providers/provider_build.h"
#include "app/lib/command_helpers/project_edit_telemetry.h"
#include "app/providers/providers.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::gui {
namespace {

using vintrel::Err;
namespace provider = kernel_host::provider;

// The hint trimmed, none when absent or blank.
std::optional<std::string> trimmed(const std::optional<std::string>& hint) {
  if (!hint) return std::nullopt;
  const std::string_view text = vintrel::utf8::trim(*hint);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

vintrel::Result<ContinuityProvider, std::string>
own_provider(const ContinuityModelChoice::OwnProvider& own) {
  // The two steps fail with different error types: the lookup's error is turned into its display
  // text, the builder's carries a ready message.
  auto config = providers::get_session_provider_config(own.provider_id, own.model);
  if (!config) return Err(config.error().display());
  auto built = provider::build_byok_provider(*config);
  if (!built) return Err(std::move(built).error().message);
  return ContinuityProvider{own.model, std::move(*built), own.model};
}

}  // namespace

vintrel::Result<ContinuityProvider, std::string>
hosted_provider(auth::AuthService& auth, sorbel::SorbelService& sorbel,
                const ContinuityModelChoice::Sorbel& hosted, std::string_view no_key_text) {
  auto slot = sorbel.resolve_slot(hosted.model, hosted.slot, auth::signed_in_user_id(auth),
                                  /*require_team_owner=*/true);
  if (!slot) return Err(std::move(slot).error());
  // This test must stay ahead of the build below, which dereferences api_key unchecked. Trimming
  // serves the test only; the key is sent as it is stored.
  if (!slot->api_key || vintrel::utf8::trim(*slot->api_key).empty()) {
    return Err(std::string(no_key_text));
  }
  // Stays empty for a slot without a signing key, and the device id is then not asked for.
  std::optional<provider::SigningMaterial> signing;
  if (slot->sign_key) {
    signing = provider::SigningMaterial{.key_id = slot->sign_key->key_id,
                                        .signing_secret = slot->sign_key->sign_key,
                                        .device_id = device::device_id()};
  }
  auto built = provider::build_sorbel_provider(provider::SorbelProviderInput{
      .model = hosted.model,
      .api_key = *slot->api_key,
      .base_url = slot->base_url,
      .signing = std::move(signing),
      .context_window = slot->context_window,
      .vision = std::nullopt,
      .last_request_id = nullptr,
      .mode = provider::deepseek_mode(hosted.model),
  });
  if (!built) return Err(std::move(built).error().message);
  return ContinuityProvider{hosted.model, std::move(*built), hosted.model};
}

vintrel::Result<ContinuityModelChoice, std::string>
parse_continuity_model_choice(const std::optional<std::string>& model_hint,
                              const std::optional<std::string>& provider_hint) {
  std::optional<std::string> model = trimmed(model_hint);
  // The model is checked first, so a call that names a provider but no model fails too.
  if (!model) return Err(std::string(kNoContinuityModel));
  const std::optional<std::string> provider_id = trimmed(provider_hint);
  if (!provider_id) {
    return ContinuityModelChoice{ContinuityModelChoice::Sorbel{std::nullopt, std::move(*model)}};
  }
  // "sorbel/pro" is a named slot and stays hosted, "my-provider" has no such form and becomes an
  // own provider with the id unchanged. The model is moved in several branches, but each of them
  // returns, so it is moved once per call.
  const sorbel::SentinelSlot slot = sorbel::slot_from_sentinel(*provider_id);
  switch (slot.kind) {
  case sorbel::SentinelSlot::Kind::NotSorbel:
    return ContinuityModelChoice{
        ContinuityModelChoice::OwnProvider{std::move(*model), *provider_id}};
  case sorbel::SentinelSlot::Kind::Slot:
    return ContinuityModelChoice{ContinuityModelChoice::Sorbel{slot.text, std::move(*model)}};
  // Leaves the switch for the last return: an id such as "sorbel/xyz" is served as if no provider
  // had been named, and is not looked up among the user's own.
  case sorbel::SentinelSlot::Kind::Unknown: break;
  }
  return ContinuityModelChoice{ContinuityModelChoice::Sorbel{std::nullopt, std::move(*model)}};
}

vintrel::Result<ContinuityProvider, std::string>
resolve_continuity_provider(auth::AuthService& auth, sorbel::SorbelService& sorbel,
                            const std::optional<std::string>& model_hint,
                            const std::optional<std::string>& provider_hint) {
  auto choice = parse_continuity_model_choice(model_hint, provider_hint);
  if (!choice) return Err(std::move(choice).error());
  if (const auto* own = std::get_if<ContinuityModelChoice::OwnProvider>(&choice->choice)) {
    return own_provider(*own);
  }
  // The variant has two alternatives and the other one has returned above, so std::get cannot
  // throw here. A third alternative would need its own branch before this line.
  return hosted_provider(auth, sorbel, std::get<ContinuityModelChoice::Sorbel>(choice->choice),
                         kNoSorbelApiKey);
}

}  // namespace kelvane::gui
