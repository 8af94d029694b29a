// What the front end sees of a goal: `GoalView`, a flat, display-ready picture of a `StoredGoal`
// at one moment (the runtime phase, the live active time, the texts of the latest verdict
// and of the stop reason), the payload of a finished iteration, and the JSON values of the two
// events that carry them, "agent-goal-updated" and "agent-goal-iteration".
//
// The user's goal texts follow the interface language, as every product text does.
//
//   GoalView view = goal::goal_view_at(stored, GoalRuntimePhase::RunningTurn, now_ms);
//   emit("agent-goal-updated", goal::goal_updated_payload(view));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/session_store/stored_goal.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::goal {

// The goal controller's phase of a running session, in declaration order; shown by name in views.
// Pausing, replacing and clearing mean the goal is converging.
enum class GoalRuntimePhase { Idle, RunningTurn, Evaluating, Pausing, Replacing, Clearing };

[[nodiscard]] std::string_view goal_runtime_phase_name(GoalRuntimePhase phase);

// The text of a verdict's reason code.
[[nodiscard]] std::string_view goal_reason_display(session_store::GoalReasonCode code);
// The text of a stop reason; "unproductive" names the count of unproductive turns when it
// is not 0.
[[nodiscard]] std::string goal_stop_reason_display(session_store::GoalStopReason reason,
                                                   std::uint32_t consecutive_unproductive_rounds);

struct GoalView {
  std::uint64_t generation = 0;
  session_store::GoalStatus status = session_store::GoalStatus::Active;
  GoalRuntimePhase phase = GoalRuntimePhase::Idle;
  std::string objective;
  std::uint32_t budget_window = 0;
  std::uint32_t iteration = 0;
  std::uint32_t window_iteration = 0;
  std::uint64_t active_elapsed_ms = 0;
  std::uint64_t window_active_elapsed_ms = 0;
  std::uint64_t main_tokens = 0;
  std::uint64_t evaluator_tokens = 0;
  bool evaluator_tokens_estimated = false;
  std::uint64_t tool_calls = 0;
  bool auto_approve = false;
  std::optional<session_store::GoalReasonCode> reason_code;
  std::optional<std::string> display_reason;
  std::optional<std::string> raw_reason;
  std::optional<session_store::GoalStopReason> stop_reason;
  std::optional<std::string> display_stop_reason;

  friend bool operator==(const GoalView&, const GoalView&) = default;
};

// The payload of one finished goal iteration.
struct GoalIterationPayload {
  std::uint64_t generation = 0;
  std::uint64_t iteration_id = 0;
  std::uint32_t iteration = 0;
  std::uint32_t window_iteration = 0;
  // "continuing", "budget_limited", "failed", "paused", "cleared" or "replaced".
  std::string outcome;
  std::optional<session_store::GoalVerification> last_verification;

  friend bool operator==(const GoalIterationPayload&, const GoalIterationPayload&) = default;
};

// The view without live time: the elapsed times as stored.
[[nodiscard]] GoalView goal_view(const session_store::StoredGoal& goal, GoalRuntimePhase phase);
// The view with the running stretch of active time (now minus `active_since`, never negative)
// added to both elapsed times; the goal is not changed.
[[nodiscard]] GoalView goal_view_at(const session_store::StoredGoal& goal, GoalRuntimePhase phase,
                                    std::uint64_t now_ms);

// All nineteen keys in their fixed order, absent values as null.
[[nodiscard]] vintrel::json::Json to_json(const GoalView& view);
// {"goal": the view, or null once the session has no goal}.
[[nodiscard]] vintrel::json::Json goal_updated_payload(const std::optional<GoalView>& view);
[[nodiscard]] vintrel::json::Json goal_iteration_value(const GoalIterationPayload& payload);

}  // namespace kelvane::goal
