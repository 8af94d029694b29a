// What the goal operations of `SessionService` that run without a goal controller return and
// refuse with: the stored goal state, the goal's view after a change, and the refusals of a
// session without a goal, or with one that cannot take the change. The seed of a continued
// session is refused here too, on a body that was not read cleanly.
//
//   // clang-format off
//   VINTREL_TRY(GoalChange change, service.pause_goal(session_id));
//   registry.emit_frontend("agent-goal-updated", session_id, change.working_dir,
//                          goal::goal_updated_payload(change.view));
//   // clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/session_store/goal_view.h"
#include "app/session_store/stored_goal.h"
#include "engine/i18n/texts.h"

namespace kelvane::sessions {

inline constexpr vintrel::i18n::UiText kNoGoal{vintrel::i18n::TextKey::NoGoal};
inline constexpr vintrel::i18n::UiText kNoGoalToPause{vintrel::i18n::TextKey::NoGoalToPause};
inline constexpr vintrel::i18n::UiText kGoalBudgetLimited{
    vintrel::i18n::TextKey::GoalBudgetLimited};
inline constexpr vintrel::i18n::UiText kGoalComplete{vintrel::i18n::TextKey::GoalComplete};
// A continuation seed is refused on a body that was not read cleanly: the body is kept as stored,
// so the seed could not be stored, and the new session must not start believing it has the brief.
inline constexpr vintrel::i18n::UiText kSeedOnUnreadableBody{
    vintrel::i18n::TextKey::SeedOnUnreadableBody};

// A session's goal state as stored: the count of goals it has had and its goal, if any.
struct GoalState {
  std::uint64_t goal_generation = 0;
  std::optional<session_store::StoredGoal> goal;
};

// What a goal change without a running agent returns: the goal's view (phase idle) and the
// session's working directory.
struct GoalChange {
  goal::GoalView view;
  std::string working_dir;
};

}  // namespace kelvane::sessions
