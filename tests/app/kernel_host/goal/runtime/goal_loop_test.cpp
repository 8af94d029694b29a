// The goal loop on a real session database: the test plays the kernel (round starts, turn ends,
// the messages snapshot) and a scripted model judges each goal turn, so every road from a turn's
// end through the evaluation to the next turn, the budget limit, a pause or completion is seen
// with the commands the kernel receives, the events the front end receives and what is stored.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/kernel_host/goal/continuation_prompt.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/goal/runtime/goal_controller_fixture.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::goal {
namespace {

using session_store::GoalReasonCode;
using session_store::GoalStatus;
using session_store::GoalStopReason;
using testing::ScriptedReply;
using vintrel::json::Json;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::AgentEvent;
using vintrel::kernel::Message;
using vintrel::kernel::StopReason;

constexpr std::string_view kObjective = "让登录测试通过";

// Builds the answer form the evaluator reads: (false, "tests_failing", "2 tests fail") gives
// "Verdict: no Code: tests_failing Reason: 2 tests fail". An empty reason leaves nothing after
// "Reason: ", which the blank-reason case relies on.
std::string verdict_line(bool met, std::string_view code, std::string_view reason) {
  return std::string("Verdict: ") + (met ? "yes" : "no") + " Code: " + std::string(code) +
         " Reason: " + std::string(reason);
}

// The steps of the loop are called by hand, in the order round_started, turn_ends,
// snapshot_arrives, next_result, handle_eval_result. Because the test itself passes the result on,
// it can hold a verdict back, deliver it twice or move the clock first.
class GoalLoopTest : public GoalControllerTest {
 protected:
  void start_goal() {
    auto view = set(std::string(kObjective));
    ASSERT_TRUE(view) << view.error();
    round_started();
  }

  // Returns the controller's answer to the event: true when it takes the turn's end as the goal's,
  // false when the turn is not the goal's, such as a user's turn after a pause.
  bool turn_ends(StopReason reason) {
    return controller().intercept(AgentEvent{AgentEvent::TurnComplete{reason}}, kernel_);
  }

  // The kernel's answer to the snapshot request: the conversation with one turn of the goal.
  bool snapshot_arrives() {
    Message reply = Message::assistant("改好了", {});
    // The metadata is optional and must be created before turn_id can be written. turn_ is raised
    // first, so the snapshots carry 8, 9, 10 and so on, later than the seeded turn 7.
    reply.meta.emplace();
    reply.meta->turn_id = ++turn_;
    vintrel::kernel::SessionSnapshot snapshot;
    snapshot.messages.push_back(std::move(reply));
    return controller().intercept(AgentEvent{AgentEvent::MessagesSync{std::move(snapshot)}},
                                  kernel_);
  }

  EvalMsg next_result() {
    // The evaluation answers through the inbox, so this waits on the real clock while the goal's
    // clock_ stands still. On a timeout the test is marked failed and an empty EvalMsg is
    // returned, rather than reading a result that is not there.
    auto message = eval_inbox_->receive_for(vintrel::Clock::real(), kelvane::testing::kRealTimeLimit, {});
    EXPECT_TRUE(message) << "no evaluation result";
    return message ? std::move(*message) : EvalMsg{};
  }

  // One goal turn that ends naturally and is judged by `reply`; the commands it sent back.
  std::vector<AgentCommand> judged_turn(ScriptedReply reply) {
    // Queued before the snapshot comes, because the snapshot's arrival starts the evaluation and
    // the scripted model needs its reply by then.
    evaluator_->push(std::move(reply));
    round_started();
    EXPECT_TRUE(turn_ends(StopReason::Stopped)) << "a goal turn's end reaches the front end";
    EXPECT_TRUE(snapshot_arrives());
    controller().handle_eval_result(next_result(), kernel_);
    return sent();
  }
  std::vector<AgentCommand> judged_turn(bool met, std::string_view code = "unfinished_work",
                                        std::string_view reason = "还差一步") {
    return judged_turn(ScriptedReply::text(verdict_line(met, code, reason)));
  }

