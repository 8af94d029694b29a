/*
 * Exercises the goal calls of the session service and the handoff seed against stored sessions. A
 * test seeds a session, calls the service and then reads the row back, so that what a call returns
 * and what it stored are checked separately. Goals move from active to paused by hand, after a
 * restart or when the runtime is unavailable, while finished ones stay as they are. The body's
 * goal generation is a separate count from the goal's own. Bodies that only partly decode get
 * their own cases, because a rewrite could lose what was not read.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/session_store/body_decode.h"
#include "app/session_store/goal_view.h"
#include "app/sessions/goal_state.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/service_fixture.h"

namespace kelvane::sessions {
namespace {

using session_store::goal_with_status;
using session_store::GoalStatus;
using session_store::GoalStopReason;
using vintrel::kernel::Message;

class GoalStateTest : public ServiceTest {
 protected:
  // Decodes the stored row afresh, so the assertions see what was saved and not the value a call
  // handed back.
  session_store::BodyDecode decoded(std::string_view id) {
    return session_store::parse_stored_session(stored(id));
  }
  // A body whose second message does not read: the goal reads, the body is not clean.
  void seed_unclean(std::string_view id, std::string_view goal_text) {
    seed({.id = std::string(id), .messages = {Message::user("keep me")}});
    std::string body = stored(id).body;
    // This text closes the last message and the list, and a second entry with an unknown role is
    // spliced in there. It relies on "turn_completed_at" coming right after the messages; if the
    // text were not found, replace would throw.
    const std::string messages_end = "}],\"turn_completed_at\"";
    body.replace(body.find(messages_end), messages_end.size(),
                 R"(},{"role":"Robot"}],"turn_completed_at")");
    // The goal goes in just before the closing brace of the body, as raw JSON text.
    body.insert(body.size() - 1, R"(,"goal":)" + std::string(goal_text));
    put_raw_body(id, body);
  }
};

TEST_F(GoalStateTest, LoadingReturnsTheBodyGenerationAndWritesNothing) {
  // A session without a goal still has a generation, and loading must report it.
  seed({.id = "none", .goal_generation = 2});
  seed({.id = "with", .goal = goal_with_status(GoalStatus::Active), .goal_generation = 7});
  const std::string before = stored("with").body;
  auto none = service_.load_goal("none");
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(none->goal_generation, 2u);
  EXPECT_FALSE(none->goal);
  auto with = service_.load_goal("with");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->goal_generation, 7u);  // the body's count, not the goal's own generation 3
  EXPECT_EQ(with->goal->status, GoalStatus::Active);
  EXPECT_EQ(stored("with").body, before);
  EXPECT_EQ(service_.load_goal("missing").error().display(), kSessionNotFound);
}

// A goal stored as active with no run behind it was cut off by a restart. Recovery pauses it,
// clears its start time and saves the result.
TEST_F(GoalStateTest, RecoveringPausesAnInterruptedGoalOnce) {
  seed({.id = "s", .goal = goal_with_status(GoalStatus::Active), .goal_generation = 3});
  auto first = service_.load_goal_recovering("s");
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->goal);
  EXPECT_EQ(first->goal->status, GoalStatus::Paused);
  EXPECT_EQ(first->goal->stop_reason, GoalStopReason::AppRestarted);
  EXPECT_EQ(first->goal->active_since, std::nullopt);
  EXPECT_EQ(first->goal->active_elapsed_ms, 4'000u);  // the interrupted stretch is not counted
  EXPECT_EQ(decoded("s").session.goal, first->goal);
  EXPECT_EQ(stored("s").updated_at, kFixtureNowMs);

  // The second call finds a paused goal, so it has nothing to recover and must not write again.
  const std::string body = stored("s").body;
  auto second = service_.load_goal_recovering("s");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->goal, first->goal);
  EXPECT_EQ(stored("s").body, body);

  struct Case {
    std::string_view id;
    session_store::StoredGoal goal;
  };
  // Only an active goal is recovered. In particular, a pause made by the user must keep its own
  // stop reason and not turn into AppRestarted.
  const Case untouched[] = {
      {"user-paused", goal_with_status(GoalStatus::Paused, GoalStopReason::UserPause)},
      {"complete", goal_with_status(GoalStatus::Complete)},
      {"budget", goal_with_status(GoalStatus::BudgetLimited, GoalStopReason::BudgetRounds)},
  };
  for (const Case& c : untouched) {
    SCOPED_TRACE(c.id);
    seed({.id = std::string(c.id), .goal = c.goal});
    const std::string kept = stored(c.id).body;
    auto read = service_.load_goal_recovering(c.id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->goal, c.goal);
    EXPECT_EQ(stored(c.id).body, kept);
  }
}

// The caller sees a paused goal, but nothing is saved: writing back the decoded session would lose
// the message that did not read. The stored goal therefore still counts as active.
TEST_F(GoalStateTest, RecoveringOnAnUncleanBodyKeepsTheBodyAndItsSearchText) {
  seed_unclean("s", session_store::full_goal_text());
  const std::string body = stored("s").body;
  const std::string text = indexed("s");
  auto read = service_.load_goal_recovering("s");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->goal->status, GoalStatus::Paused);
  EXPECT_EQ(stored("s").body, body);  // still "active" on disk
  EXPECT_EQ(indexed("s"), text);
  EXPECT_TRUE(*service_.goal_is_active("s"));
}

// The steps build on one another: the goal is changed, paused, paused again and cleared, and the
// calls after that must find none.
TEST_F(GoalStateTest, ClearPauseAndAutoApproveChangeTheStoredGoal) {
  seed({.id = "s",
        .working_dir = "/work/app",
        .goal = goal_with_status(GoalStatus::Active),
        .goal_generation = 3});
  auto approve = service_.set_goal_auto_approve("s", false);
  ASSERT_TRUE(approve) << approve.error().display();
  EXPECT_FALSE(approve->view.auto_approve);
  EXPECT_EQ(approve->working_dir, "/work/app");

  auto paused = service_.pause_goal("s");
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(paused->view.status, GoalStatus::Paused);
  EXPECT_EQ(paused->view.stop_reason, GoalStopReason::UserPause);
  EXPECT_EQ(paused->view.display_stop_reason, "已手动暂停");
  EXPECT_EQ(paused->view.phase, goal::GoalRuntimePhase::Idle);
  // Pausing a paused goal succeeds and returns the same view, so callers may repeat it.
  auto again = service_.pause_goal("s");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view, paused->view);
  EXPECT_EQ(decoded("s").session.goal->active_since, std::nullopt);
  // Pausing leaves the generation at 3.
  EXPECT_EQ(decoded("s").session.goal_generation, 3u);

  auto cleared = service_.clear_goal("s");
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(*cleared, "/work/app");
  EXPECT_EQ(service_.clear_goal("s").error().display(), kNoGoal);
  EXPECT_FALSE(decoded("s").session.goal);
  // The count went from 3 to 4 with the first clear. The refused second clear, which ran before
  // this check, did not raise it again.
  EXPECT_EQ(decoded("s").session.goal_generation, 4u);
  EXPECT_EQ(service_.pause_goal("s").error().display(), kNoGoalToPause);
  EXPECT_EQ(service_.set_goal_auto_approve("s", true).error().display(), kNoGoal);
  EXPECT_EQ(service_.clear_goal("missing").error().display(), kSessionNotFound);
}

// Compares two ways to stop a goal. A user's pause of a finished goal is refused with a text,
// while the runtime stop succeeds and returns that goal unchanged.
TEST_F(GoalStateTest, PauseRefusalsAndTheRuntimeStopLeaveFinishedGoalsAlone) {
  struct Case {
    std::string_view id;
    GoalStatus status;
    std::string_view pause_error;  // empty: pausing succeeds
    GoalStatus after_runtime_stop;
  };
  const Case cases[] = {
      {"active", GoalStatus::Active, "", GoalStatus::Paused},
      {"budget", GoalStatus::BudgetLimited, kGoalBudgetLimited, GoalStatus::BudgetLimited},
      {"complete", GoalStatus::Complete, kGoalComplete, GoalStatus::Complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    seed({.id = std::string(c.id), .goal = goal_with_status(c.status)});
    const std::string body = stored(c.id).body;
    // The active case skips this block, because pausing it here would leave the runtime stop
    // nothing to do. Auto-approve comes after the body comparison since it may be changed on a
    // finished goal too, without altering the status.
    if (!c.pause_error.empty()) {
      EXPECT_EQ(service_.pause_goal(c.id).error().display(), c.pause_error);
      EXPECT_EQ(stored(c.id).body, body);
      EXPECT_EQ(service_.set_goal_auto_approve(c.id, false)->view.status, c.status);
    }
    auto stopped = service_.pause_goal_runtime_unavailable(c.id);
    ASSERT_TRUE(stopped) << stopped.error().display();
    ASSERT_TRUE(*stopped);
    EXPECT_EQ((*stopped)->status, c.after_runtime_stop);
    EXPECT_EQ(decoded(c.id).session.goal->status, c.after_runtime_stop);
    if (c.status == GoalStatus::Active) {
      EXPECT_EQ((*stopped)->display_stop_reason, "无法启动执行环境，已暂停");
    }
  }
  // With no goal the runtime stop still succeeds and returns an empty value, unlike pause_goal,
  // which reports an error.
  seed({.id = "none"});
  auto none = service_.pause_goal_runtime_unavailable("none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The goal in this body can be read, as the recovery test shows, yet the changing calls answer as
// if there were none. That way none of them rewrites a body that decoded only in part.
TEST_F(GoalStateTest, GoalChangesOnAnUncleanBodyAreRefusedAndChangeNothing) {
  seed_unclean("s", session_store::full_goal_text());
  const std::string body = stored("s").body;
  EXPECT_EQ(service_.clear_goal("s").error().display(), kNoGoal);
  EXPECT_EQ(service_.pause_goal("s").error().display(), kNoGoalToPause);
  EXPECT_EQ(service_.set_goal_auto_approve("s", false).error().display(), kNoGoal);
  EXPECT_EQ(stored("s").body, body);
}

TEST_F(GoalStateTest, TheContinuationSeedAppendsBriefAndAcknowledgement) {
  seed({.id = "s"});
  // The acknowledgement is passed before the brief, but they are stored the other way round: the
  // brief as a user message, then the reply to it.
  ASSERT_TRUE(service_.inject_handoff_context("s", "收到，先用 git 核对仓库状态。", "交接摘要"));
  std::vector<Message> messages = decoded("s").session.messages;
  ASSERT_EQ(messages.size(), 2u);
  Message brief = Message::synthetic_user("交接摘要");
  Message ack = Message::assistant("收到，先用 git 核对仓库状态。", {});
  // Both messages must be marked synthetic, so that neither passes for something the user or the
  // model wrote.
  ack.synthetic = true;
  EXPECT_EQ(messages[0], brief);
  EXPECT_EQ(messages[1], ack);
  EXPECT_EQ(stored("s").message_count, 2);

  // A second seed is appended after the first, giving four messages. The count column and the
  // search text have to follow the body.
  ASSERT_TRUE(service_.inject_handoff_context("s", "again", "second"));
  EXPECT_EQ(decoded("s").session.messages.size(), 4u);
  EXPECT_EQ(stored("s").message_count, 4);
  EXPECT_NE(indexed("s").find("second"), std::string::npos);

  seed_unclean("broken", session_store::full_goal_text());
  // The row and its search text are captured first, to show that the refusal leaves the body, the
  // update time and the index untouched.
  const session_store::SessionRow before = stored("broken");
  const std::string text = indexed("broken");
  EXPECT_EQ(service_.inject_handoff_context("broken", "ack", "brief").error().display(),
            kSeedOnUnreadableBody);
  EXPECT_EQ(stored("broken").body, before.body);
  EXPECT_EQ(stored("broken").updated_at, before.updated_at);
  EXPECT_EQ(indexed("broken"), text);
  EXPECT_EQ(service_.inject_handoff_context("missing", "a", "b").error().display(),
            kSessionNotFound);
}

}  // namespace
}  // namespace kelvane::sessions
