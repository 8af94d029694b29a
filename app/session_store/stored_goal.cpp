#include "app/session_store/stored_goal.h"

#include <array>

#include "engine/kernel/json.h"
#include "engine/kernel/unit_variant.h"

namespace kelvane::session_store {
namespace {

using vintrel::json::Json;
using vintrel::json::UnitVariantText;

constexpr std::array<UnitVariantText<GoalStatus>, 4> kStatusTexts{{
    {"active", GoalStatus::Active},
    {"paused", GoalStatus::Paused},
    {"budget_limited", GoalStatus::BudgetLimited},
    {"complete", GoalStatus::Complete},
}};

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

}  // namespace

std::string_view goal_status_text(GoalStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)].text;
}

std::string_view goal_stop_reason_text(GoalStopReason reason) {
  return kStopReasonTexts[static_cast<std::size_t>(reason)].text;
}

vintrel::Result<void, vintrel::json::JsonError> check_stored_goal(const Json& goal,
                                                                  std::string_view path) {
  vintrel::json::ObjectReader object(goal, std::string(path));
  (void)object.required<GoalStatus>("status");
  (void)object.optional<GoalStopReason>("stop_reason");
  (void)object.optional<std::int64_t>("active_since");
  (void)object.value_or<bool>("auto_approve", false);
  return object.status();
}

}  // namespace kelvane::session_store

namespace vintrel::json {

Result<kelvane::session_store::GoalStatus, JsonError>
Decoder<kelvane::session_store::GoalStatus>::decode(const Json& value, std::string_view path) {
  return decode_unit_variant<kelvane::session_store::GoalStatus>(
      kelvane::session_store::kStatusTexts, value, path);
}

Result<kelvane::session_store::GoalStopReason, JsonError>
Decoder<kelvane::session_store::GoalStopReason>::decode(const Json& value, std::string_view path) {
  return decode_unit_variant<kelvane::session_store::GoalStopReason>(
      kelvane::session_store::kStopReasonTexts, value, path);
}

}  // namespace vintrel::json
