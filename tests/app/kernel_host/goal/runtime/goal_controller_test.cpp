// The goal controller against a real session database in a temporary HOME: every control command
// and its refusals, the transitions that wait for a running turn, the generation guard, and write
// failures injected by making the database file read-only.
#include "app/kernel_host/goal/runtime/goal_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/kernel_host/goal/continuation_prompt.h"
#include "app/kernel_host/telemetry/database.h"
#include "app/session_store/body_decode.h"
#include "app/sessions/goal_state.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/goal/runtime/goal_controller_fixture.h"
#include "tests/support/immutable_flag.h"
#include "tests/support/log_capture.h"

namespace kelvane::goal {
namespace {

using session_store::GoalReasonCode;
using session_store::GoalStatus;
using session_store::GoalStopReason;
using session_store::StoredGoal;
using vintrel::json::Json;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::AgentEvent;

// `count` Chinese characters (three bytes each): the limit counts characters, not bytes.
std::string characters(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "字";
  return text;
}

// Makes a file unwritable for this process, root included (chmod alone does not stop root): the
// immutable attribute where the file system has it. Undone when dropped, so the folder can go.
class ReadOnlyFile {
 public:
  // The permissions are changed first, because the mode of an immutable file can no longer be
  // changed.
  explicit ReadOnlyFile(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);
    immutable_ = kelvane::testing::set_immutable(path_, true);
  }
  // Undone in the reverse order for the same reason: the attribute has to go before the mode can
  // change. The file ends up with full rights for its owner alone, whatever mode it had before.
  ~ReadOnlyFile() {
    if (immutable_) (void)kelvane::testing::set_immutable(path_, false);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  // A copy would lift the protection as soon as the first of the two objects was destroyed.
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // True when this process can no longer open the file for writing.
  [[nodiscard]] bool effective() const {
    // Opens the file for real instead of reading its mode bits, which do not bind root. The tests
    // skip themselves when this still succeeds.
    const int fd = ::open(path_.c_str(), O_RDWR);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  }

 private:
  std::filesystem::path path_;
  // Keeps the answer of the attempt to set the attribute, so the destructor clears it only where
  // it was set.
  bool immutable_ = false;
};

TEST_F(GoalControllerTest, SetStoresANewActiveGoalUnderTheNextGeneration) {
  auto view = set("  让测试全部通过  ");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->objective, "让测试全部通过");
  EXPECT_EQ(view->generation, 1u);
  // Setting a goal stores it but runs nothing, so the phase is still idle in the reply.
  EXPECT_EQ(view->phase, GoalRuntimePhase::Idle);

  const sessions::GoalState state = stored_goal();
  EXPECT_EQ(state.goal_generation, 1u);
  ASSERT_TRUE(state.goal);
  EXPECT_EQ(state.goal->status, GoalStatus::Active);
  // The fixture's replies carry turns 3, 7 and 5 in that order. The cursor takes the highest, not
  // the last, so the session's earlier turns do not count as evidence for the new goal.
  EXPECT_EQ(state.goal->evidence_cursor_turn_id, 7u);
  EXPECT_TRUE(state.goal->auto_approve);
  EXPECT_EQ(state.goal->active_since, static_cast<std::uint64_t>(sessions::kFixtureNowMs));
  EXPECT_EQ(state.goal, controller().goal());
  EXPECT_EQ(names(), std::vector<std::string>{"agent-goal-updated"});
  EXPECT_TRUE(controller().auto_approve_applies());
  EXPECT_TRUE(sent().empty());  // the caller starts the first turn

