/*
 * Checks how a stored goal is read from JSON, written back and extended with new verdicts. The
 * reading tests start from the shared goal texts, change them by string edits and look at either
 * the decoded fields, the text written again or the error message. The last two tests build goals
 * in memory and go through push_verification, which feeds the timeline, the last verdict and the
 * streak count.
 */
#include "app/session_store/stored_goal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/app/session_store/goal_texts.h"

namespace kelvane::session_store {
namespace {

std::string written(const StoredGoal& goal) {
  return vintrel::json::dump(to_json(goal));
}

// All other fields are fixed, so two verdicts made with the same arguments compare equal, and the
// streak test can leave the time at its default.
GoalVerification verdict(bool met, GoalReasonCode code, std::uint64_t at = 1) {
  return GoalVerification{1, 1, 1, at, met, code, "why", 10, false};
}

TEST(StoredGoalTest, RecordsRoundTripByteForByte) {
  const std::string texts[] = {
      full_goal_text(),
      full_goal_text("paused", "null", R"("user_pause")"),
      full_goal_text("budget_limited", "null", R"("budget_time")"),
      full_goal_text("complete", "null", "null"),
      std::string(kRequiredOnlyGoalWritten),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto goal = goal_from_text(text);
    ASSERT_TRUE(goal) << goal.error().message;
    // Comparing the whole text, not the decoded fields, also catches a changed key order or an
    // optional written in another form.
    EXPECT_EQ(written(*goal), text);
  }
  auto full = goal_from_text(full_goal_text());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->evidence.recent_validations.at(0).command, "ctest");
  // The newest verdict is stored twice, as last_verification and as the end of the timeline, and
  // the two must agree.
  EXPECT_EQ(full->last_verification, full->verification_timeline.back());
}

TEST(StoredGoalTest, MissingOptionalKeysTakeTheirDefaultsAndAllKeysAreWritten) {
  auto goal = goal_from_text(kRequiredOnlyGoal);
  ASSERT_TRUE(goal) << goal.error().message;
  EXPECT_EQ(goal->active_since, std::nullopt);
  EXPECT_EQ(goal->last_verification, std::nullopt);
  EXPECT_EQ(goal->stop_reason, std::nullopt);
  EXPECT_FALSE(goal->evaluator_tokens_estimated);
  EXPECT_FALSE(goal->auto_approve);
  EXPECT_TRUE(goal->verification_timeline.empty());
  EXPECT_EQ(goal->evidence, GoalEvidence{});
  EXPECT_EQ(goal->evidence_cursor_turn_id, 0u);
  EXPECT_EQ(written(*goal), kRequiredOnlyGoalWritten);

  // Unknown keys, in the record and in its parts, are skipped and gone after the next write.
  std::string extended(kRequiredOnlyGoal);
  // Inserting at size minus one puts the new keys just before the closing brace, so the text stays
  // one valid object.
  extended.insert(extended.size() - 1, R"(,"later":{"a":1},"evidence":{"touched_files":["f"],)"
                                       R"("new_list":[]})");
  auto read = goal_from_text(extended);
  ASSERT_TRUE(read) << read.error().message;
  // An evidence object that is only partly given is accepted: touched_files is read, the missing
  // recent_tool_results becomes an empty list and new_list is skipped.
  EXPECT_EQ(read->evidence.touched_files, std::vector<std::string>{"f"});
  EXPECT_TRUE(read->evidence.recent_tool_results.empty());
  EXPECT_EQ(written(*read).find("later"), std::string::npos);
}

TEST(StoredGoalTest, ReadingRefusesWhatDoesNotFit) {
  // Edits the first match in the full goal text. The searched piece must occur there exactly: on a
  // miss find gives npos and replace throws std::out_of_range, so a change to the shared text
  // shows up here at once.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = full_goal_text();
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;  // empty: reads
  };
  // The path in an error names the exact place, down to the list index. The value 4294967296 is 2
  // to the power of 32, one more than 32 bits hold. Patterns ending in }], match the verdict that
  // closes the timeline array, entry 0 here. Of a verdict's fields, tokens is required while
  // tokens_estimated falls back to false.
  const Case cases[] = {
      {"unknown status", with(R"("status":"active")", R"("status":"finished")"),
       "unknown variant `finished` at $.status, expected one of `active`, `paused`, "
       "`budget_limited`, `complete`"},
      {"stop reason that is a status", with(R"("stop_reason":null)", R"("stop_reason":"paused")"),
       "unknown variant `paused` at $.stop_reason"},
      {"unknown reason code",
       with(R"("reason_code":"tests_failing","raw_reason":"2 tests fail",)"
            R"("tokens":600,"tokens_estimated":false}],)",
            R"("reason_code":"flaky","raw_reason":"r","tokens":1}],)"),
       "unknown variant `flaky` at $.verification_timeline[0].reason_code"},
      {"repeated key", with(R"("iteration":7,"window)", R"("iteration":7,"iteration":8,"window)"),
       "duplicate field `iteration`"},
      {"negative number", with(R"("tool_calls":14)", R"("tool_calls":-1)"), "$.tool_calls"},
      {"fraction", with(R"("main_tokens":5000)", R"("main_tokens":50.5)"), "$.main_tokens"},
      {"too wide for 32 bits", with(R"("budget_window":2)", R"("budget_window":4294967296)"),
       "$.budget_window"},
      {"missing required key", with(R"("generation":4,)", ""), "missing field `generation` at $"},
      {"verdict without tokens", with(R"(,"tokens":600,"tokens_estimated":false}],)", "}],"),
       "missing field `tokens` at $.verification_timeline[0]"},
      {"verdict without tokens_estimated",
       with(R"("tokens":600,"tokens_estimated":false}],)", R"("tokens":600}],)"), ""},
      {"evidence item without its turn",
       with(R"("summary":"exit 1","turn_id":6})", R"("summary":"exit 1"})"),
       "missing field `turn_id` at $.evidence.recent_tool_results[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto goal = goal_from_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(goal) << goal.error().message;
      EXPECT_FALSE(goal->verification_timeline[0].tokens_estimated);
      continue;
    }
    ASSERT_FALSE(goal);
    EXPECT_NE(goal.error().message.find(c.error), std::string::npos) << goal.error().message;
  }
}