  // An empty result means that the loop did not start another turn, which is how the tests tell an
  // end or a pause from a next round. The prompt is copied out, so it outlives the temporary
  // vector that sent() returns.
  static std::optional<std::string> continuation(const std::vector<AgentCommand>& commands) {
    for (const auto& command : commands) {
      if (const auto* c = command.get_if<AgentCommand::Continuation>()) return c->prompt;
    }
    return std::nullopt;
  }

  std::vector<const Emitted*> emitted_named(std::string_view name) const {
    std::vector<const Emitted*> out;
    for (const auto& event : emitted_) {
      if (event.name == name) out.push_back(&event);
    }
    return out;
  }

  std::uint64_t turn_ = 7;  // the seeded conversation's newest turn
};

TEST_F(GoalLoopTest, NotMetTwiceThenMetCompletesTheGoal) {
  start_goal();
  (void)sent();
  // The turn's end asks for the snapshot; the controller then waits for the verdict.
  EXPECT_TRUE(turn_ends(StopReason::Stopped));
  const auto asked = sent();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].get_if<AgentCommand::SyncMessages>());
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::Evaluating);
  evaluator_->push(ScriptedReply::text(verdict_line(false, "tests_failing", "2 tests fail")));
  EXPECT_TRUE(snapshot_arrives());
  controller().handle_eval_result(next_result(), kernel_);
  EXPECT_EQ(continuation(sent()), goal_continuation_prompt("2 tests fail", kObjective, 1));
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::RunningTurn);

  // A blank reason falls back to the code's display text.
  EXPECT_EQ(continuation(judged_turn(false, "validation_missing", "")),
            goal_continuation_prompt("尚未执行完成校验", kObjective, 1));
  emitted_.clear();
  EXPECT_FALSE(continuation(judged_turn(true, "met", "all green")));

  // this-> is needed: the new variable is already in scope in its own initializer and hides the
  // method names().
  const auto names = this->names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "agent-turn-complete");
  EXPECT_EQ(names.back(), "agent-phase-change");
  const auto completes = emitted_named("agent-turn-complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]->payload, (Json{{"stop_reason", "natural"},
                                         {"goal_outcome", "complete"},
                                         {"generation", 1},
                                         {"iteration_id", 3}}));
  EXPECT_EQ(emitted_.back().payload, (Json{{"phase", "idle"}}));
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
  EXPECT_FALSE(lease_->load());

  const auto stored = stored_goal().goal;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, GoalStatus::Complete);
  // The iteration counts unmet verdicts: no, no, yes leaves 2, while the timeline and the
  // summaries hold 3 entries. The cursor is the newest judged turn, 7 + 3 = 10.
  EXPECT_EQ(stored->iteration, 2u);
  ASSERT_EQ(stored->verification_timeline.size(), 3u);
  EXPECT_TRUE(stored->verification_timeline.back().met);
  EXPECT_EQ(stored->verification_timeline[0].reason_code, GoalReasonCode::TestsFailing);
  EXPECT_EQ(stored->evidence.last_assistant_summaries.size(), 3u);
  EXPECT_EQ(stored->evidence_cursor_turn_id, 10u);
  EXPECT_GT(stored->evaluator_tokens, 0u);
  EXPECT_TRUE(stored->evaluator_tokens_estimated);
}

// The round that reaches the limit is judged but not continued: after 29 unmet verdicts
// window_iteration is 29 and a new turn starts; the 30th makes it 30, and the goal becomes
// BudgetLimited instead of sending a prompt.
TEST_F(GoalLoopTest, TheThirtiethNotMetVerdictOfAWindowEndsItsBudget) {
  start_goal();
  for (int i = 1; i <= 29; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(continuation(judged_turn(false)));
  }
  EXPECT_EQ(controller().goal()->window_iteration, 29u);
  EXPECT_FALSE(continuation(judged_turn(false)));
  const auto stored = stored_goal().goal;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, GoalStatus::BudgetLimited);
  EXPECT_EQ(stored->stop_reason, GoalStopReason::BudgetRounds);
  EXPECT_EQ(stored->window_iteration, 30u);
  EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
  EXPECT_FALSE(lease_->load());
  const auto iterations = emitted_named("agent-goal-iteration");
  ASSERT_FALSE(iterations.empty());
  EXPECT_EQ(iterations.back()->payload["outcome"], "budget_limited");
  EXPECT_TRUE(emitted_named("agent-turn-complete").empty());
}

