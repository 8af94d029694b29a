/*
 * Flattens a stored goal and the controller's runtime phase into a `GoalView`, then turns that
 * view into the JSON values the front end receives. `goal_view` copies the stored counters and
 * resolves the display texts, `goal_view_at` builds on it by adding the running stretch of time,
 * and `to_json` writes the result, which `goal_updated_payload` wraps. Enum values become text
 * through arrays indexed by the enumerator's number, so each array must keep the order and length
 * of its enum. No mutable state is shared, and the stored goal is only read.
 */
#include "app/session_store/goal_view.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"

#include <array>

namespace kelvane::goal {
namespace {

using session_store::GoalReasonCode;
using session_store::GoalStopReason;
using vintrel::json::Json;

// Indexed by `GoalRuntimePhase` in declaration order: `Evaluating` is 2 and gives "evaluating".
// The lookup has no bounds check, so a phase added to the enum needs its name here too, at the
// same position.
constexpr std::array<std::string_view, 6> kPhaseNames = {
    "idle", "running_turn", "evaluating", "pausing", "replacing", "clearing",
};

using vintrel::i18n::TextKey;

// Indexed by `GoalReasonCode` in declaration order.
constexpr std::array<TextKey, 7> kReasonDisplay = {
    TextKey::GoalReasonPassed,   TextKey::GoalReasonTestsFailing, TextKey::GoalReasonNotVerified,
    TextKey::GoalReasonWorkLeft, TextKey::GoalReasonToolFailed,   TextKey::GoalReasonEvaluatorDown,
    TextKey::GoalReasonNotMet,
};

// Indexed by `GoalStopReason` in declaration order.
constexpr std::array<TextKey, 8> kStopReasonDisplay = {
    TextKey::GoalStopManual,       TextKey::GoalStopRestart,   TextKey::GoalStopEvaluatorFailing,
    TextKey::GoalStopUnproductive, TextKey::GoalStopModelDown, TextKey::GoalStopNoRuntime,
    TextKey::GoalStopRoundLimit,   TextKey::GoalStopTimeLimit,
};

// The two halves of the counted text. The number is placed between them with nothing added, so any
// spacing must come from the texts themselves.
constexpr vintrel::i18n::UiText kUnproductiveCountedBefore{
    vintrel::i18n::TextKey::GoalUnproductiveBefore};
constexpr vintrel::i18n::UiText kUnproductiveCountedAfter{
    vintrel::i18n::TextKey::GoalUnproductiveAfter};

// Only an absent value becomes null; a present but empty text stays an empty string.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string_view goal_runtime_phase_name(GoalRuntimePhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

// The text is looked up on each call, while `goal_view` keeps a copy of it, so a view already
// built does not follow a later change of language.
std::string_view goal_reason_display(GoalReasonCode code) {
  return vintrel::i18n::t(kReasonDisplay[static_cast<std::size_t>(code)]);
}

std::string goal_stop_reason_display(GoalStopReason reason,
                                     std::uint32_t consecutive_unproductive_rounds) {
  // Only `Unproductive` uses the count: 3 gives the first half, "3" and the second half. A count
  // of 0 falls through to the plain text of the table, as do the other reasons whatever the count.
  if (reason == GoalStopReason::Unproductive && consecutive_unproductive_rounds != 0) {
    return std::string(kUnproductiveCountedBefore) +
           std::to_string(consecutive_unproductive_rounds) + std::string(kUnproductiveCountedAfter);
  }
  return std::string(vintrel::i18n::t(kStopReasonDisplay[static_cast<std::size_t>(reason)]));
}

// Copies field by field, so a new field of the view has to be filled here and written in `to_json`
// as well.
GoalView goal_view(const session_store::StoredGoal& goal, GoalRuntimePhase phase) {
  GoalView view;
  view.generation = goal.generation;
  view.status = goal.status;
  view.phase = phase;
  view.objective = goal.objective;
  view.budget_window = goal.budget_window;
  view.iteration = goal.iteration;
  view.window_iteration = goal.window_iteration;
  view.active_elapsed_ms = goal.active_elapsed_ms;
  view.window_active_elapsed_ms = goal.window_active_elapsed_ms;
  view.main_tokens = goal.main_tokens;
  view.evaluator_tokens = goal.evaluator_tokens;
  view.evaluator_tokens_estimated = goal.evaluator_tokens_estimated;
  view.tool_calls = goal.tool_calls;
  view.auto_approve = goal.auto_approve;
  // The three reason fields are set together or stay empty together; a goal without a verdict
  // shows none of them.
  if (goal.last_verification) {
    view.reason_code = goal.last_verification->reason_code;
    view.display_reason = std::string(goal_reason_display(goal.last_verification->reason_code));
    view.raw_reason = goal.last_verification->raw_reason;
  }
  // The code and its text are likewise set as a pair, with the count taken from the same stored
  // goal.
  if (goal.stop_reason) {
    view.stop_reason = goal.stop_reason;
    view.display_stop_reason =
        goal_stop_reason_display(*goal.stop_reason, goal.consecutive_unproductive_rounds);
  }
  return view;
}

GoalView goal_view_at(const session_store::StoredGoal& goal, GoalRuntimePhase phase,
                      std::uint64_t now_ms) {
  GoalView view = goal_view(goal, phase);
  // A clock that went back never subtracts time.
  if (goal.active_since && now_ms > *goal.active_since) {
    // The times are unsigned, so without the guard above an earlier `now_ms` would wrap to a huge
    // value. With `active_since` 1000 and `now_ms` 4500 the stretch is 3500, and stored times of
    // 10000 and 2000 become 13500 and 5500.
    const std::uint64_t stretch = now_ms - *goal.active_since;
    view.active_elapsed_ms += stretch;
    view.window_active_elapsed_ms += stretch;
  }
  return view;
}

Json to_json(const GoalView& view) {
  Json out = Json::object();
  out["generation"] = view.generation;
  out["status"] = session_store::goal_status_text(view.status);
  out["phase"] = goal_runtime_phase_name(view.phase);
  out["objective"] = view.objective;
  out["budget_window"] = view.budget_window;
  out["iteration"] = view.iteration;
  out["window_iteration"] = view.window_iteration;
  out["active_elapsed_ms"] = view.active_elapsed_ms;
  out["window_active_elapsed_ms"] = view.window_active_elapsed_ms;
  out["main_tokens"] = view.main_tokens;
  out["evaluator_tokens"] = view.evaluator_tokens;
  out["evaluator_tokens_estimated"] = view.evaluator_tokens_estimated;
  out["tool_calls"] = view.tool_calls;
  out["auto_approve"] = view.auto_approve;
  // Both arms are spelled as `Json` so that the conditional has one type; the default-built one is
  // null, matching `optional_text`.
  out["reason_code"] =
      view.reason_code ? Json(session_store::goal_reason_code_text(*view.reason_code)) : Json();
  out["display_reason"] = optional_text(view.display_reason);
  out["raw_reason"] = optional_text(view.raw_reason);
  out["stop_reason"] =
      view.stop_reason ? Json(session_store::goal_stop_reason_text(*view.stop_reason)) : Json();
  out["display_stop_reason"] = optional_text(view.display_stop_reason);
  return out;
}

Json goal_updated_payload(const std::optional<GoalView>& view) {
  Json out = Json::object();
  out["goal"] = view ? to_json(*view) : Json(nullptr);
  return out;
}

Json goal_iteration_value(const GoalIterationPayload& payload) {
  Json out = Json::object();
  out["generation"] = payload.generation;
  out["iteration_id"] = payload.iteration_id;
  out["iteration"] = payload.iteration;
  out["window_iteration"] = payload.window_iteration;
  out["outcome"] = payload.outcome;
  // The verdict is nested whole here, unlike in `GoalView`, which spreads its reason over separate
  // fields.
  out["last_verification"] = payload.last_verification
                                 ? session_store::to_json(*payload.last_verification)
                                 : Json(nullptr);
  return out;
}

}  // namespace kelvane::goal