  auto db = telemetry::open_telemetry_db();
  ASSERT_TRUE(db);
  EXPECT_EQ(texts(*db, "SELECT kind || '/' || status FROM goal_telemetry"),
            std::vector<std::string>{"goal_set/active"});
}

TEST_F(GoalControllerTest, SetAndReplaceRefusals) {
  struct Case {
    std::string_view name;
    std::string objective;
    bool with_goal;
    bool turn_running;
    bool replace;
    std::string_view error;
  };
  // U+3000 is the ideographic space, so the first case needs trimming that goes beyond ASCII
  // blanks. The last case shows that an empty objective is refused on replace even though there is
  // a goal to replace.
  const std::vector<Case> cases = {
      {"only spaces", " \t\u3000 ", false, false, false, kEmptyObjective},
      {"4001 characters", characters(4001), false, false, false, kObjectiveTooLong},
      {"a goal exists", "再做一次", true, false, false, kGoalExists},
      {"a turn runs", "目标", false, true, false, kTurnRunningOnSet},
      {"replace without a goal", "目标", false, false, true, kNoGoalToReplace},
      {"replace with an empty objective", "", true, false, true, kEmptyObjective},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture builds the controller on first use from the stored state. One kept from the
    // previous case would still hold that case's goal, generation and running turn.
    controller_.reset();
    // A goal is written for every case and then removed where the case wants none, which resets
    // the row whatever the previous case left in it.
    store_goal(session_store::goal_with_status(GoalStatus::Paused), 3);
    if (!c.with_goal) {
      ASSERT_TRUE(service_.clear_goal(kSession));
    }
    // This builds the controller, so it has to come after the row is written.
    if (c.turn_running) round_started();
    const sessions::GoalState before = stored_goal();
    auto answer = c.replace ? command<GoalControlCommand::Replace>(c.objective) : set(c.objective);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    // The generation is compared as well as the goal, because a refused command must not use up a
    // number.
    EXPECT_EQ(stored_goal().goal_generation, before.goal_generation);
    EXPECT_EQ(stored_goal().goal, before.goal);
  }
}

TEST_F(GoalControllerTest, ObjectiveOfExactly4000CharactersIsAccepted) {
  const std::string objective = characters(4000);
  EXPECT_TRUE(validate_goal_objective(objective));
  // The accepted text is already 12,000 bytes long, so a limit counted in bytes would have refused
  // it too.
  EXPECT_FALSE(validate_goal_objective(objective + "字"));
  EXPECT_TRUE(set(objective));
}

TEST_F(GoalControllerTest, PauseOfAnIdleActiveGoalAccruesTimeAndClearsTheLease) {
  ASSERT_TRUE(set("目标"));
  // Without this the goal's first turn would still be expected, and the pause would stay pending
  // until that turn was cancelled instead of settling at once.
  first_turn_stopped();
  clock_.advance(std::chrono::seconds(90));
  emitted_.clear();
  auto view = command<GoalControlCommand::Pause>();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->status, GoalStatus::Paused);
  EXPECT_EQ(view->phase, GoalRuntimePhase::Pausing);  // the view taken before the transition
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
  EXPECT_FALSE(lease_->load());
  EXPECT_TRUE(sent().empty());  // no turn ran, so nothing was cancelled

