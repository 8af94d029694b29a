// What creating and anchoring a session through `SessionService` returns and refuses with: the
// new session with the capability it was bound to, and the refusals of a folder that is not one,
// and of an anchor change while the session's goal runs.
//
//   // clang-format off
//   VINTREL_TRY(AnchoredSession made,
//               service.create_with_anchor(folder, model, mode, project_id, capability_id));
//   bound_to = made.anchor.capability_id;
//   // clang-format on
#pragma once

#include "app/kernel_host/plugins/capability_anchor.h"
#include "app/session_store/session_meta.h"
#include "engine/i18n/texts.h"

namespace kelvane::sessions {

inline constexpr vintrel::i18n::UiText kInvalidWorkspaceFolder{
    vintrel::i18n::TextKey::InvalidWorkspaceFolder};
inline constexpr vintrel::i18n::UiText kAnchorChangeDuringGoal{
    vintrel::i18n::TextKey::AnchorChangeDuringGoal};
// The name of a session that has none of its own yet.
inline constexpr vintrel::i18n::UiText kNewSessionName{vintrel::i18n::TextKey::NewSessionName};

// A new session bound to a capability, with the anchor it was bound to.
struct AnchoredSession {
  session_store::SessionMeta meta;
  plugins::ResolvedAnchor anchor;
};

}  // namespace kelvane::sessions
