/*
 * Turns stored goals into the view and event payloads and compares the result with exact JSON and
 * exact display texts, so a renamed key, a changed key order or a reworded message fails here. The
 * goals come from goal_with_status in the shared test texts, and their fixed times reappear in the
 * expected values. goal_view takes the elapsed times as stored, while goal_view_at also takes the
 * current time and adds the stretch still running. The payload functions wrap a view or a verdict
 * for events.
 */
#include "app/session_store/goal_view.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/toolkit/json.h"
#include "tests/app/session_store/goal_texts.h"

namespace kelvane::goal {
namespace {

using session_store::GoalReasonCode;
using session_store::GoalStatus;
using session_store::GoalStopReason;
using session_store::GoalVerification;
using session_store::StoredGoal;

// A paused goal gets no active_since from goal_with_status, so its stored 4000 and 2000 ms are the
// whole elapsed time.
StoredGoal paused_goal() {
  return session_store::goal_with_status(GoalStatus::Paused, GoalStopReason::UserPause);
}

TEST(GoalViewTest, AViewWritesItsNineteenKeysInOrder) {
  StoredGoal goal = paused_goal();
  EXPECT_EQ(vintrel::json::dump(to_json(goal_view(goal, GoalRuntimePhase::Idle))),
            R"({"generation":3,"status":"paused","phase":"idle","objective":"ship it",)"
            R"("budget_window":1,"iteration":0,"window_iteration":0,"active_elapsed_ms":4000,)"
            R"("window_active_elapsed_ms":2000,"main_tokens":0,"evaluator_tokens":0,)"
            R"("evaluator_tokens_estimated":false,"tool_calls":0,"auto_approve":true,)"
            R"("reason_code":null,"display_reason":null,"raw_reason":null,)"
            R"("stop_reason":"user_pause","display_stop_reason":"已手动暂停"})");

  // The three reason fields, null in the dump above, are now filled from the pushed verdict. The
  // display text is looked up from the reason code, while the raw reason passes through unchanged.
  goal.push_verification(GoalVerification{1, 1, 1, 5, true, GoalReasonCode::Met, "all green", 3});
  const GoalView met = goal_view(goal, GoalRuntimePhase::Evaluating);
  EXPECT_EQ(met.reason_code, GoalReasonCode::Met);
  EXPECT_EQ(met.display_reason, "校验通过，目标已完成");
  EXPECT_EQ(met.raw_reason, "all green");
  EXPECT_EQ(to_json(met)["phase"], "evaluating");
}

TEST(GoalViewTest, TextsFollowTheirTables) {
  struct Case {
    GoalStopReason reason;
    // Only the Unproductive text uses this count: 5 is written into the sentence, and 0 gives the
    // wording without a number.
    std::uint32_t unproductive_rounds;
    std::string_view text;
  };
  const Case stops[] = {
      {GoalStopReason::UserPause, 0, "已手动暂停"},
      {GoalStopReason::AppRestarted, 0, "应用重启后已安全暂停"},
      {GoalStopReason::EvaluatorFailures, 0, "校验器连续失败，已暂停"},
      {GoalStopReason::Unproductive, 0, "连续多次执行未取得进展（模型报错或未完成），已暂停"},
      {GoalStopReason::Unproductive, 5, "连续 5 次执行未取得进展（模型报错或未完成），已暂停"},
      {GoalStopReason::ProviderUnrecoverable, 0, "模型服务不可用，已暂停"},
      {GoalStopReason::RuntimeUnavailable, 0, "无法启动执行环境，已暂停"},
      {GoalStopReason::BudgetRounds, 0, "已达到本窗口轮次上限，可点「恢复」继续"},
      {GoalStopReason::BudgetTime, 0, "已达到本窗口时长上限，可点「恢复」继续"},
  };
  for (const Case& c : stops) {
    SCOPED_TRACE(c.text);
    StoredGoal goal = paused_goal();
    goal.stop_reason = c.reason;
    goal.consecutive_unproductive_rounds = c.unproductive_rounds;
    EXPECT_EQ(goal_view(goal, GoalRuntimePhase::Idle).display_stop_reason, c.text);
  }
  const std::string_view reasons[] = {"校验通过，目标已完成", "仍有测试失败", "尚未执行完成校验",
                                      "仍有未完成的工作",     "工具执行失败", "校验器暂时不可用",
                                      "目标尚未完成"};
  // The index is cast to the enum, so the array must follow the enum's numeric order, starting
  // with Met at 0. An enumerator inserted in the middle shifts the later texts, and one appended
  // at the end goes unchecked until its text is added here.
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    EXPECT_EQ(goal_reason_display(static_cast<GoalReasonCode>(i)), reasons[i]);
  }
  const std::string_view phases[] = {"idle",    "running_turn", "evaluating",
                                     "pausing", "replacing",    "clearing"};
  for (std::size_t i = 0; i < std::size(phases); ++i) {
    EXPECT_EQ(goal_runtime_phase_name(static_cast<GoalRuntimePhase>(i)), phases[i]);
  }
}

TEST(GoalViewTest, LiveTimeAddsTheRunningStretchOnly) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> active_since;
    std::uint64_t now;
    std::uint64_t added;
  };
  // With active_since at 9000 and now at 10000, 1000 ms are added to both totals, giving 5000 and
  // 3000. In the last row the start lies after now; the times are unsigned, so a plain subtraction
  // would wrap to a huge number instead of adding 0.
  const Case cases[] = {
      {"running for a second", 9'000, 10'000, 1'000},
      {"paused", std::nullopt, 10'000, 0},
      {"clock went back", 11'000, 10'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredGoal goal = session_store::goal_with_status(GoalStatus::Active);
    // Replaces the 9000 set by goal_with_status. The second case therefore keeps the Active status
    // but has no start time, and still must add nothing.
    goal.active_since = c.active_since;
    const GoalView view = goal_view_at(goal, GoalRuntimePhase::RunningTurn, c.now);
    EXPECT_EQ(view.active_elapsed_ms, 4'000 + c.added);
    EXPECT_EQ(view.window_active_elapsed_ms, 2'000 + c.added);
    // The running stretch goes into the view only. Were it also added to the stored goal, the next
    // view would count it twice.
    EXPECT_EQ(goal.active_elapsed_ms, 4'000u);
  }
}

TEST(GoalEventsTest, PayloadsCarryTheViewOrNull) {
  EXPECT_EQ(vintrel::json::dump(goal_updated_payload(std::nullopt)), R"({"goal":null})");
  const GoalView view = goal_view(paused_goal(), GoalRuntimePhase::Idle);
  EXPECT_EQ(goal_updated_payload(view)["goal"], to_json(view));

  GoalIterationPayload payload{3, 17, 2, 1, "continuing", std::nullopt};
  EXPECT_EQ(vintrel::json::dump(goal_iteration_value(payload)),
            R"({"generation":3,"iteration_id":17,"iteration":2,"window_iteration":1,)"
            R"("outcome":"continuing","last_verification":null})");
  // The verdict is decoded from its stored text and must dump back to the same bytes, which pins
  // the key order in both directions.
  payload.last_verification = vintrel::json::decode<GoalVerification>(
                                  vintrel::json::Json::parse(session_store::kVerdictText), "$")
                                  .value();
  EXPECT_EQ(vintrel::json::dump(goal_iteration_value(payload)["last_verification"]),
            session_store::kVerdictText);
}

}  // namespace
}  // namespace kelvane::goal
