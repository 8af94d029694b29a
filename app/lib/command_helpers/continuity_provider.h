// The model and provider of background generation (continuity and handoff states, session
// titles): the user's own provider when the front end names one, else the hosted Sorbel service.
//
//   auto chosen = gui::resolve_continuity_provider(auth, sorbel, "deepseek-v4-flash",
//   std::nullopt); if (!chosen) return Err(chosen.error()); sessions::run_auto_name(service,
//   working_dir, session_id, chosen->provider);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/auth/auth_service.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/i18n/texts.h"
#include "engine/kernel/provider.h"
#include "engine/toolkit/result.h"

namespace kelvane::gui {

inline constexpr vintrel::i18n::UiText kNoContinuityModel{
    vintrel::i18n::TextKey::NoContinuityModel};
inline constexpr vintrel::i18n::UiText kNoSorbelApiKey{vintrel::i18n::TextKey::NoSorbelApiKey};

// What the front end asked for: a hosted model (in a named slot, or where the service routes it)
// or a model of one of the user's own providers.
struct ContinuityModelChoice {
  struct Sorbel {
    std::optional<std::string> slot;  // none: the service chooses the slot
    std::string model;
  };
  struct OwnProvider {
    std::string model;
    std::string provider_id;
  };
  std::variant<Sorbel, OwnProvider> choice;
};

// A ready provider for the chosen model; shared by every task that uses it.
struct ContinuityProvider {
  std::string model;
  std::shared_ptr<vintrel::kernel::LlmProvider> provider;
  std::string model_label;  // the model name once more, as callers report it
};

// The trimmed model hint (required) and provider hint: none or blank is the hosted service with
// no slot; "sorbel/free", "sorbel/team", "sorbel/pro" and "sorbel/pro/<label>" name a slot, any
// other "sorbel/" id none; any other id is one of the user's providers.
[[nodiscard]] vintrel::Result<ContinuityModelChoice, std::string>
parse_continuity_model_choice(const std::optional<std::string>& model_hint,
                              const std::optional<std::string>& provider_hint);

// The provider of a hosted model: its slot resolved for the signed-in account with the owner
// check on; a slot without an API key fails with `no_key_text`.
[[nodiscard]] vintrel::Result<ContinuityProvider, std::string>
hosted_provider(auth::AuthService& auth, sorbel::SorbelService& sorbel,
                const ContinuityModelChoice::Sorbel& hosted, std::string_view no_key_text);

// Builds the provider of the choice. A hosted slot is resolved for the signed-in account with
// its owner check on (a team key only for the account it was stored for) and must hold an API
// key; a DeepSeek model gets its reasoning switched off.
[[nodiscard]] vintrel::Result<ContinuityProvider, std::string>
resolve_continuity_provider(auth::AuthService& auth, sorbel::SorbelService& sorbel,
                            const std::optional<std::string>& model_hint,
                            const std::optional<std::string>& provider_hint);

}  // namespace kelvane::gui
