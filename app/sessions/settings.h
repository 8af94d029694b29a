// What changing a session's settings through `SessionService::update_settings` takes, and the
// refusals of a model or expert change while the session's goal runs.
//
//   // clang-format off
//   VINTREL_TRY(SessionMeta meta, service.update_settings(id, {.model = "glm-5"}));
//   // clang-format on
#pragma once

#include <optional>
#include <string>

#include "app/session_settings/session_settings.h"
#include "engine/i18n/texts.h"

namespace kelvane::sessions {

inline constexpr vintrel::i18n::UiText kModelChangeDuringGoal{
    vintrel::i18n::TextKey::ModelChangeDuringGoal};
inline constexpr vintrel::i18n::UiText kExpertChangeDuringGoal{
    vintrel::i18n::TextKey::ExpertChangeDuringGoal};

// The settings `update_settings` changes; an absent member is left as stored, an empty text clears
// the column.
struct SettingsUpdate {
  std::optional<std::string> model{};
  std::optional<session_settings::PermissionMode> permission{};
  std::optional<std::string> provider{};
  std::optional<std::string> reasoning_effort{};
};

}  // namespace kelvane::sessions