// A goal whose first verdict, not met, comes `active_ms` after the goal was set.
class GoalTimeBudgetTest : public GoalLoopTest,
                           public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(GoalTimeBudgetTest, TwoHoursOfActiveTimeEndTheWindow) {
  const std::int64_t active_ms = GetParam();
  // Two hours are 2 * 60 * 60 * 1000 = 7'200'000 ms. The limit itself already counts as used up:
  // at 7'199'999 the goal continues, at 7'200'000 it ends.
  const bool continues = active_ms < 7'200'000;
  start_goal();
  evaluator_->push(ScriptedReply::text(verdict_line(false, "other", "r")));
  ASSERT_TRUE(turn_ends(StopReason::Stopped));
  ASSERT_TRUE(snapshot_arrives());
  EvalMsg result = next_result();
  // The clock moves after the verdict is in hand, because the evaluation's own time limit runs on
  // the same clock and the jump could trip it. It moves before the verdict is handled, since the
  // budget is measured then.
  clock_.advance(std::chrono::milliseconds(active_ms));
  controller().handle_eval_result(std::move(result), kernel_);
  EXPECT_EQ(continuation(sent()).has_value(), continues);
  const auto stored = stored_goal().goal;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, continues ? GoalStatus::Active : GoalStatus::BudgetLimited);
  if (!continues) {
    EXPECT_EQ(stored->stop_reason, GoalStopReason::BudgetTime);
    EXPECT_EQ(stored->window_active_elapsed_ms, 7'200'000u);
  }
}

INSTANTIATE_TEST_SUITE_P(JustBelowAndAtTheLimit, GoalTimeBudgetTest,
                         ::testing::Values(7'199'999, 7'200'000));

// Follow the count through the test: failure 1, verdict 0, failure 1, failure 2, failure 3 and
// pause. Without the verdict in the middle, the HTTP 503 round would already be the third failure.
TEST_F(GoalLoopTest, TheThirdEvaluatorFailureInARowPauses) {
  start_goal();
  const std::string retry = goal_continuation_prompt("校验器暂时不可用", kObjective, 1);
  const auto fails = [] {
    return ScriptedReply::text("I cannot decide.");
  };
  EXPECT_EQ(continuation(judged_turn(fails())), retry);
  EXPECT_EQ(controller().goal()->consecutive_evaluator_failures, 1u);
  // A verdict between failures starts the count again.
  ASSERT_TRUE(continuation(judged_turn(false)));
  EXPECT_EQ(controller().goal()->consecutive_evaluator_failures, 0u);
  ASSERT_TRUE(continuation(judged_turn(fails())));
  ASSERT_TRUE(continuation(judged_turn(ScriptedReply::fail({.message = "HTTP 503"}))));
  EXPECT_FALSE(continuation(judged_turn(fails())));

  const auto stored = stored_goal().goal;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, GoalStatus::Paused);
  EXPECT_EQ(stored->stop_reason, GoalStopReason::EvaluatorFailures);
  EXPECT_EQ(stored->last_verification->reason_code, GoalReasonCode::EvaluatorError);
  EXPECT_EQ(emitted_named("agent-goal-iteration").back()->payload["outcome"], "failed");
  EXPECT_FALSE(lease_->load());
}

TEST_F(GoalLoopTest, AnEvaluatorThatNeverAnswersFailsAtItsLimit) {
  start_goal();
  evaluator_->push(ScriptedReply::hang_until_cancelled());
  ASSERT_TRUE(turn_ends(StopReason::Stopped));
  ASSERT_TRUE(snapshot_arrives());
  ASSERT_TRUE(evaluator_->wait_for_requests(1));
  // The evaluation's timer must be asleep on clock_ before the clock moves. If advance ran first,
  // the limit would be counted from the later time and no result would come within next_result's
  // wait.
  clock_.wait_for_sleepers(1);
  clock_.advance(kEvaluationLimit);
  EvalMsg result = next_result();
  EXPECT_EQ(std::get<EvaluatorFailure>(result.verdict).message, kEvaluationTimedOut);
  controller().handle_eval_result(std::move(result), kernel_);
  EXPECT_EQ(continuation(sent()), goal_continuation_prompt("校验器暂时不可用", kObjective, 1));
  EXPECT_EQ(controller().goal()->consecutive_evaluator_failures, 1u);
}

