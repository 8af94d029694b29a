// The goal commands of the front end: read a session's goal, pause, clear and switch its
// auto-approval, and set, replace and resume it.
//
// A goal has one writer at a time. While the session has a running agent its goal controller
// owns the goal: the command goes to the controller and waits (boundedly) for its answer, and
// the controller stores the change and tells the front end. Without a running agent the store
// changes the goal in one transaction and the command tells the front end itself. Set, replace
// and resume end in a goal turn, so they first make sure the session's agent runs.
//
//   auto view = goal_set(registry, services, prep, session_id, folder, "让测试全部通过", cancel);
//   if (!view) return Err(view.error().into_text());
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_runtime/agent_registry.h"
#include "app/agent_runtime/session_start.h"
#include "app/errors/app_error.h"
#include "app/session_store/goal_view.h"
#include "app/kernel_host/driver/agent_request.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/result.h"

namespace kelvane::agent_runtime {

inline constexpr vintrel::i18n::UiText kGoalInPlanMode{vintrel::i18n::TextKey::GoalInPlanMode};
inline constexpr vintrel::i18n::UiText kGoalTurnRunning{vintrel::i18n::TextKey::GoalTurnRunning};
inline constexpr vintrel::i18n::UiText kGoalRuntimeUnavailable{
    vintrel::i18n::TextKey::GoalRuntimeUnavailable};
inline constexpr vintrel::i18n::UiText kGoalChannelClosed{
    vintrel::i18n::TextKey::GoalChannelClosed};
inline constexpr vintrel::i18n::UiText kGoalNoAnswer{vintrel::i18n::TextKey::GoalNoAnswer};
// The controller did not answer within kGoalControlReplyLimit; what it does later still shows in
// the goal's events.
inline constexpr vintrel::i18n::UiText kGoalAnswerLate{vintrel::i18n::TextKey::GoalAnswerLate};
inline constexpr vintrel::i18n::UiText kGoalFirstTurnFailed{
    vintrel::i18n::TextKey::GoalFirstTurnFailed};

// The longest wait for a goal controller's answer, on the registry's clock. The controller
// answers from its event loop without waiting for any turn, so only a stuck loop reaches it.
inline constexpr std::chrono::seconds kGoalControlReplyLimit{30};

// Refuses to start a goal in a session in plan mode; a session that cannot be loaded gives the
// store's error.
[[nodiscard]] vintrel::Result<void, AppError> assert_not_plan_mode(const AgentRegistry& registry,
                                                                   std::string_view working_dir,
                                                                   std::string_view session_id);
// The same check on the store itself.
[[nodiscard]] vintrel::Result<void, AppError>
assert_not_plan_mode(const sessions::SessionService& sessions, std::string_view working_dir,
                     std::string_view session_id);

// The stored goal with the live phase (idle without a run), none without a goal. Without a run a
// goal an earlier run left active is stored as paused ("app_restarted") first.
[[nodiscard]] vintrel::Result<std::optional<goal::GoalView>, AppError>
goal_status(const AgentRegistry& registry, std::string_view session_id);
[[nodiscard]] vintrel::Result<goal::GoalView, AppError> goal_pause(AgentRegistry& registry,
                                                                   std::string_view session_id);
[[nodiscard]] vintrel::Result<void, AppError> goal_clear(AgentRegistry& registry,
                                                         std::string_view session_id);
[[nodiscard]] vintrel::Result<goal::GoalView, AppError>
goal_set_auto_approve(AgentRegistry& registry, std::string_view session_id, bool enabled);

// A new goal and its first turn: the objective, exactly as given, is the next user message.
[[nodiscard]] vintrel::Result<goal::GoalView, AppError>
goal_set(AgentRegistry& registry, const StartServices& services,
         kernel_host::run_prep::RunPrepServices& prep, std::string session_id,
         std::string working_dir, std::string objective, const vintrel::CancellationToken& cancel);
// A new objective in place of the goal's; the controller cancels a running turn and sends it.
[[nodiscard]] vintrel::Result<goal::GoalView, AppError>
goal_replace(AgentRegistry& registry, const StartServices& services,
             kernel_host::run_prep::RunPrepServices& prep, std::string session_id,
             std::string working_dir, std::string objective,
             const vintrel::CancellationToken& cancel);
// Resumes a paused or budget-limited goal with a continuation turn.
[[nodiscard]] vintrel::Result<goal::GoalView, AppError>
goal_resume(AgentRegistry& registry, const StartServices& services,
            kernel_host::run_prep::RunPrepServices& prep, std::string session_id,
            std::string working_dir, const vintrel::CancellationToken& cancel);

}  // namespace kelvane::agent_runtime