  const sessions::GoalState state = stored_goal();
  ASSERT_TRUE(state.goal);
  EXPECT_EQ(state.goal->status, GoalStatus::Paused);
  EXPECT_EQ(state.goal->stop_reason, GoalStopReason::UserPause);
  // The 90 seconds since the goal was set are added to both the total and the current window: 90 ×
  // 1000 = 90,000 ms.
  EXPECT_EQ(state.goal->active_elapsed_ms, 90'000u);
  EXPECT_EQ(state.goal->window_active_elapsed_ms, 90'000u);
  // The running interval is closed once it has been added to the totals, so the time spent paused
  // is not counted as active.
  EXPECT_FALSE(state.goal->active_since);
  // The goal is announced twice, before and after the record of the iteration that ended.
  EXPECT_EQ(names(), (std::vector<std::string>{"agent-goal-updated", "agent-goal-iteration",
                                               "agent-goal-updated"}));
  EXPECT_EQ(emitted_[1].payload["outcome"], "paused");

  // Pausing again answers the same goal and changes nothing.
  emitted_.clear();
  auto again = command<GoalControlCommand::Pause>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, GoalStatus::Paused);
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(GoalControllerTest, PauseDuringATurnWaitsForTheCancelledTurn) {
  ASSERT_TRUE(set("目标"));
  round_started();
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::RunningTurn);
  // The pause is answered while the turn still runs; the phase stays at pausing until the kernel
  // reports the end of the turn.
  ASSERT_TRUE(command<GoalControlCommand::Pause>());
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::Pausing);
  EXPECT_TRUE(controller().transition_pending());
  const auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  // The pause is resumed later: the kernel keeps the turn it stops.
  EXPECT_EQ(commands[0], AgentCommand(AgentCommand::Cancel{.keep_turn = true}));
  // A second user step while converging is refused.
  auto clear = command<GoalControlCommand::Clear>();
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error(), kGoalConverging);

  // Every event of the ending turn is consumed; the kernel's cancelled turn ends the wait.
  EXPECT_TRUE(controller().intercept(AgentEvent{AgentEvent::TextDelta{"…"}}, kernel_));
  EXPECT_TRUE(controller().intercept(AgentEvent{AgentEvent::TurnCancelled{}}, kernel_));
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
  EXPECT_FALSE(controller().transition_pending());
  EXPECT_FALSE(controller().turn_running());
}

// The caller of `set` sends the goal's first turn after the reply, and the session's loop can read
// the user's next step before the kernel's event that the turn's round started. The turn is then
// cancelled once that event comes, not before: the kernel would take a cancel sent first for a
// turn it has not begun, and run the objective regardless.
TEST_F(GoalControllerTest, ATransitionBeforeTheFirstTurnIsReportedCancelsItWhenItIs) {
  struct Case {
    std::string_view name;
    bool clear;
    bool keep_turn;
    std::string_view outcome;
  };
  for (const Case& c : {Case{"pause", false, true, "paused"}, Case{"clear", true, false, "cleared"}}) {
    SCOPED_TRACE(std::string(c.name));
    controller_.reset();
    // The pause case leaves its goal stored, and `set` refuses while a goal exists. The controller
    // was dropped above, so the next one loads the cleared state.
    if (stored_goal().goal) {
      ASSERT_TRUE(service_.clear_goal(kSession));
    }
    ASSERT_TRUE(set("目标"));
    emitted_.clear();
    // The two commands answer with different types, so only whether each holds a value is kept.
    const bool answered = c.clear ? command<GoalControlCommand::Clear>().has_value()
                                  : command<GoalControlCommand::Pause>().has_value();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(controller().transition_pending());
    // The transition is pending but no cancel has gone out yet; it follows only with the event
    // below.
    EXPECT_TRUE(sent().empty());

    // The round's start still reaches the front end: the turn it opens is the one that ends.
    EXPECT_FALSE(controller().intercept(AgentEvent{AgentEvent::RoundStarted{}}, kernel_));
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    // Only the pause asks the kernel to keep the turn, since a cleared goal has nothing to resume.
    EXPECT_EQ(commands[0], AgentCommand(AgentCommand::Cancel{.keep_turn = c.keep_turn}));
    EXPECT_TRUE(controller().intercept(AgentEvent{AgentEvent::TurnCancelled{}}, kernel_));
    EXPECT_FALSE(controller().transition_pending());
    EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
    EXPECT_FALSE(lease_->load());
    const auto iteration = std::find_if(emitted_.begin(), emitted_.end(), [](const Emitted& e) {
      return e.name == "agent-goal-iteration";
    });
    // Stops here when no such event was emitted, because the next line dereferences the iterator.
    ASSERT_NE(iteration, emitted_.end());
    EXPECT_EQ(iteration->payload["outcome"], c.outcome);
  }
}