TEST(StoredGoalTest, TheTimelineKeepsTheNewest200Verdicts) {
  StoredGoal goal;
  // Fills the timeline exactly to its limit with times 1 to 200. The next push, at 999, must drop
  // the verdict of time 1, which leaves time 2 at the front and 999 at the back.
  for (std::uint64_t at = 1; at <= kMaxVerificationTimeline; ++at) {
    goal.push_verification(verdict(false, GoalReasonCode::Other, at));
  }
  ASSERT_EQ(goal.verification_timeline.size(), 200u);
  const GoalVerification newest = verdict(true, GoalReasonCode::Met, 999);
  goal.push_verification(newest);
  EXPECT_EQ(goal.verification_timeline.size(), 200u);
  EXPECT_EQ(goal.verification_timeline.front().at, 2u);
  EXPECT_EQ(goal.verification_timeline.back(), newest);
  EXPECT_EQ(goal.last_verification, newest);
}

TEST(StoredGoalTest, StreakCountsEqualUnmetVerdictsAtTheNewestEnd) {
  using enum GoalReasonCode;
  struct Step {
    bool met;
    GoalReasonCode code;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> oldest_first;
    std::uint32_t streak;
  };
  // Counting starts at the newest verdict and stops at the first one that is met or has another
  // reason. Two UnfinishedWork verdicts after a TestsFailing give 2; TestsFailing, Met,
  // TestsFailing gives 1, because the met verdict cuts off the older equal one.
  const Case cases[] = {
      {"empty", {}, 0},
      {"newest met", {{false, TestsFailing}, {true, Met}}, 0},
      {"two equal after another",
       {{false, TestsFailing}, {false, UnfinishedWork}, {false, UnfinishedWork}},
       2},
      {"broken by a met verdict", {{false, TestsFailing}, {true, Met}, {false, TestsFailing}}, 1},
      {"all equal", {{false, ToolFailed}, {false, ToolFailed}, {false, ToolFailed}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredGoal goal;
    for (const Step& step : c.oldest_first) goal.push_verification(verdict(step.met, step.code));
    EXPECT_EQ(goal.trailing_same_reason_streak(), c.streak);
  }
}

}  // namespace
}  // namespace kelvane::session_store
