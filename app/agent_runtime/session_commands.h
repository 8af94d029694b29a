// The commands that rewrite a stored session while its agent may be running: its settings,
// leaving plan mode, deletion, and the cut before an edited message is sent again.
//
// A permission mode reaches the running agent at once (its gates read the run's shared values at
// every tool call); model, provider and reasoning effort are only stored, and the next start
// rebuilds the agent when its provider build key changed. A stricter mode ("plan", "manual") is
// written into the agent before it is stored, a looser one only after the store took it, so a
// failed store never leaves the agent looser than the row.
//
// Deletion and the edit cut first take the session's agent down. Both hold the session's edit
// lock through the store's change, so a start cannot slip in between the teardown and the change
// and bring back what was cut or deleted.
//
//   auto meta = update_settings(registry, {.working_dir = dir, .session_id = id,
//                                          .permission = PermissionMode::Plan});
//   auto cut = truncate_for_edit(registry, {.working_dir = dir, .session_id = id, ...});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_runtime/agent_registry.h"
#include "app/session_settings/session_settings.h"
#include "app/session_store/session_meta.h"
#include "app/sessions/conversation_edits.h"
#include "engine/i18n/texts.h"

namespace kelvane::agent_runtime {

inline constexpr vintrel::i18n::UiText kPermissionNotAlone{
    vintrel::i18n::TextKey::PermissionNotAlone};
inline constexpr vintrel::i18n::UiText kPermissionLockBusy{
    vintrel::i18n::TextKey::PermissionLockBusy};
inline constexpr vintrel::i18n::UiText kDeleteLockBusy{vintrel::i18n::TextKey::DeleteLockBusy};
inline constexpr vintrel::i18n::UiText kExitPlanBusy{vintrel::i18n::TextKey::ExitPlanBusy};
inline constexpr vintrel::i18n::UiText kEditWhileBusy{vintrel::i18n::TextKey::EditWhileBusy};
// How long a permission change or a deletion waits for the session's edit lock.
inline constexpr vintrel::Duration kEditLockWait = std::chrono::seconds(5);

struct SettingsChange {
  std::string working_dir;
  std::string session_id;
  std::optional<std::string> model{};
  std::optional<session_settings::PermissionMode> permission{};
  std::optional<std::string> provider{};
  std::optional<std::string> reasoning_effort{};
};

// `session_update_settings`: a permission mode alone, under the edit lock (entering plan mode is
// admitted only for an idle session without a converging or active goal), or the other settings,
// stored without the lock (a model or provider change is refused while the goal converges).
[[nodiscard]] vintrel::Result<session_store::SessionMeta, AppError>
update_settings(AgentRegistry& registry, const SettingsChange& change);

// `session_exit_plan_mode`: refused while the session works; the restored mode reaches the
// running agent.
[[nodiscard]] vintrel::Result<session_store::ExitPlanOutcome, AppError>
exit_plan_mode(AgentRegistry& registry, std::string_view working_dir, std::string_view session_id);

// `session_delete`: takes the session's agent down (a running review stops) and deletes it.
[[nodiscard]] vintrel::Result<void, AppError>
delete_session(AgentRegistry& registry, std::string_view working_dir, std::string_view session_id);

struct EditCut {
  std::string working_dir;
  std::string session_id;
  std::uint64_t message_index = 0;
  std::string source_content;
  std::uint64_t user_ordinal = 0;
  std::optional<std::string> client_message_id{};
};

// `session_truncate_for_edit`: refused (and journalled as a rejected teardown) while the session
// works; otherwise takes the agent down and cuts the conversation.
[[nodiscard]] vintrel::Result<sessions::TruncateForEditResult, AppError>
truncate_for_edit(AgentRegistry& registry, const EditCut& cut);

}  // namespace kelvane::agent_runtime