TEST_F(GoalControllerTest, PauseAndResumeRefusalsByStatus) {
  struct Case {
    std::string_view name;
    std::optional<GoalStatus> status;
    bool resume;
    std::string_view error;
  };
  // A complete goal refuses both commands. A budget-limited one refuses only the pause; the test
  // after this one resumes it.
  const std::vector<Case> cases = {
      {"pause without a goal", std::nullopt, false, sessions::kNoGoalToPause},
      {"pause a budget-limited goal", GoalStatus::BudgetLimited, false,
       sessions::kGoalBudgetLimited},
      {"pause a complete goal", GoalStatus::Complete, false, sessions::kGoalComplete},
      {"resume without a goal", std::nullopt, true, kNoGoalToResume},
      {"resume a complete goal", GoalStatus::Complete, true, sessions::kGoalComplete},
      {"resume an active goal", GoalStatus::Active, true, kGoalRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.reset();
    if (c.status) {
      store_goal(session_store::goal_with_status(*c.status), 3);
    } else {
      // The absence of a goal is reached by storing one and clearing it, so nothing from the
      // previous case remains.
      store_goal(session_store::goal_with_status(GoalStatus::Paused), 3);
      ASSERT_TRUE(service_.clear_goal(kSession));
    }
    auto answer =
        c.resume ? command<GoalControlCommand::Resume>() : command<GoalControlCommand::Pause>();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST_F(GoalControllerTest, ResumeOpensANewWindowOnlyForABudgetLimitedGoal) {
  struct Case {
    std::string_view name;
    GoalStatus status;
    std::uint32_t window;
    std::uint32_t window_iteration;
    // Expected for two counters, the evaluator failures and the unproductive rounds, both of which
    // are stored as 2.
    std::uint32_t failures;
  };
  // Both goals start in window 2 at iteration 4 with their counters at 2. The budget-limited one
  // moves to window 3 and restarts the rest at 0; the paused one goes on with all its numbers
  // unchanged.
  const std::vector<Case> cases = {
      {"budget-limited", GoalStatus::BudgetLimited, 3, 0, 0},
      {"paused", GoalStatus::Paused, 2, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.reset();
    emitted_.clear();
    // Both goals carry the same stop reason, so it is the status alone that decides whether a new
    // window opens.
    StoredGoal goal = session_store::goal_with_status(c.status, GoalStopReason::BudgetRounds);
    goal.budget_window = 2;
    goal.window_iteration = 4;
    goal.consecutive_evaluator_failures = 2;
    goal.consecutive_unproductive_rounds = 2;
    session_store::GoalVerification verdict;
    verdict.reason_code = GoalReasonCode::TestsFailing;
    goal.push_verification(verdict);
    store_goal(goal, 3);
    auto view = command<GoalControlCommand::Resume>();
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->status, GoalStatus::Active);
    // Resuming starts the turn itself, unlike setting a goal, where the caller sends the first
    // message.
    EXPECT_EQ(view->phase, GoalRuntimePhase::RunningTurn);
    const StoredGoal stored = *stored_goal().goal;
    EXPECT_EQ(stored.budget_window, c.window);
    EXPECT_EQ(stored.window_iteration, c.window_iteration);
    EXPECT_EQ(stored.consecutive_evaluator_failures, c.failures);
    EXPECT_EQ(stored.consecutive_unproductive_rounds, c.failures);
    EXPECT_FALSE(stored.stop_reason);
    EXPECT_EQ(stored.active_since, static_cast<std::uint64_t>(sessions::kFixtureNowMs));
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    const auto* continuation = commands[0].get_if<AgentCommand::Continuation>();
    ASSERT_TRUE(continuation);
    // The reason is the text for the failing-tests code of the verdict pushed above. It is the
    // only verdict recorded, so the count of equal reasons is 1.
    EXPECT_EQ(continuation->prompt, goal_continuation_prompt("仍有测试失败", "ship it", 1));
    EXPECT_EQ(names(), (std::vector<std::string>{"agent-goal-updated", "agent-started"}));
    EXPECT_TRUE(controller().turn_running());
  }
}

TEST_F(GoalControllerTest, ResumeWithTheKernelGonePausesAsRuntimeUnavailable) {
  store_goal(session_store::goal_with_status(GoalStatus::Paused, GoalStopReason::UserPause), 3);
  // Dropping the receiver closes the channel, so the continuation that the resume wants to send
  // cannot be delivered.
  kernel_inbox_.reset();  // the kernel's command channel is closed
  auto view = command<GoalControlCommand::Resume>();
  // The command still answers with a view and not with an error. The failed start shows only in
  // the status, which is paused again, and in the stop reason, which changes from the user's pause
  // to the missing runtime.
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, GoalStatus::Paused);
  EXPECT_EQ(stored_goal().goal->stop_reason, GoalStopReason::RuntimeUnavailable);
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
  EXPECT_FALSE(lease_->load());
}

TEST_F(GoalControllerTest, ReplaceDuringAUserTurnCancelsItAndStartsTheNewObjective) {
  ASSERT_TRUE(set("旧目标"));
  first_turn_stopped();
  ASSERT_TRUE(command<GoalControlCommand::Pause>());
  // An ordinary turn of the user's while the goal is paused: the phase stays idle.
  round_started();
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
  (void)sent();
  // Drops the events of the set-up, so the indexes below count only those the replace causes.
  emitted_.clear();
  auto view = command<GoalControlCommand::Replace>(std::string("新目标"));
  ASSERT_TRUE(view) << view.error();
  // Setting the first goal gave 1 and the replace gives 2; the pause between them used no number.
  EXPECT_EQ(view->generation, 2u);
  EXPECT_EQ(view->phase, GoalRuntimePhase::Replacing);
  // The new goal is stored while the old turn is still ending. Only its first message waits for
  // that end.
  EXPECT_EQ(stored_goal().goal_generation, 2u);
  EXPECT_EQ(stored_goal().goal->objective, "新目标");
  auto commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  // A replaced objective moves on: the kernel cancels its turn as any stop does.
  EXPECT_EQ(commands[0], AgentCommand(AgentCommand::Cancel{.keep_turn = false}));

  EXPECT_TRUE(controller().intercept(
      AgentEvent{AgentEvent::TurnComplete{vintrel::kernel::StopReason::Cancelled}}, kernel_));
  commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  // The new objective goes out as an ordinary message, not as the continuation that a resumed goal
  // gets.
  const auto* message = commands[0].get_if<AgentCommand::SendMessage>();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "新目标");
  EXPECT_TRUE(message->images.empty());
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::RunningTurn);
  EXPECT_TRUE(controller().turn_running());
  EXPECT_EQ(names(), (std::vector<std::string>{"agent-goal-updated", "agent-goal-iteration",
                                               "agent-goal-updated", "agent-started"}));
  EXPECT_EQ(emitted_[1].payload["outcome"], "replaced");
  // The record of the replaced work already carries the new generation, because the replacement
  // was stored before the old turn ended.
  EXPECT_EQ(emitted_[1].payload["generation"], 2);
}

