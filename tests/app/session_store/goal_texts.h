// Stored goal records written out exactly, for the tests that read and write them, and a small
// goal of any status for tests that only need one in a session.
#pragma once

#include <string>
#include <string_view>

#include "app/session_store/stored_goal.h"

namespace kelvane::session_store {

// One verdict as the timeline stores it.
inline constexpr std::string_view kVerdictText =
    R"({"iteration":7,"budget_window":2,"window_iteration":3,"at":1700000200000,"met":false,)"
    R"("reason_code":"tests_failing","raw_reason":"2 tests fail","tokens":600,)"
    R"("tokens_estimated":false})";

// A record with every key set, in the written order.
inline std::string full_goal_text(std::string_view status = "active",
                                  std::string_view active_since = "1700000100000",
                                  std::string_view stop_reason = "null") {
  return std::string(R"({"version":1,"generation":4,"objective":"让测试全部通过","status":")") +
         std::string(status) +
         R"(","budget_window":2,"iteration":7,"window_iteration":3,"started_at":1700000000000,)"
         R"("active_elapsed_ms":90000,"window_active_elapsed_ms":30000,"active_since":)" +
         std::string(active_since) +
         R"(,"main_tokens":5000,"evaluator_tokens":1200,"evaluator_tokens_estimated":true,)"
         R"("tool_calls":14,"auto_approve":true,"consecutive_evaluator_failures":1,)"
         R"("consecutive_unproductive_rounds":2,"last_verification":)" +
         std::string(kVerdictText) + R"(,"verification_timeline":[)" + std::string(kVerdictText) +
         R"(],"evidence":{"touched_files":["src/a.cpp"],"recent_tool_results":[{"tool":"bash",)"
         R"("ok":false,"summary":"exit 1","turn_id":6}],"recent_validations":[{"command":"ctest",)"
         R"("ok":false,"summary":"2 failed","turn_id":6}],"last_assistant_summaries":["修复了一半"]},)"
         R"("evidence_cursor_turn_id":6,"stop_reason":)" +
         std::string(stop_reason) + "}";
}

// Only the fifteen required keys.
inline constexpr std::string_view kRequiredOnlyGoal =
    R"({"version":1,"generation":1,"objective":"x","status":"paused","budget_window":1,)"
    R"("iteration":0,"window_iteration":0,"started_at":5,"active_elapsed_ms":0,)"
    R"("window_active_elapsed_ms":0,"main_tokens":0,"evaluator_tokens":0,"tool_calls":0,)"
    R"("consecutive_evaluator_failures":0,"consecutive_unproductive_rounds":0})";

// The same record as it is written back: all 23 keys, defaults in place.
inline constexpr std::string_view kRequiredOnlyGoalWritten =
    R"({"version":1,"generation":1,"objective":"x","status":"paused","budget_window":1,)"
    R"("iteration":0,"window_iteration":0,"started_at":5,"active_elapsed_ms":0,)"
    R"("window_active_elapsed_ms":0,"active_since":null,"main_tokens":0,"evaluator_tokens":0,)"
    R"("evaluator_tokens_estimated":false,"tool_calls":0,"auto_approve":false,)"
    R"("consecutive_evaluator_failures":0,"consecutive_unproductive_rounds":0,)"
    R"("last_verification":null,"verification_timeline":[],"evidence":{"touched_files":[],)"
    R"("recent_tool_results":[],"recent_validations":[],"last_assistant_summaries":[]},)"
    R"("evidence_cursor_turn_id":0,"stop_reason":null})";

inline StoredGoal goal_with_status(GoalStatus status,
                                   std::optional<GoalStopReason> stop = std::nullopt) {
  StoredGoal goal;
  goal.generation = 3;
  goal.objective = "ship it";
  goal.status = status;
  goal.started_at = 1'000;
  goal.active_elapsed_ms = 4'000;
  goal.window_active_elapsed_ms = 2'000;
  if (status == GoalStatus::Active) goal.active_since = 9'000;
  goal.auto_approve = true;
  goal.stop_reason = stop;
  return goal;
}

}  // namespace kelvane::session_store
