// The session-rewriting commands over the real session database with scripted agents: the
// permission mode's live write and its order against the store, plan-mode admission, leaving plan
// mode, deletion and the edit cut, and the bounded wait for the session's edit lock.
#include "app/agent_runtime/session_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/sessions/settings.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/app/session_store/goal_texts.h"

namespace kelvane::agent_runtime::testing {
namespace {

using goal::GoalRuntimePhase;
using session_settings::PermissionMode;
using session_store::goal_with_status;
using session_store::GoalStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vintrel::kernel::Message;

// A scripted agent and the shared permission values its gates would read.
struct Watched {
  // Kept by the test so that it can set the goal phase and read the recorded calls after the run
  // has gone to the registry.
  std::shared_ptr<FakeAgent> agent;
  std::shared_ptr<SharedPermission> permission;
  std::shared_ptr<std::atomic<bool>> plan_mode;
  std::shared_ptr<std::atomic<bool>> confirm_mode;
};

// Each test starts with the stored session "s", which has four messages and no running agent until
// watch() installs one.
class SessionCommandsTest : public RegistryTest {
 protected:
  SessionCommandsTest() { seed({.id = "s", .working_dir = dir_.string(), .messages = turns()}); }

  // Two exchanges. The edit cut below depends on this layout: "two" is at index 2 and is the
  // second user message.
  static std::vector<Message> turns() {
    return {Message::user("one"), Message::assistant("r1", {}), Message::user("two"),
            Message::assistant("r2", {})};
  }

  // Puts a run into the registry and leaves the stored row alone. A test that needs both to agree
  // passes the mode already stored, as the first test does with Manual.
  Watched watch(std::string_view id, PermissionMode mode = PermissionMode::AcceptEdits) {
    auto agent = std::make_shared<FakeAgent>();
    const RunFlags flags = RunFlags::fresh();
    AgentRun run =
        AgentRun::with_flags(flags, std::make_unique<FakeRunSession>(agent, flags), mode);
    run.working_dir = dir_;
    // The shared pointers are copied out before the run is moved away. Through them the test sees
    // the very values that a later mode change writes.
    Watched watched{agent, run.permission, run.plan_mode, run.confirm_mode};
    registry().install_run(id, std::move(run));
    return watched;
  }

  // Sends the permission with no other setting, because update_settings refuses it in company.
  vintrel::Result<session_store::SessionMeta, AppError> set_mode(PermissionMode mode,
                                                                 std::string id = "s") {
    return update_settings(
        registry(),
        {.working_dir = dir_.string(), .session_id = std::move(id), .permission = mode});
  }

  PermissionMode stored_mode(std::string_view id = "s") {
    auto meta = service_.load("", id);
    EXPECT_TRUE(meta) << meta.error().display();
    // The fallback only gives the function something to return; a failed load has already failed
    // the test on the line above.
    return meta ? meta->permission_mode : PermissionMode::AcceptEdits;
  }

  std::filesystem::path dir_ = folder("app");
};

// --- Permission mode ---

TEST_F(SessionCommandsTest, APermissionModeTravelsAloneAndReachesTheRunningAgentAtOnce) {
  // One refused setting must hold back the whole request. The checks below read both from the
  // store, so that writing only the reasoning effort would be noticed too.
  auto batched = update_settings(registry(), {.working_dir = dir_.string(),
                                              .session_id = "s",
                                              .permission = PermissionMode::Manual,
                                              .reasoning_effort = "high"});
  ASSERT_FALSE(batched);
  EXPECT_EQ(batched.error().display(), kPermissionNotAlone);
  EXPECT_EQ(stored_mode(), PermissionMode::AcceptEdits);
  EXPECT_EQ(service_.load("", "s")->reasoning_effort, std::nullopt);

  // Not running: only the row changes.
  auto stored = set_mode(PermissionMode::Manual);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->permission_mode, PermissionMode::Manual);