TEST_F(GoalControllerTest, ClearRemovesTheGoalAndCountsAGeneration) {
  ASSERT_TRUE(set("目标"));
  first_turn_stopped();
  emitted_.clear();
  auto cleared = command<GoalControlCommand::Clear>();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(controller().goal());
  // Clearing moves the generation from 1 to 2. An evaluation begun under 1 that reports later is
  // then recognised as belonging to an older goal.
  EXPECT_EQ(controller().generation(), 2u);
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
  EXPECT_FALSE(lease_->load());
  const sessions::GoalState state = stored_goal();
  EXPECT_FALSE(state.goal);
  EXPECT_EQ(state.goal_generation, 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"agent-goal-updated", "agent-goal-iteration",
                                               "agent-goal-updated"}));
  // The first update already shows no goal, ahead of the record that the iteration was cleared.
  EXPECT_TRUE(emitted_[0].payload["goal"].is_null());
  EXPECT_EQ(emitted_[1].payload["outcome"], "cleared");
}

TEST_F(GoalControllerTest, AutoApproveSwitchIsStored) {
  ASSERT_TRUE(set("目标"));
  auto view = command<GoalControlCommand::SetAutoApprove>(false);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->auto_approve);
  EXPECT_FALSE(stored_goal().goal->auto_approve);
  // The goal is still active, so it is the switch alone that makes this false.
  EXPECT_FALSE(controller().auto_approve_applies());
}