// Five bad ends in a row pause the goal: the first four bring a retry, the fifth brings Paused.
// The test reaches four twice, with a natural end between, to show that the count starts again.
TEST_F(GoalLoopTest, UnproductiveTurnEndsRetryFourTimesThenPause) {
  start_goal();
  // The last argument is 0 here but 1 after an unmet verdict or an evaluator failure; these
  // retries come straight from the turn's end, with no evaluation.
  const std::string retry =
      goal_continuation_prompt("temporary provider error, retrying", kObjective, 0);
  const StopReason unproductive[] = {StopReason::ProviderError, StopReason::Timeout,
                                     StopReason::RateLimited, StopReason::ProviderError};
  for (StopReason reason : unproductive) {
    round_started();
    EXPECT_TRUE(turn_ends(reason));
    EXPECT_EQ(continuation(sent()), retry);
  }
  // A natural end starts the count again; max-continuation ends count without pausing.
  ASSERT_TRUE(continuation(judged_turn(false)));
  EXPECT_EQ(controller().goal()->consecutive_unproductive_rounds, 0u);
  // Five rounds would be enough to pause if the count added up. An end at the continuation limit
  // raises it to 1, and the unmet verdict that follows puts it back to 0, so it is 1 again in the
  // next round.
  for (int i = 0; i < 5; ++i) {
    evaluator_->push(ScriptedReply::text(verdict_line(false, "other", "r")));
    round_started();
    ASSERT_TRUE(turn_ends(StopReason::MaxContinuations));
    ASSERT_TRUE(snapshot_arrives());
    const EvalMsg result = next_result();
    EXPECT_EQ(controller().goal()->consecutive_unproductive_rounds, 1u);
    controller().handle_eval_result(result, kernel_);  // a verdict resets it
    (void)sent();
  }
  for (int i = 0; i < 4; ++i) {
    round_started();
    ASSERT_TRUE(turn_ends(StopReason::Timeout));
  }
  EXPECT_EQ(stored_goal().goal->status, GoalStatus::Active);
  round_started();
  EXPECT_TRUE(turn_ends(StopReason::ProviderError));
  const auto stored = stored_goal().goal;
  EXPECT_EQ(stored->status, GoalStatus::Paused);
  EXPECT_EQ(stored->stop_reason, GoalStopReason::Unproductive);
}

TEST_F(GoalLoopTest, ResultsOfAnotherGoalOrAnsweredTwiceChangeNothing) {
  start_goal();
  evaluator_->push(ScriptedReply::text(verdict_line(true, "met", "done")));
  ASSERT_TRUE(turn_ends(StopReason::Stopped));
  ASSERT_TRUE(snapshot_arrives());
  EvalMsg old_goal = next_result();
  // Paused and replaced before its verdict came: the verdict belongs to the old goal.
  ASSERT_TRUE(command<GoalControlCommand::Pause>());
  ASSERT_TRUE(command<GoalControlCommand::Replace>(std::string("换个目标")));
  // Replacing raises the generation from 1 to 2, and the result that belongs to the first goal is
  // dropped, though its verdict says met.
  EXPECT_EQ(controller().generation(), 2u);
  controller().handle_eval_result(old_goal, kernel_);
  EXPECT_EQ(controller().goal()->status, GoalStatus::Active);
  EXPECT_TRUE(controller().goal()->verification_timeline.empty());

  // A second answer to an evaluation already acted on is ignored.
  (void)sent();
  round_started();
  evaluator_->push(ScriptedReply::text(verdict_line(false, "other", "r")));
  ASSERT_TRUE(turn_ends(StopReason::Stopped));
  ASSERT_TRUE(snapshot_arrives());
  const EvalMsg result = next_result();
  // Handling the same message twice must not count twice: iteration stays 1 and one continuation
  // goes out, or two turns would start from one verdict.
  controller().handle_eval_result(result, kernel_);
  controller().handle_eval_result(result, kernel_);
  EXPECT_EQ(controller().goal()->iteration, 1u);
  const auto commands = sent();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const AgentCommand& c) {
                            return c.get_if<AgentCommand::Continuation>() != nullptr;
                          }),
            1);

  // A verdict while a pause waits for the running turn is dropped.
  evaluator_->push(ScriptedReply::text(verdict_line(true, "met", "done")));
  ASSERT_TRUE(turn_ends(StopReason::Stopped));
  ASSERT_TRUE(snapshot_arrives());
  EvalMsg during_pause = next_result();
  // A turn that starts before the pause makes the pause wait, which transition_pending confirms.
  // The timeline size of 1 checked below is the unmet verdict handled earlier in this test.
  round_started();
  ASSERT_TRUE(command<GoalControlCommand::Pause>());
  ASSERT_TRUE(controller().transition_pending());
  controller().handle_eval_result(during_pause, kernel_);
  EXPECT_EQ(controller().goal()->status, GoalStatus::Paused);
  EXPECT_EQ(controller().goal()->verification_timeline.size(), 1u);
}