  // Running a turn: from the next tool call on the agent reads the new mode.
  Watched run = watch("s", PermissionMode::Manual);
  (void)registry().mark_turn_in_flight("s");
  // Auto is accepted in the middle of a turn, unlike Plan, which a running turn refuses.
  ASSERT_TRUE(set_mode(PermissionMode::Auto));
  EXPECT_EQ(run.permission->get(), PermissionMode::Auto);
  // The two flags must agree with the mode: Auto sets neither of them.
  EXPECT_FALSE(run.plan_mode->load());
  EXPECT_FALSE(run.confirm_mode->load());
  EXPECT_EQ(stored_mode(), PermissionMode::Auto);
}

TEST_F(SessionCommandsTest, AStricterModeIsLiveBeforeItIsStoredAndALooserOneOnlyAfter) {
  // A run without a stored row: the store refuses, as it would on a database error.
  Watched run = watch("unstored");
  // Tightening from AcceptEdits to Manual writes the live value first, so it stays in force
  // although the store then fails.
  auto manual = set_mode(PermissionMode::Manual, "unstored");
  ASSERT_FALSE(manual);
  EXPECT_EQ(run.permission->get(), PermissionMode::Manual) << "the agent keeps the stricter mode";
  EXPECT_TRUE(run.confirm_mode->load());

  // Loosening goes the other way round: the store comes first, and its failure keeps Auto from
  // reaching the agent. Both calls fail alike, so the order of the two writes is what tells them
  // apart.
  auto automatic = set_mode(PermissionMode::Auto, "unstored");
  ASSERT_FALSE(automatic);
  EXPECT_EQ(run.permission->get(), PermissionMode::Manual) << "nor is it loosened";
  EXPECT_TRUE(run.confirm_mode->load());
}

TEST_F(SessionCommandsTest, EnteringPlanModeIsAdmittedOnlyForAnIdleSessionWithoutAGoalAtWork) {
  seed(
      {.id = "active", .working_dir = dir_.string(), .goal = goal_with_status(GoalStatus::Active)});
  seed(
      {.id = "paused", .working_dir = dir_.string(), .goal = goal_with_status(GoalStatus::Paused)});
  seed({.id = "converging", .working_dir = dir_.string()});
  // This session has both an active goal and a turn, so the error shows which of the two is
  // checked first.
  watch("active");
  (void)registry().mark_turn_in_flight("active");
  // The phase is set on the running agent only, while the stored session has no goal. Admission
  // must therefore ask the agent and not just the row.
  watch("converging").agent->phase = GoalRuntimePhase::Pausing;
  struct Case {
    std::string_view name;
    std::string id;
    // Empty where plan mode is to be admitted.
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"a running turn is named before the active goal", "active", kPlanTurnRunning},
      {"a goal being paused", "converging", kPlanGoalConverging},
      {"a paused goal", "paused", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entered = set_mode(PermissionMode::Plan, c.id);
    if (c.error) {
      ASSERT_FALSE(entered);
      EXPECT_EQ(entered.error().display(), *c.error);
      EXPECT_EQ(stored_mode(c.id), PermissionMode::AcceptEdits);
    } else {
      ASSERT_TRUE(entered) << entered.error().display();
      EXPECT_EQ(stored_mode(c.id), PermissionMode::Plan);
    }
  }

  // With the turn gone, the stored goal is enough to refuse plan mode, now with its own message.
  registry().clear_turn_in_flight("active", 1);
  auto goal_active = set_mode(PermissionMode::Plan, "active");
  ASSERT_FALSE(goal_active);
  EXPECT_EQ(goal_active.error().display(), kPlanGoalActive);
}

TEST_F(SessionCommandsTest, APermissionChangeWaitsFiveSecondsForTheEditLockThenGivesUp) {
  const auto lock = registry().session_edit_lock("s");
  lock->lock();  // a start is building the session's agent
  // On a second thread, because the call blocks while this one holds the lock.
  auto change = std::async(std::launch::async, [&] { return set_mode(PermissionMode::Manual); });
  // The change must already be waiting when the clock moves. Advancing earlier would pass the time
  // before its wait began, and change.get() would hang.
  clock_.wait_for_sleepers(1);
  clock_.advance(kEditLockWait);
  auto refused = change.get();
  // Released before the first ASSERT, which returns from the test on failure and would otherwise
  // leave the lock held.
  lock->unlock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kPermissionLockBusy);
  // Manual is the stricter mode, yet without the lock nothing is written.
  EXPECT_EQ(stored_mode(), PermissionMode::AcceptEdits);
  EXPECT_TRUE(set_mode(PermissionMode::Manual)) << "the lock is free again";
}

TEST_F(SessionCommandsTest, AModelChangeWaitsForAConvergingGoalButAReasoningEffortDoesNot) {
  watch("s").agent->phase = GoalRuntimePhase::Replacing;
  auto model = update_settings(
      registry(), {.working_dir = dir_.string(), .session_id = "s", .model = "other-model"});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().display(), sessions::kModelChangeDuringGoal);
  // The goal is still in the Replacing phase, so the kind of setting alone makes the difference.
  auto effort = update_settings(
      registry(), {.working_dir = dir_.string(), .session_id = "s", .reasoning_effort = "high"});
  ASSERT_TRUE(effort) << effort.error().display();
  EXPECT_EQ(effort->reasoning_effort, "high");
}

// --- Leaving plan mode ---

