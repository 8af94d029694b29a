// The parts of a session's goal record (`StoredGoal`, kept in the body under `goal`) that the store
// itself must understand: the goal's status and stop reason, with their stored texts, and the check
// that a stored goal reads.
//
// The record is carried as the raw JSON value its owner wrote, so that the store never rewrites
// what it does not know. The check exists so that a goal the system cannot read (an unknown status,
// a wrong type) marks the body as not read cleanly instead of passing as a goal that is not active.
//
//   if (auto checked = check_stored_goal(goal, "$.goal"); !checked) reason =
//   checked.error().message;
#pragma once

#include <optional>
#include <string_view>

#include "engine/kernel/json_fwd.h"
#include "engine/kernel/result.h"

namespace kelvane::session_store {

// In declaration order; written as "active", "paused", "budget_limited", "complete".
enum class GoalStatus { Active, Paused, BudgetLimited, Complete };

// In declaration order; written as "user_pause", "app_restarted", "evaluator_failures",
// "unproductive", "provider_unrecoverable", "runtime_unavailable", "budget_rounds", "budget_time".
enum class GoalStopReason {
  UserPause,
  AppRestarted,
  EvaluatorFailures,
  Unproductive,
  ProviderUnrecoverable,
  RuntimeUnavailable,
  BudgetRounds,
  BudgetTime,
};

[[nodiscard]] std::string_view goal_status_text(GoalStatus status);
[[nodiscard]] std::string_view goal_stop_reason_text(GoalStopReason reason);

// Checks the fields of a stored goal the store relies on: an object whose `status` is one of the
// four texts; `stop_reason`, when present and not null, one of the eight texts; `active_since`,
// when present and not null, an integer; `auto_approve`, when present, a boolean. Other keys are
// the goal owner's and are not looked at.
[[nodiscard]] vintrel::Result<void, vintrel::json::JsonError>
check_stored_goal(const vintrel::json::Json& goal, std::string_view path);

}  // namespace kelvane::session_store

namespace vintrel::json {

template <>
struct Decoder<kelvane::session_store::GoalStatus> {
  static Result<kelvane::session_store::GoalStatus, JsonError> decode(const Json& value,
                                                                      std::string_view path);
};
template <>
struct Decoder<kelvane::session_store::GoalStopReason> {
  static Result<kelvane::session_store::GoalStopReason, JsonError> decode(const Json& value,
                                                                          std::string_view path);
};

}  // namespace vintrel::json