TEST_F(GoalLoopTest, AnUnrecoverableProviderErrorPausesAndStillReachesTheFrontEnd) {
  start_goal();
  const AgentEvent recoverable{AgentEvent::Error{.message = "payment required",
                                                 .code = std::nullopt,
                                                 .http_status = std::uint16_t{402},
                                                 .retryable = std::nullopt}};
  // Both errors carry status 402 and no code, so the message text decides: "payment required"
  // leaves the goal active, "insufficient_quota" pauses it. False from intercept leaves the error
  // to its usual way to the front end.
  EXPECT_FALSE(controller().intercept(recoverable, kernel_));
  EXPECT_TRUE(controller().goal_active());
  const AgentEvent spent{AgentEvent::Error{.message = "insufficient_quota",
                                           .code = std::nullopt,
                                           .http_status = std::uint16_t{402},
                                           .retryable = std::nullopt}};
  EXPECT_FALSE(controller().intercept(spent, kernel_));
  const auto stored = stored_goal().goal;
  EXPECT_EQ(stored->status, GoalStatus::Paused);
  EXPECT_EQ(stored->stop_reason, GoalStopReason::ProviderUnrecoverable);
  // The goal turn that ends after the pause is the goal's; a user's turn after it is not.
  EXPECT_TRUE(turn_ends(StopReason::ProviderError));
  round_started();
  EXPECT_FALSE(turn_ends(StopReason::Stopped));
}

TEST_F(GoalLoopTest, AStoppedGoalTurnRestsTheGoalIdle) {
  start_goal();
  for (StopReason reason : {StopReason::Cancelled, StopReason::PromptRejected}) {
    round_started();
    // Set by hand because the first pass leaves the lease down; otherwise the check in the second
    // pass would hold even with no release.
    lease_->store(true);
    EXPECT_TRUE(turn_ends(reason));
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(lease_->load());
    EXPECT_EQ(controller().phase(), GoalRuntimePhase::Idle);
    EXPECT_TRUE(controller().goal_active());
  }
  // Idle, the goal can be cleared.
  EXPECT_TRUE(command<GoalControlCommand::Clear>());
}

TEST_F(GoalLoopTest, ToolCallsOfTheGoalAreCountedAndTheirPathsKept) {
  start_goal();
  // The path is taken from the call's JSON arguments, here src/login.ts. Start and result are two
  // events of one call, so tool_calls is 1, not 2; intercept returns false for both, so they go on
  // to the front end.
  const vintrel::kernel::ToolCall call{"c1", "write_file", R"({"path":"src/login.ts"})"};
  EXPECT_FALSE(controller().intercept(AgentEvent{AgentEvent::ToolCallStarted{call}}, kernel_));
  EXPECT_FALSE(controller().intercept(AgentEvent{AgentEvent::ToolCallResult{}}, kernel_));
  EXPECT_EQ(controller().goal()->evidence.touched_files, std::vector<std::string>{"src/login.ts"});
  EXPECT_EQ(controller().goal()->tool_calls, 1u);
  // Outside the evaluation a snapshot is not the goal's.
  EXPECT_FALSE(snapshot_arrives());
}

}  // namespace
}  // namespace kelvane::goal