TEST_F(GoalControllerTest, WriteUnderAnOlderGenerationIsRefused) {
  ASSERT_TRUE(set("目标"));
  // Another writer replaced the goal meanwhile.
  store_goal(*controller().goal(), 5);
  // The controller holds generation 1 while the store now holds 5, so the write is refused instead
  // of overwriting the newer goal.
  auto paused = command<GoalControlCommand::Pause>();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), kStaleGeneration);
  // The refusal also takes the pause back in memory, so the goal is active and the phase idle, as
  // if the command had not come.
  EXPECT_EQ(controller().goal()->status, GoalStatus::Active);
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
  EXPECT_EQ(stored_goal().goal->status, GoalStatus::Active);
}

TEST_F(GoalControllerTest, ClearRefusesABodyThatDidNotRead) {
  ASSERT_TRUE(set("目标"));
  const std::string body = stored(kSession).body;
  // Replaces the closing brace with a `messages` field that holds a number, then closes the object
  // again. The text is still in JSON form, but its messages are no list.
  put_raw_body(kSession, body.substr(0, body.size() - 1) + R"(,"messages":7})");
  auto cleared = command<GoalControlCommand::Clear>();
  ASSERT_FALSE(cleared);
  // The goal and its generation stay in memory, so the controller does not claim a clear that the
  // store has not made.
  EXPECT_TRUE(controller().goal());
  EXPECT_EQ(controller().generation(), 1u);
}

// Every user change whose write fails leaves memory as the store has it and answers the error.
TEST_F(GoalControllerTest, FailedWritesRollBackAndAnswerTheError) {
  enum class Step { Pause, Resume, AutoApprove, Clear, Replace };
  struct Case {
    std::string_view name;
    GoalStatus stored_status;
    Step step;
  };
  const std::vector<Case> cases = {
      {"pause", GoalStatus::Active, Step::Pause},
      {"resume", GoalStatus::Paused, Step::Resume},
      {"auto-approve", GoalStatus::Active, Step::AutoApprove},
      {"clear", GoalStatus::Paused, Step::Clear},
      {"replace", GoalStatus::Paused, Step::Replace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.reset();
    emitted_.clear();
    store_goal(session_store::goal_with_status(c.stored_status, GoalStopReason::UserPause), 3);
    // Reading the goal builds the controller while the file can still be written. The copy is what
    // both memory and the store are compared with after the failure.
    const StoredGoal before = *controller().goal();
    // Capturing starts after the set-up, so the first line looked at below comes from the failing
    // command.
    kelvane::testing::LogCapture logs;
    {
      // The block makes the file writable again before the checks below and before the next case,
      // whose `store_goal` has to write.
      ReadOnlyFile read_only(db_path());
      // The skip returns from the whole test, so the remaining cases are not tried either.
      if (!read_only.effective()) GTEST_SKIP() << "the database file cannot be made read-only";
      switch (c.step) {
      case Step::Pause: EXPECT_FALSE(command<GoalControlCommand::Pause>()); break;
      case Step::Resume: EXPECT_FALSE(command<GoalControlCommand::Resume>()); break;
      case Step::AutoApprove:
        EXPECT_FALSE(command<GoalControlCommand::SetAutoApprove>(false));
        break;
      case Step::Clear: EXPECT_FALSE(command<GoalControlCommand::Clear>()); break;
      case Step::Replace:
        EXPECT_FALSE(command<GoalControlCommand::Replace>(std::string("新目标")));
        break;
      }
    }
    EXPECT_EQ(controller().goal(), before);
    EXPECT_EQ(controller().generation(), 3u);
    EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
    EXPECT_FALSE(controller().transition_pending());
    // This covers the failed switch too: auto-approve is on again after it, so it applies to
    // exactly those cases whose goal is active.
    EXPECT_EQ(controller().auto_approve_applies(), c.stored_status == GoalStatus::Active);
    EXPECT_TRUE(emitted_.empty());
    EXPECT_TRUE(sent().empty());  // no turn started, none cancelled
    EXPECT_EQ(stored_goal().goal, before);
    const std::vector<std::string> lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("[goal] ")) << lines[0];
  }
}

