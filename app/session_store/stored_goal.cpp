/*
 * Converts a session's goal between its C++ form and its JSON text, and keeps the goal's history
 * of verdicts. Writing goes through the `to_json` overloads, with the enumerations turned into
 * fixed texts; reading starts at `goal_from_text`, which parses the text and hands the document to
 * the `Decoder` specialisations at the end. Both directions use the same three text tables, and
 * the key names are spelled out once on each side, so a field must be added or renamed in both.
 * `push_verification` maintains the history that `trailing_same_reason_streak` counts over.
 */
#include "app/session_store/stored_goal.h"

#include <array>
#include <utility>

#include "engine/toolkit/unit_variant.h"

namespace kelvane::session_store {
namespace {

using vintrel::json::Json;
using vintrel::json::UnitVariantText;

// Used in two ways: the decoder matches a text against the entries, while `goal_status_text`
// indexes by the enumerator's numeric value. The entries must therefore stand in the enumerators'
// order, starting at 0: "paused" is entry 1, so `GoalStatus::Paused` must have the value 1. A text
// changed here no longer matches goals stored with the old one.
constexpr std::array<UnitVariantText<GoalStatus>, 4> kStatusTexts{{
    {"active", GoalStatus::Active},
    {"paused", GoalStatus::Paused},
    {"budget_limited", GoalStatus::BudgetLimited},
    {"complete", GoalStatus::Complete},
}};

// The same order rule holds here for `goal_stop_reason_text`. A new enumerator needs its entry at
// the matching position and a larger array size; without an entry its lookup would read past the
// end.
constexpr std::array<UnitVariantText<GoalStopReason>, 8> kStopReasonTexts{{
    {"user_pause", GoalStopReason::UserPause},
    {"app_restarted", GoalStopReason::AppRestarted},
    {"evaluator_failures", GoalStopReason::EvaluatorFailures},
    {"unproductive", GoalStopReason::Unproductive},
    {"provider_unrecoverable", GoalStopReason::ProviderUnrecoverable},
    {"runtime_unavailable", GoalStopReason::RuntimeUnavailable},
    {"budget_rounds", GoalStopReason::BudgetRounds},
    {"budget_time", GoalStopReason::BudgetTime},
}};

// Indexed by `goal_reason_code_text`, so this table too follows the enumerators' values.
constexpr std::array<UnitVariantText<GoalReasonCode>, 7> kReasonCodeTexts{{
    {"met", GoalReasonCode::Met},
    {"tests_failing", GoalReasonCode::TestsFailing},
    {"validation_missing", GoalReasonCode::ValidationMissing},
    {"unfinished_work", GoalReasonCode::UnfinishedWork},
    {"tool_failed", GoalReasonCode::ToolFailed},
    {"evaluator_error", GoalReasonCode::EvaluatorError},
    {"other", GoalReasonCode::Other},
}};

// Serves the lists whose elements are structs of this store; each element goes through its own
// `to_json` overload. Starting from `Json::array()` makes an empty list come out as `[]`.
template <class T>
Json list_to_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

// A plain array access without a range check: `status` must be one of the enumerators listed in
// the table, not an arbitrary integer cast to the type.
std::string_view goal_status_text(GoalStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)].text;
}

std::string_view goal_stop_reason_text(GoalStopReason reason) {
  return kStopReasonTexts[static_cast<std::size_t>(reason)].text;
}

std::string_view goal_reason_code_text(GoalReasonCode code) {
  return kReasonCodeTexts[static_cast<std::size_t>(code)].text;
}

// Records a verdict as the latest one and appends it to the timeline, dropping the oldest entries
// beyond `kMaxVerificationTimeline`. After a call, `last_verification` equals the timeline's last
// entry as long as the limit is at least 1.
void StoredGoal::push_verification(GoalVerification verdict) {
  // The copy has to come before the move on the next line, which may leave `verdict` without its
  // `raw_reason` text.
  last_verification = verdict;
  verification_timeline.push_back(std::move(verdict));
  if (verification_timeline.size() > kMaxVerificationTimeline) {
    // Usually 1, but the decoder does not shorten a timeline it reads: one loaded with 2 entries
    // over the limit is 3 over after the push, and all 3 go from the front.
    const auto excess = verification_timeline.size() - kMaxVerificationTimeline;
    verification_timeline.erase(verification_timeline.begin(),
                                verification_timeline.begin() +
                                    static_cast<std::ptrdiff_t>(excess));
  }
}

// Counts how many verdicts at the end of the timeline are unmet for the same reason as the newest
// one. An empty timeline or a met newest verdict gives 0. For tool_failed, other, tests_failing,
// tests_failing the result is 2: the walk runs backwards and stops at `other`. The count cannot
// exceed the timeline's length, so a limit compared with it must not be larger than
// `kMaxVerificationTimeline`.
std::uint32_t StoredGoal::trailing_same_reason_streak() const {
  if (verification_timeline.empty() || verification_timeline.back().met) return 0;
  const GoalReasonCode code = verification_timeline.back().reason_code;
  std::uint32_t streak = 0;
  for (auto it = verification_timeline.rbegin(); it != verification_timeline.rend(); ++it) {
    // A met verdict ends the streak even if it carries the same reason code.
    if (it->met || it->reason_code != code) break;
    ++streak;
  }
  return streak;
}