TEST_F(SessionCommandsTest, LeavingPlanModeRestoresTheEarlierModeInTheRunningAgent) {
  Watched run = watch("s");
  // Leaving plan mode when not in it is a success flagged as already_exited, so a repeated call is
  // not an error.
  auto not_in_plan = exit_plan_mode(registry(), dir_.string(), "s");
  ASSERT_TRUE(not_in_plan) << not_in_plan.error().display();
  EXPECT_TRUE(not_in_plan->already_exited);

  // Manual differs from the AcceptEdits the session began with. An exit that merely went back to
  // the initial mode would fail the checks below.
  ASSERT_TRUE(set_mode(PermissionMode::Manual));
  ASSERT_TRUE(set_mode(PermissionMode::Plan));
  EXPECT_TRUE(run.plan_mode->load());
  (void)registry().mark_turn_in_flight("s");
  auto busy = exit_plan_mode(registry(), dir_.string(), "s");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), kExitPlanBusy);
  registry().clear_turn_in_flight("s", 1);

  auto left = exit_plan_mode(registry(), dir_.string(), "s");
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_FALSE(left->already_exited);
  EXPECT_FALSE(left->restored_from_fallback);
  EXPECT_EQ(left->meta.permission_mode, PermissionMode::Manual);
  // The returned row and the live agent must both be back in Manual, with the confirmation flag
  // set again.
  EXPECT_EQ(run.permission->get(), PermissionMode::Manual);
  EXPECT_FALSE(run.plan_mode->load());
  EXPECT_TRUE(run.confirm_mode->load());
}

// --- Deletion and the edit cut ---

TEST_F(SessionCommandsTest, DeletingStopsTheAgentAndTheReviewBeforeTheRowGoes) {
  seed({.id = "idle", .working_dir = dir_.string()});
  ASSERT_TRUE(delete_session(registry(), dir_.string(), "idle"));
  EXPECT_FALSE(service_.load("", "idle"));
  // There was no agent to stop, so the journal gets no teardown record.
  EXPECT_THAT(journal("turn_teardown"), IsEmpty());

  Watched run = watch("s");
  (void)registry().mark_turn_in_flight("s");
  // The test keeps this token to see that deletion cancels the review.
  vintrel::CancellationToken review;
  registry().begin_review("s", review);
  ASSERT_TRUE(delete_session(registry(), dir_.string(), "s"));
  EXPECT_THAT(run.agent->recorded(), ElementsAre("cancel", "shutdown"));
  EXPECT_TRUE(run.agent->dropped);
  EXPECT_TRUE(review.is_cancelled());
  EXPECT_FALSE(registry().is_session_busy("s"));
  // The line ends in "held" because a turn and a review still had the session. The idle agent in
  // the edit test gives "free".
  EXPECT_THAT(teardown_lines(), ElementsAre("s session_delete held"));
  EXPECT_FALSE(service_.load("", "s"));
}

TEST_F(SessionCommandsTest, TheEditCutIsRefusedWhileTheSessionWorksAndTearsAnIdleAgentDown) {
  // Index, text and ordinal all point to the same message of turns(). The index counts from 0 and
  // the ordinal from 1, so both being 2 is a coincidence of this history.
  const EditCut cut{.working_dir = dir_.string(),
                    .session_id = "s",
                    .message_index = 2,
                    .source_content = "two",
                    .user_ordinal = 2};
  vintrel::CancellationToken review;
  registry().begin_review("s", review);
  auto refused = truncate_for_edit(registry(), cut);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kEditWhileBusy);
  const auto rejected = journal("teardown_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].value("actor", ""), "edit_resend");
  EXPECT_EQ(rejected[0].value("reason", ""), "lease_held");
  // It was a review that held the session, so the turn is recorded as empty. The "?" default tells
  // a missing field from an empty one.
  EXPECT_EQ(rejected[0].value("turn", "?"), "");
  EXPECT_EQ(service_.load_kernel_messages("s")->size(), turns().size()) << "nothing was cut";
  registry().end_review("s");

  Watched run = watch("s");
  auto cut_back = truncate_for_edit(registry(), cut);
  ASSERT_TRUE(cut_back) << cut_back.error().display();
  EXPECT_EQ(cut_back->draft_content, "two");
  EXPECT_TRUE(run.agent->dropped);
  EXPECT_THAT(teardown_lines(), ElementsAre("s edit_resend free"));
  // The cut removes the edited message and what follows it: of four messages "one" and "r1" stay,
  // while "two" comes back as the draft.
  EXPECT_EQ(service_.load_kernel_messages("s")->size(), 2u);
}

}  // namespace
}  // namespace kelvane::agent_runtime::testing