TEST_F(GoalControllerTest, SetOnAReadOnlyDatabaseStoresNothing) {
  auto db_file = db_path();
  // The controller is first built inside `set`, after the file has become read-only. Loading the
  // stored state must therefore still work, and only the write of the new goal fails.
  ReadOnlyFile read_only(db_file);
  if (!read_only.effective()) GTEST_SKIP() << "the database file cannot be made read-only";
  auto answer = set("目标");
  ASSERT_FALSE(answer);
  EXPECT_FALSE(controller().goal());
  // The failed write used no number: the generation is 0, as it was loaded, and not the 1 that a
  // stored goal would have had.
  EXPECT_EQ(controller().generation(), 0u);
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(GoalControllerTest, ResultOfAnOlderGenerationIsDiscarded) {
  ASSERT_TRUE(set("目标"));
  const StoredGoal before = *controller().goal();
  // The verdict says the goal is met but belongs to a generation before the current one. It
  // neither completes the goal nor makes the controller send a continuation.
  controller().handle_eval_result(
      EvalMsg{EvaluatorVerdict{"done", true, GoalReasonCode::Met}, 10, false, 0, 1}, kernel_);
  EXPECT_EQ(controller().goal(), before);
  EXPECT_TRUE(sent().empty());
}

TEST(GoalRejectControl, EveryCommandIsAnsweredWithGoalModeDisabled) {
  auto [view_reply, view_answer] = vintrel::OneShot<GoalReply>::open();
  // No controller exists here. The free function answers through the reply carried in the command,
  // so a caller waiting on `receive` gets an error and does not wait for a controller.
  reject_control(GoalControlCommand{GoalControlCommand::Pause{std::move(view_reply)}});
  auto view = view_answer.receive();
  // The outer check is that an answer came at all, the one after it that the answer is an error.
  ASSERT_TRUE(view);
  ASSERT_FALSE(*view);
  EXPECT_EQ(view->error(), kGoalModeDisabled);

  // Clear has a reply type of its own, so it is checked apart from the commands that answer with a
  // view.
  auto [clear_reply, clear_answer] = vintrel::OneShot<GoalClearReply>::open();
  reject_control(GoalControlCommand{GoalControlCommand::Clear{std::move(clear_reply)}});
  auto cleared = clear_answer.receive();
  ASSERT_TRUE(cleared);
  ASSERT_FALSE(*cleared);
  EXPECT_EQ(cleared->error(), kGoalModeDisabled);
}

TEST(GoalContinuationPrompt, SameReasonParagraphFollowsOnlyAboveFour) {
  const std::string base =
      "[Goal continuation] An independent evaluator judged the goal NOT yet met.\n"
      "Evaluator reason: 2 tests fail\nCurrent goal: ship it\nKeep working toward the goal. "
      "Prove completion by running the relevant validations (tests / build / lint) before you "
      "stop.";
  EXPECT_EQ(goal_continuation_prompt("2 tests fail", "ship it", 4), base);
  // One round more appends a paragraph to the unchanged base text and writes the count 5 into it.
  // Only its beginning and end are compared, so the wording between them can change without
  // failing this test.
  const std::string longer = goal_continuation_prompt("2 tests fail", "ship it", 5);
  EXPECT_TRUE(longer.starts_with(base + "\n\nThe evaluator has returned this SAME reason for 5 "
                                        "consecutive rounds."));
  EXPECT_TRUE(longer.ends_with("describe what you verified instead."));
}

}  // namespace
}  // namespace kelvane::goal