Json to_json(const GoalVerification& verdict) {
  Json out = Json::object();
  out["iteration"] = verdict.iteration;
  out["budget_window"] = verdict.budget_window;
  out["window_iteration"] = verdict.window_iteration;
  out["at"] = verdict.at;
  out["met"] = verdict.met;
  out["reason_code"] = goal_reason_code_text(verdict.reason_code);
  out["raw_reason"] = verdict.raw_reason;
  out["tokens"] = verdict.tokens;
  out["tokens_estimated"] = verdict.tokens_estimated;
  return out;
}

Json to_json(const GoalToolEvidence& evidence) {
  Json out = Json::object();
  out["tool"] = evidence.tool;
  out["ok"] = evidence.ok;
  out["summary"] = evidence.summary;
  out["turn_id"] = evidence.turn_id;
  return out;
}

Json to_json(const GoalValidationEvidence& evidence) {
  Json out = Json::object();
  out["command"] = evidence.command;
  out["ok"] = evidence.ok;
  out["summary"] = evidence.summary;
  out["turn_id"] = evidence.turn_id;
  return out;
}

// The string lists convert directly; only the two lists of structs need `list_to_json`.
Json to_json(const GoalEvidence& evidence) {
  Json out = Json::object();
  out["touched_files"] = evidence.touched_files;
  out["recent_tool_results"] = list_to_json(evidence.recent_tool_results);
  out["recent_validations"] = list_to_json(evidence.recent_validations);
  out["last_assistant_summaries"] = evidence.last_assistant_summaries;
  return out;
}

// Writes every field, including those the decoder would fill with a default, so a goal read from
// an older or sparser document gains the keys it lacked once it is written again. Absent optionals
// become null.
Json to_json(const StoredGoal& goal) {
  Json out = Json::object();
  out["version"] = goal.version;
  out["generation"] = goal.generation;
  out["objective"] = goal.objective;
  out["status"] = goal_status_text(goal.status);
  out["budget_window"] = goal.budget_window;
  out["iteration"] = goal.iteration;
  out["window_iteration"] = goal.window_iteration;
  out["started_at"] = goal.started_at;
  out["active_elapsed_ms"] = goal.active_elapsed_ms;
  out["window_active_elapsed_ms"] = goal.window_active_elapsed_ms;
  out["active_since"] = vintrel::json::or_null(goal.active_since);
  out["main_tokens"] = goal.main_tokens;
  out["evaluator_tokens"] = goal.evaluator_tokens;
  out["evaluator_tokens_estimated"] = goal.evaluator_tokens_estimated;
  out["tool_calls"] = goal.tool_calls;
  out["auto_approve"] = goal.auto_approve;
  out["consecutive_evaluator_failures"] = goal.consecutive_evaluator_failures;
  out["consecutive_unproductive_rounds"] = goal.consecutive_unproductive_rounds;
  out["last_verification"] =
      goal.last_verification ? to_json(*goal.last_verification) : Json(nullptr);
  out["verification_timeline"] = list_to_json(goal.verification_timeline);
  out["evidence"] = to_json(goal.evidence);
  out["evidence_cursor_turn_id"] = goal.evidence_cursor_turn_id;
  // Both branches are wrapped in `Json` because a text and a null have no common type for the
  // conditional.
  out["stop_reason"] =
      goal.stop_reason ? Json(goal_stop_reason_text(*goal.stop_reason)) : Json(nullptr);
  return out;
}

// A text that does not parse returns its error at once. Otherwise "$" names the document's root as
// the starting path for the decoders.
vintrel::Result<StoredGoal, vintrel::json::JsonError> goal_from_text(std::string_view text) {
  VINTREL_TRY(Json document, vintrel::json::parse_strict(text));
  return vintrel::json::decode<StoredGoal>(document, "$");
}

}  // namespace kelvane::session_store

namespace vintrel::json {

namespace store = kelvane::session_store;

// The specialisations have to live in `vintrel::json`, the template's own namespace. They still
// reach the tables through `store::`, since names in an unnamed namespace are visible through the
// namespace around it.
Result<store::GoalStatus, JsonError> Decoder<store::GoalStatus>::decode(const Json& value,
                                                                        std::string_view path) {
  return decode_unit_variant<store::GoalStatus>(store::kStatusTexts, value, path);
}

Result<store::GoalStopReason, JsonError>
Decoder<store::GoalStopReason>::decode(const Json& value, std::string_view path) {
  return decode_unit_variant<store::GoalStopReason>(store::kStopReasonTexts, value, path);
}

Result<store::GoalReasonCode, JsonError>
Decoder<store::GoalReasonCode>::decode(const Json& value, std::string_view path) {
  return decode_unit_variant<store::GoalReasonCode>(store::kReasonCodeTexts, value, path);
}

// The fields are read without a check after each one; the result comes from `finish`, so the
// filled verdict must be returned through it and not directly. The other object decoders follow
// the same pattern.
Result<store::GoalVerification, JsonError>
Decoder<store::GoalVerification>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  store::GoalVerification verdict;
  verdict.iteration = object.required<std::uint32_t>("iteration");
  verdict.budget_window = object.required<std::uint32_t>("budget_window");
  verdict.window_iteration = object.required<std::uint32_t>("window_iteration");
  verdict.at = object.required<std::uint64_t>("at");
  verdict.met = object.required<bool>("met");
  verdict.reason_code = object.required<store::GoalReasonCode>("reason_code");
  verdict.raw_reason = object.required<std::string>("raw_reason");
  verdict.tokens = object.required<std::uint64_t>("tokens");
  // The one key here that may be missing; the verdict then counts its tokens as not estimated.
  verdict.tokens_estimated = object.value_or<bool>("tokens_estimated", false);
  return object.finish(std::move(verdict));
}

