// StoredGoal: the whole persistent state of a session's goal, kept in the session body under
// "goal": the objective, its status, the budget-window and iteration counters, active time, token
// and tool-call counts, the evaluator's verdicts, the evidence gathered from the goal's turns and
// why it stopped. A plain value; whoever holds it (a store transaction, the goal controller) owns
// it.
//
// The JSON form writes all 23 keys in a fixed order, every time, an absent value as null, so a
// record read and written again is the same text. Reading skips unknown keys, refuses unknown
// enumeration texts and numbers that do not fit, and gives missing optional keys their defaults.
// A key repeated within the record is refused too: `goal_from_text` reads a record from its own
// text; inside a session body the body reader finds repetitions (json::duplicate_keys).
//
//   VINTREL_TRY(StoredGoal goal, session_store::goal_from_text(text));
//   goal.push_verification(verdict);
//   std::string again = vintrel::json::dump(session_store::to_json(goal));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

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

// In declaration order; written as "met", "tests_failing", "validation_missing",
// "unfinished_work", "tool_failed", "evaluator_error", "other".
enum class GoalReasonCode {
  Met,
  TestsFailing,
  ValidationMissing,
  UnfinishedWork,
  ToolFailed,
  EvaluatorError,
  Other,
};

[[nodiscard]] std::string_view goal_status_text(GoalStatus status);
[[nodiscard]] std::string_view goal_stop_reason_text(GoalStopReason reason);
[[nodiscard]] std::string_view goal_reason_code_text(GoalReasonCode code);

// The body's timeline keeps the newest verdicts only: the body is rewritten on every goal change
// and must stay bounded however long a goal runs.
inline constexpr std::size_t kMaxVerificationTimeline = 200;

// One evaluator verdict, with the goal's counters when it was given.
struct GoalVerification {
  std::uint32_t iteration = 0;
  std::uint32_t budget_window = 0;
  std::uint32_t window_iteration = 0;
  std::uint64_t at = 0;
  bool met = false;
  GoalReasonCode reason_code = GoalReasonCode::Other;
  std::string raw_reason;
  std::uint64_t tokens = 0;
  bool tokens_estimated = false;

  friend bool operator==(const GoalVerification&, const GoalVerification&) = default;
};

struct GoalToolEvidence {
  std::string tool;
  bool ok = false;
  std::string summary;
  std::uint64_t turn_id = 0;

  friend bool operator==(const GoalToolEvidence&, const GoalToolEvidence&) = default;
};

struct GoalValidationEvidence {
  std::string command;
  bool ok = false;
  std::string summary;
  std::uint64_t turn_id = 0;

  friend bool operator==(const GoalValidationEvidence&, const GoalValidationEvidence&) = default;
};

// What the goal's turns produced, for the evaluator; its writer decides how long the lists grow.
struct GoalEvidence {
  std::vector<std::string> touched_files;
  std::vector<GoalToolEvidence> recent_tool_results;
  std::vector<GoalValidationEvidence> recent_validations;
  std::vector<std::string> last_assistant_summaries;

  friend bool operator==(const GoalEvidence&, const GoalEvidence&) = default;
};

struct StoredGoal {
  std::uint32_t version = 1;
  std::uint64_t generation = 0;
  std::string objective;
  GoalStatus status = GoalStatus::Active;
  std::uint32_t budget_window = 1;
  std::uint32_t iteration = 0;
  std::uint32_t window_iteration = 0;
  std::uint64_t started_at = 0;
  std::uint64_t active_elapsed_ms = 0;
  std::uint64_t window_active_elapsed_ms = 0;
  std::optional<std::uint64_t> active_since;
  std::uint64_t main_tokens = 0;
  std::uint64_t evaluator_tokens = 0;
  bool evaluator_tokens_estimated = false;
  std::uint64_t tool_calls = 0;
  bool auto_approve = false;
  std::uint32_t consecutive_evaluator_failures = 0;
  std::uint32_t consecutive_unproductive_rounds = 0;
  std::optional<GoalVerification> last_verification;
  std::vector<GoalVerification> verification_timeline;  // oldest first
  GoalEvidence evidence;
  std::uint64_t evidence_cursor_turn_id = 0;
  std::optional<GoalStopReason> stop_reason;

  // Records the newest verdict: it becomes `last_verification` and the end of the timeline, which
  // then keeps only its newest `kMaxVerificationTimeline` entries. Counters, status and stop
  // reason are the caller's.
  void push_verification(GoalVerification verdict);
  // The run of unmet verdicts with the newest verdict's reason code at the newest end of the
  // timeline; 0 when the timeline is empty or its newest verdict is met.
  [[nodiscard]] std::uint32_t trailing_same_reason_streak() const;

  friend bool operator==(const StoredGoal&, const StoredGoal&) = default;
};

[[nodiscard]] vintrel::json::Json to_json(const GoalVerification& verdict);
[[nodiscard]] vintrel::json::Json to_json(const GoalToolEvidence& evidence);
[[nodiscard]] vintrel::json::Json to_json(const GoalValidationEvidence& evidence);
[[nodiscard]] vintrel::json::Json to_json(const GoalEvidence& evidence);
[[nodiscard]] vintrel::json::Json to_json(const StoredGoal& goal);

// Reads a goal record from its own JSON text, refusing repeated keys as well.
[[nodiscard]] vintrel::Result<StoredGoal, vintrel::json::JsonError>
goal_from_text(std::string_view text);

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
template <>
struct Decoder<kelvane::session_store::GoalReasonCode> {
  static Result<kelvane::session_store::GoalReasonCode, JsonError> decode(const Json& value,
                                                                          std::string_view path);
};
template <>
struct Decoder<kelvane::session_store::GoalVerification> {
  static Result<kelvane::session_store::GoalVerification, JsonError> decode(const Json& value,
                                                                            std::string_view path);
};
template <>
struct Decoder<kelvane::session_store::GoalToolEvidence> {
  static Result<kelvane::session_store::GoalToolEvidence, JsonError> decode(const Json& value,
                                                                            std::string_view path);
};
template <>
struct Decoder<kelvane::session_store::GoalValidationEvidence> {
  static Result<kelvane::session_store::GoalValidationEvidence, JsonError>
  decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<kelvane::session_store::GoalEvidence> {
  static Result<kelvane::session_store::GoalEvidence, JsonError> decode(const Json& value,
                                                                        std::string_view path);
};
template <>
struct Decoder<kelvane::session_store::StoredGoal> {
  static Result<kelvane::session_store::StoredGoal, JsonError> decode(const Json& value,
                                                                      std::string_view path);
};

}  // namespace vintrel::json