Result<store::GoalToolEvidence, JsonError>
Decoder<store::GoalToolEvidence>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  store::GoalToolEvidence evidence;
  evidence.tool = object.required<std::string>("tool");
  evidence.ok = object.required<bool>("ok");
  evidence.summary = object.required<std::string>("summary");
  evidence.turn_id = object.required<std::uint64_t>("turn_id");
  return object.finish(std::move(evidence));
}

Result<store::GoalValidationEvidence, JsonError>
Decoder<store::GoalValidationEvidence>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  store::GoalValidationEvidence evidence;
  evidence.command = object.required<std::string>("command");
  evidence.ok = object.required<bool>("ok");
  evidence.summary = object.required<std::string>("summary");
  evidence.turn_id = object.required<std::uint64_t>("turn_id");
  return object.finish(std::move(evidence));
}

// All four lists may be missing and are then empty, so an empty object decodes to empty evidence.
Result<store::GoalEvidence, JsonError> Decoder<store::GoalEvidence>::decode(const Json& value,
                                                                            std::string_view path) {
  ObjectReader object(value, std::string(path));
  store::GoalEvidence evidence;
  evidence.touched_files = object.value_or<std::vector<std::string>>("touched_files", {});
  evidence.recent_tool_results =
      object.value_or<std::vector<store::GoalToolEvidence>>("recent_tool_results", {});
  evidence.recent_validations =
      object.value_or<std::vector<store::GoalValidationEvidence>>("recent_validations", {});
  evidence.last_assistant_summaries =
      object.value_or<std::vector<std::string>>("last_assistant_summaries", {});
  return object.finish(std::move(evidence));
}

// Rebuilds the goal field by field, without checking fields against each other.
// `last_verification` and the timeline are read separately, so a document may hold the one without
// the other, and `version` is taken over as it stands. Keys read with `value_or` or `optional` may
// be missing; the counters and times read with `required` may not.
Result<store::StoredGoal, JsonError> Decoder<store::StoredGoal>::decode(const Json& value,
                                                                        std::string_view path) {
  ObjectReader object(value, std::string(path));
  store::StoredGoal goal;
  goal.version = object.required<std::uint32_t>("version");
  goal.generation = object.required<std::uint64_t>("generation");
  goal.objective = object.required<std::string>("objective");
  goal.status = object.required<store::GoalStatus>("status");
  goal.budget_window = object.required<std::uint32_t>("budget_window");
  goal.iteration = object.required<std::uint32_t>("iteration");
  goal.window_iteration = object.required<std::uint32_t>("window_iteration");
  goal.started_at = object.required<std::uint64_t>("started_at");
  goal.active_elapsed_ms = object.required<std::uint64_t>("active_elapsed_ms");
  goal.window_active_elapsed_ms = object.required<std::uint64_t>("window_active_elapsed_ms");
  goal.active_since = object.optional<std::uint64_t>("active_since");
  goal.main_tokens = object.required<std::uint64_t>("main_tokens");
  goal.evaluator_tokens = object.required<std::uint64_t>("evaluator_tokens");
  goal.evaluator_tokens_estimated = object.value_or<bool>("evaluator_tokens_estimated", false);
  goal.tool_calls = object.required<std::uint64_t>("tool_calls");
  goal.auto_approve = object.value_or<bool>("auto_approve", false);
  goal.consecutive_evaluator_failures =
      object.required<std::uint32_t>("consecutive_evaluator_failures");
  goal.consecutive_unproductive_rounds =
      object.required<std::uint32_t>("consecutive_unproductive_rounds");
  goal.last_verification = object.optional<store::GoalVerification>("last_verification");
  goal.verification_timeline =
      object.value_or<std::vector<store::GoalVerification>>("verification_timeline", {});
  goal.evidence = object.value_or<store::GoalEvidence>("evidence", {});
  // A missing cursor becomes 0, the same as a stored 0; the two cannot be told apart afterwards.
  goal.evidence_cursor_turn_id = object.value_or<std::uint64_t>("evidence_cursor_turn_id", 0);
  goal.stop_reason = object.optional<store::GoalStopReason>("stop_reason");
  return object.finish(std::move(goal));
}

}  // namespace vintrel::json
