// The agent runtime registry's sessions: pending starts and turn marks, admission, teardown,
// starting turns, cancel and its watchdog, answers, steering, its events and its small helpers.
#include "app/agent_runtime/agent_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/kernel_host/telemetry/inflight.h"
#include "app/session_store/database.h"
#include "app/sessions/goal_state.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/app/session_store/goal_texts.h"

namespace kelvane::agent_runtime::testing {
namespace {

using goal::GoalRuntimePhase;
using session_store::goal_with_status;
using session_store::GoalStatus;
using session_store::GoalStopReason;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using AgentRegistryTest = RegistryTest;

// The folder of the application's database, which the interrupted-turn records go to.
void make_database_folder() {
  // ASSERT_TRUE leaves only the function it stands in, and that function must return void. After a
  // failure here the calling test is marked as failed but goes on.
  const auto path = session_store::session_db_path();
  ASSERT_TRUE(path) << path.error().display();
  std::filesystem::create_directories(path->parent_path());
}

// --- Pending starts, turn marks, run tests ---

TEST_F(AgentRegistryTest, PendingStartsCountOverlappingStartsAndShowTheTurnAsRunning) {
  EXPECT_FALSE(registry().is_turn_running("s"));
  // The guards sit in optionals so that the test can end each one at a chosen point. A start
  // counts for as long as its guard lives.
  std::optional<PendingStartGuard> first(registry().begin_pending_start("s"));
  std::optional<PendingStartGuard> second(registry().begin_pending_start("s"));
  EXPECT_TRUE(registry().is_turn_running("s"));   // before any run exists
  EXPECT_FALSE(registry().is_session_busy("s"));  // a start never refuses itself
  EXPECT_FALSE(registry().has_running_session("s"));

  // Ending one of two overlapping starts leaves the count at one, so the session is still pending.
  // A plain flag would be cleared here too early.
  first.reset();
  EXPECT_TRUE(registry().has_pending_start("s"));
  second.reset();
  EXPECT_FALSE(registry().has_pending_start("s"));
  EXPECT_FALSE(registry().is_turn_running("s"));
}

TEST_F(AgentRegistryTest, TurnMarksAdvanceTheSequenceAndALateClearIsIgnored) {
  // Marking a turn for a session without a run returns nothing and must not create a run as a side
  // effect.
  EXPECT_EQ(registry().mark_turn_in_flight("none"), std::nullopt);
  EXPECT_FALSE(registry().has_running_session("none"));

  auto agent = install("s", folder("app"));
  // A new run already has a turn id. Its last part is the sequence number, which starts at 0 and
  // grows with each mark.
  const std::string fresh = *registry().turn_id_for("s");
  EXPECT_TRUE(fresh.starts_with("rt-")) << fresh;
  EXPECT_TRUE(fresh.ends_with(":0")) << fresh;
  EXPECT_FALSE(registry().is_session_busy("s"));

  const auto first = registry().mark_turn_in_flight("s");
  ASSERT_EQ(first, 1u);
  EXPECT_TRUE(registry().is_session_busy("s"));
  EXPECT_TRUE(registry().is_turn_running("s"));
  // Marking again while a turn is in flight is allowed and gives the next number, so the first
  // number is now out of date.
  const auto second = registry().mark_turn_in_flight("s");
  ASSERT_EQ(second, 2u);

  registry().clear_turn_in_flight("s", *first);  // older than the current number
  EXPECT_TRUE(registry().is_session_busy("s"));
  registry().clear_turn_in_flight("s", *second);
  EXPECT_FALSE(registry().is_session_busy("s"));
  // The clear frees the session but does not turn the sequence back: the id still ends in 2, so a
  // number is not used twice in one run.
  EXPECT_TRUE(registry().turn_id_for("s")->ends_with(":2"));
}

TEST_F(AgentRegistryTest, ARunningReviewMakesASessionWithoutARunBusy) {
  vintrel::CancellationToken review;
  registry().begin_review("r", review);
  EXPECT_TRUE(registry().is_session_busy("r"));
  EXPECT_TRUE(registry().is_turn_running("r"));
  // One busy session in the list is enough; x is unknown and changes nothing.
  EXPECT_TRUE(registry().any_turn_running_in({"x", "r"}));
  EXPECT_TRUE(registry().any_agent_running());
  // An empty list is false even though a review is running, because only the named sessions are
  // asked.
  EXPECT_FALSE(registry().any_turn_running_in({}));
  EXPECT_FALSE(registry().any_turn_running_in({"x"}));

  // Teardown has work to do here although there is no run: it cancels the review and removes its
  // entry.
  registry().teardown_session("r", TeardownActor::SessionDelete);
  EXPECT_TRUE(review.is_cancelled());
  EXPECT_FALSE(registry().is_session_busy("r"));
  // Without a run there is no turn to record, so the journal stays empty.
  EXPECT_THAT(journal("turn_teardown"), IsEmpty());
}

TEST_F(AgentRegistryTest, RunTestsReadTheAgentsPhaseAndTurnFlag) {
  // For a session without a run the phase is absent, not some idle value, and the turn flag reads
  // as false.
  EXPECT_EQ(registry().goal_phase_for("s"), std::nullopt);
  EXPECT_FALSE(registry().session_turn_active("s"));
  auto agent = install("s", folder("app"));
  agent->phase = GoalRuntimePhase::Evaluating;
  agent->turn_active = true;
  EXPECT_EQ(registry().goal_phase_for("s"), GoalRuntimePhase::Evaluating);
  EXPECT_TRUE(registry().session_turn_active("s"));
  EXPECT_TRUE(registry().is_turn_running("s"));
  EXPECT_FALSE(registry().is_session_busy("s"));  // an engine turn without a lease is not busy
  // The engine's own turn does not count here, while a running review does. This test looks at
  // leases and reviews, not at the agent's flag.
  EXPECT_FALSE(registry().any_agent_running());
}

TEST_F(AgentRegistryTest, SessionEditLockIsOneObjectPerSessionForTheRegistrysLife) {
  const auto first = registry().session_edit_lock("s");
  // The lock must outlive a teardown, even one for a deletion. If a new lock were made while
  // someone still held the old one, two edits of one session could run side by side.
  registry().teardown_session("s", TeardownActor::SessionDelete);
  EXPECT_EQ(registry().session_edit_lock("s"), first);
  EXPECT_NE(registry().session_edit_lock("t"), first);
}

// --- Admission ---

TEST_F(AgentRegistryTest, RewindAdmissionChecksTurnThenConvergingGoalThenActiveGoal) {
  struct Case {
    std::string_view name;
    bool busy;
    std::optional<GoalRuntimePhase> phase;
    bool active;
    std::optional<std::string_view> refusal;
  };
  // Rows with several reasons at once fix the order of the checks. "turn and goal" has all three
  // and reports the turn; "pausing" also has an active goal and reports the converging one.
  // Evaluating is not a converging phase, so there the active goal decides, and the phase of a
  // running turn alone refuses nothing.
  const Case cases[] = {
      {"idle", false, std::nullopt, false, std::nullopt},
      {"turn and goal", true, GoalRuntimePhase::Pausing, true, kRewindTurnRunning},
      {"pausing", false, GoalRuntimePhase::Pausing, true, kRewindGoalConverging},
      {"replacing", false, GoalRuntimePhase::Replacing, false, kRewindGoalConverging},
      {"clearing", false, GoalRuntimePhase::Clearing, false, kRewindGoalConverging},
      {"evaluating, goal active", false, GoalRuntimePhase::Evaluating, true, kRewindGoalActive},
      {"running turn phase", false, GoalRuntimePhase::RunningTurn, false, std::nullopt},
      {"no run, goal active", false, std::nullopt, true, kRewindGoalActive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decided = rewind_admission_decision(c.busy, c.phase, c.active);
    // An absent refusal in the table means that the rewind is admitted.
    if (!c.refusal) {
      EXPECT_TRUE(decided);
    } else {
      ASSERT_FALSE(decided);
      EXPECT_EQ(decided.error().display(), *c.refusal);
    }
  }
}

TEST_F(AgentRegistryTest, RewindAdmissionReadsTheStoreAndReportsItsErrorFirst) {
  const auto dir = folder("app");
  // The goal is in the store and the phase comes from the agent, so this refusal needs both
  // sources. No turn is marked, or the running turn would be reported first.
  seed({.id = "s", .working_dir = dir.string(), .goal = goal_with_status(GoalStatus::Active)});
  auto agent = install("s", dir);
  agent->phase = GoalRuntimePhase::Evaluating;
  auto refused = registry().check_rewind_admission("s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kRewindGoalActive);

  // A busy session the store does not know: the store's error, not the running turn.
  (void)install("ghost", dir);
  (void)registry().mark_turn_in_flight("ghost");
  auto failed = registry().check_rewind_admission("ghost");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display(), kRewindTurnRunning);
  // The session ghost was installed but never stored, so reading its goal fails, and that error
  // goes to the caller unchanged.
  EXPECT_EQ(failed.error().display(), sessions::kSessionNotFound);
}

// --- Teardown ---

TEST_F(AgentRegistryTest, TeardownJournalsCancelsAndShutsTheAgentDownInOneStep) {
  auto agent = install("s", folder("app"));
  (void)registry().mark_turn_in_flight("s");
  // The id is read before the teardown, because afterwards there is no run left to ask.
  const std::string turn = *registry().turn_id_for("s");
  vintrel::CancellationToken review;
  registry().begin_review("s", review);

  registry().teardown_session("s", TeardownActor::SessionRewind);
  EXPECT_FALSE(registry().has_running_session("s"));
  EXPECT_TRUE(agent->dropped);
  // The cancel has to come before the shutdown, and a teardown makes both calls.
  EXPECT_THAT(agent->recorded(), ElementsAre("cancel", "shutdown"));
  EXPECT_TRUE(review.is_cancelled());
  const auto records = journal("turn_teardown");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["session"], "s");
  EXPECT_EQ(records[0]["turn"], turn);
  EXPECT_EQ(records[0]["actor"], "session_rewind");
  // The mark set above is what the record reports as a held lease; a run torn down between turns
  // would report false.
  EXPECT_EQ(records[0]["lease_held"], true);

  registry().teardown_session("s", TeardownActor::SessionRewind);  // nothing left: untouched
  EXPECT_EQ(journal("turn_teardown").size(), 1u);
}

TEST_F(AgentRegistryTest, TeardownPausesAGoalLeftActiveWithoutItsController) {
  const auto dir = folder("app");
  struct Case {
    std::string_view id;
    session_store::StoredGoal goal;
    GoalStatus after;
    std::optional<GoalStopReason> reason;
    bool announced;
  };
  // Only the active goal may change. The paused one keeps the user's own reason, and the complete
  // one stays complete without any reason.
  const Case cases[] = {
      {"active", goal_with_status(GoalStatus::Active), GoalStatus::Paused,
       GoalStopReason::RuntimeUnavailable, true},
      {"paused", goal_with_status(GoalStatus::Paused, GoalStopReason::UserPause),
       GoalStatus::Paused, GoalStopReason::UserPause, false},
      {"complete", goal_with_status(GoalStatus::Complete), GoalStatus::Complete, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    seed({.id = std::string(c.id), .working_dir = dir.string(), .goal = c.goal});
    (void)install(c.id, dir);
    registry().teardown_session(c.id, TeardownActor::UserStop);
    auto state = service_.load_goal(c.id);
    ASSERT_TRUE(state) << state.error().display();
    ASSERT_TRUE(state->goal);
    EXPECT_EQ(state->goal->status, c.after);
    EXPECT_EQ(state->goal->stop_reason, c.reason);
    EXPECT_EQ(state->goal->active_since, std::nullopt);
  }
  // Three teardowns give a single event, for the one goal whose status changed. The other two must
  // stay silent, or windows would be told of changes that did not happen.
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "agent-goal-updated");
  EXPECT_EQ(events[0].session_id, "active");
  EXPECT_EQ(events[0].working_dir, dir.string());
  EXPECT_EQ(events[0].payload["goal"]["status"], "paused");
  EXPECT_EQ(events[0].payload["goal"]["stop_reason"], "runtime_unavailable");
}

// Installing does not refuse when a run exists: it replaces it. The old agent is released and the
// journal names a rebuild as the cause, so the lost run can be told from a user's stop.
TEST_F(AgentRegistryTest, InstallingOverARunTakesTheOldOneDownAsARebuild) {
  auto old_agent = install("s", folder("app"));
  auto new_agent = install("s", folder("app"));
  EXPECT_TRUE(old_agent->dropped);
  EXPECT_FALSE(new_agent->dropped);
  const auto records = journal("turn_teardown");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["actor"], "runtime_rebuild");
}

// --- Starting turns ---

TEST_F(AgentRegistryTest, OfTwoConcurrentStartsOneRunsAndTheOtherIsRefusedAsBusy) {
  const auto dir = folder("app");
  std::shared_ptr<FakeAgent> agent;
  std::mutex agent_mutex;
  // Both threads may call this at once. The mutex makes the test for a run and the install one
  // step; otherwise both could install, and the second would take the first one's run down as a
  // rebuild.
  const auto ensure = [&](TurnStart&) -> vintrel::Result<void, AppError> {
    std::lock_guard lock(agent_mutex);
    if (!registry().has_running_session("s")) agent = install("s", dir);
    return {};
  };
  (void)registry();
  // Both results begin as errors, so a start that never ran cannot be counted as a success.
  vintrel::Result<void, AppError> results[2] = {vintrel::Err(AppError::msg("not run")),
                                                vintrel::Err(AppError::msg("not run"))};
  {
    // The threads belong to the inner block and are joined at its end, so the results are read
    // only after both starts have returned.
    std::jthread a([&] {
      results[0] = registry().start_turn({"s", dir.string(), "one", {}}, ensure);
    });
    std::jthread b([&] {
      results[1] = registry().start_turn({"s", dir.string(), "two", {}}, ensure);
    });
  }
  const int started = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  ASSERT_EQ(started, 1);
  const auto& refused = results[0] ? results[1] : results[0];
  EXPECT_EQ(refused.error().display(), kSessionBusy);
  ASSERT_TRUE(agent);
  // One recorded call means that only the winner's message reached the agent.
  EXPECT_EQ(agent->recorded().size(), 1u);
  const auto rejected = journal("lease_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["session"], "s");
  // The running turn's id: marked (1), then numbered again by the send (2).
  EXPECT_EQ(rejected[0]["turn"], *registry().turn_id_for("s"));
  EXPECT_TRUE(registry().turn_id_for("s")->ends_with(":2"));
  // The refused start must not announce a turn, so the windows hear of one start only.
  EXPECT_THAT(sink_->names(), ElementsAre("agent-started"));
}

TEST_F(AgentRegistryTest, AStartDuringAReviewIsRefusedWithAnEmptyTurnId) {
  registry().begin_review("s", vintrel::CancellationToken());
  bool ensured = false;
  auto refused = registry().start_turn({"s", "/w", "hi", {}},
                                       [&](TurnStart&) -> vintrel::Result<void, AppError> {
                                         ensured = true;
                                         return {};
                                       });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kSessionBusy);
  // The refusal comes before the agent is built, so a start that cannot run costs nothing and
  // changes no run.
  EXPECT_FALSE(ensured);
  const auto rejected = journal("lease_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  // A review has no run and so no turn id; the record is still written, with an empty one.
  EXPECT_EQ(rejected[0]["turn"], "");
}

TEST_F(AgentRegistryTest, AClosedCommandChannelRebuildsTheAgentOnce) {
  make_database_folder();
  const auto dir = folder("app");
  struct Case {
    std::string_view name;
    bool second_open;
    bool delivered;
  };
  const Case cases[] = {{"rebuilt agent takes it", true, true},
                        {"rebuilt agent is dead too", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name doubles as the session id, which gives each case its own run and its own
    // record on disk.
    const std::string id(c.name);
    auto zombie = install(id, dir);
    // The run is still registered but its agent can take no more messages, so only the failed send
    // reveals that it is dead.
    zombie->channel_open = false;
    std::shared_ptr<FakeAgent> rebuilt;
    auto started = registry().start_turn({id, dir.string(), "hello", {}},
                                         [&](TurnStart&) -> vintrel::Result<void, AppError> {
                                           // The first call finds the dead agent's run and does
                                           // nothing. After the failed send the registry removes
                                           // that run and calls again, and now a new agent is
                                           // installed.
                                           if (!registry().has_running_session(id)) {
                                             rebuilt = install(id, dir);
                                             rebuilt->channel_open = c.second_open;
                                           }
                                           return {};
                                         });
    EXPECT_TRUE(zombie->dropped);
    ASSERT_TRUE(rebuilt);
    if (c.delivered) {
      EXPECT_TRUE(started);
      EXPECT_THAT(rebuilt->recorded(), ElementsAre("send:hello"));
      EXPECT_TRUE(registry().is_session_busy(id));
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().display(), kMessageNotDelivered);
      // When the second agent is dead as well, its run is removed too and there is no third try.
      // The session ends without a run, ready for a later start.
      EXPECT_FALSE(registry().has_running_session(id));
    }
    // Only a turn that runs leaves a record for a crash to turn into an interrupted turn.
    EXPECT_EQ(telemetry::read_inflight(id).has_value(), c.delivered);
  }
  std::vector<std::string> attempts;
  for (const Json& record : journal("send_user_rejected")) attempts.push_back(record["attempt"]);
  // The first case fails once and then succeeds, which gives one "initial". The second fails on
  // both tries, which gives "initial" and "retry".
  EXPECT_THAT(attempts, ElementsAre("initial", "initial", "retry"));
  std::vector<std::string> actors;
  for (const Json& record : journal("turn_teardown")) actors.push_back(record["actor"]);
  // The first case takes down one dead run and the second takes down two, so there are three
  // records.
  EXPECT_THAT(actors, ElementsAre("runtime_zombie", "runtime_zombie", "runtime_zombie"));
  // The start told for the message never delivered is withdrawn.
  EXPECT_THAT(sink_->names(), ElementsAre("agent-started", "agent-started", "agent-turn-cancelled",
                                          "agent-phase-change"));
}

TEST_F(AgentRegistryTest, ATurnThatEndsAsItIsHandedOverEndsAfterItsStartAndLeavesNoRecord) {
  make_database_folder();
  const auto dir = folder("app");
  auto agent = install("s", dir);
  // The whole turn runs before the send returns, as a short one may on the agent's thread.
  agent->on_send = [&](const std::string&) {
    // The turn's end is told and its record cleared while the send is still in progress. The start
    // must therefore be announced and the record written before the send. Done afterwards, the
    // start would follow the end, and a finished turn would leave a record that looks like a
    // crash.
    sink_->frontend_event({"agent-turn-complete", Json::object()}, "s", dir.string());
    telemetry::clear_inflight("s");
  };
  auto started = registry().start_turn({"s", dir.string(), "hi", {}},
                                       [](TurnStart&) -> vintrel::Result<void, AppError> {
                                         return {};
                                       });
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_THAT(sink_->names(), ElementsAre("agent-started", "agent-turn-complete"));
  EXPECT_FALSE(telemetry::read_inflight("s").has_value());
}

TEST_F(AgentRegistryTest, AFailingEnsureIsTheStartsError) {
  // The error from building the agent is returned as it is, and no start is announced for a turn
  // that never existed.
  auto failed = registry().start_turn({"s", "/w", "hi", {}},
                                      [](TurnStart&) -> vintrel::Result<void, AppError> {
                                        return vintrel::Err(AppError::msg("构建失败"));
                                      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "构建失败");
  EXPECT_THAT(sink_->names(), IsEmpty());
}

// --- Cancel and the watchdog ---

TEST_F(AgentRegistryTest, TheCancelWatchdogRemovesARunStuckInTheCancelledTurn) {
  const auto dir = folder("app");
  seed({.id = "stuck", .working_dir = dir.string(), .goal = goal_with_status(GoalStatus::Active)});
  auto stuck = install("stuck", dir);
  (void)registry().mark_turn_in_flight("stuck");
  auto ended = install("ended", dir);
  (void)registry().mark_turn_in_flight("ended");
  auto next = install("next", dir);
  // The number is kept because a clear works only with the number of the current mark.
  const auto next_first = registry().mark_turn_in_flight("next");

  EXPECT_TRUE(registry().cancel("stuck"));
  EXPECT_TRUE(registry().cancel("ended"));
  EXPECT_TRUE(registry().cancel("next"));
  // All three watchdogs must be asleep before the clock moves. One that went to sleep later would
  // count its delay from the new time and miss this advance.
  clock_.wait_for_sleepers(3);
  // Within the five seconds: one turn ends, another session ends its turn and starts the next.
  registry().clear_turn_in_flight("ended", 1);
  // This session is in flight again when the watchdog wakes, but with a new number. The watchdog
  // has to compare the number and not just the flag, or it would remove a healthy run.
  registry().clear_turn_in_flight("next", *next_first);
  (void)registry().mark_turn_in_flight("next");
  clock_.advance(kCancelWatchdogDelay);
  registry().wait_background();

  EXPECT_FALSE(registry().has_running_session("stuck"));
  EXPECT_TRUE(stuck->dropped);
  // The first cancel comes from the user's request; the second cancel and the shutdown belong to
  // the watchdog's teardown.
  EXPECT_THAT(stuck->recorded(), ElementsAre("cancel", "cancel", "shutdown"));
  EXPECT_TRUE(registry().has_running_session("ended"));
  EXPECT_TRUE(registry().has_running_session("next"));
  // A cancel writes its line at once, while the run stays. Only the stuck session gets a second
  // line, when its run is really removed.
  EXPECT_THAT(teardown_lines(), ElementsAre("stuck user_stop held", "ended user_stop held",
                                            "next user_stop held", "stuck cancel_watchdog held"));
  auto state = service_.load_goal("stuck");
  ASSERT_TRUE(state);
  // Removing the run leaves the active goal without its driver, so the watchdog's teardown has to
  // settle the goal like any other.
  EXPECT_EQ(state->goal->stop_reason, GoalStopReason::RuntimeUnavailable);
}

TEST_F(AgentRegistryTest, CancelWithoutARunStopsAReviewAndKeepsItsEntry) {
  // With neither a run nor a review there is nothing to cancel, and the caller is told so.
  EXPECT_FALSE(registry().cancel("s"));
  vintrel::CancellationToken review;
  registry().begin_review("s", review);
  EXPECT_TRUE(registry().cancel("s"));
  EXPECT_TRUE(review.is_cancelled());
  // The cancel only signals the review. Its entry stays and keeps the session busy, unlike a
  // teardown, which removes it.
  EXPECT_TRUE(registry().is_session_busy("s"));
  EXPECT_THAT(journal("turn_teardown"), IsEmpty());
}

TEST_F(AgentRegistryTest, DroppingTheRegistryStopsItsWatchdogsAndShutsTheAgentsDown) {
  auto agent = install("s", folder("app"));
  (void)registry().mark_turn_in_flight("s");
  EXPECT_TRUE(registry().cancel("s"));
  clock_.wait_for_sleepers(1);
  registry_.reset();  // the watchdog is still waiting: it is cancelled and joined
  EXPECT_TRUE(agent->dropped);
  // The clock was never advanced, so the sleeper can only have left its wait because it was
  // cancelled.
  EXPECT_EQ(clock_.sleepers(), 0u);
}

// --- Answers ---

TEST_F(AgentRegistryTest, AnswersReachOnlyARunningAgentAndOnlyPendingRequests) {
  // An answer can arrive after its run has gone. All three calls must accept a session without a
  // run, and the one with a result returns false.
  registry().send_approval_decision("none", "c1", "allow");
  EXPECT_FALSE(registry().respond_user_input("none", 7, {}));
  registry().ack_request_shown("none", "approval", "c1");

  auto agent = install("s", folder("app"));
  agent->pending_approvals.insert("c1");
  registry().send_approval_decision("s", "c1", "allow");
  registry().send_approval_decision("s", "c1", "deny");  // no longer pending
  EXPECT_TRUE(registry().respond_user_input("s", 7, {}));
  // The request still goes to the agent, as the recorded "answer:8" shows; it is the agent that
  // knows which inputs are pending, and its answer is passed back.
  EXPECT_FALSE(registry().respond_user_input("s", 8, {}));
  registry().ack_request_shown("s", "approval", "c1");
  // The list has no entry for the second decision: the first took c1 off the pending set, so a
  // late "deny" cannot follow an "allow".
  EXPECT_THAT(agent->recorded(),
              ElementsAre("approval:c1:allow", "answer:7", "answer:8", "ack:approval:c1"));
}

// --- Steering and compaction ---

TEST_F(AgentRegistryTest, SteeringReachesOnlyATurnInProgressAndAClosedChannelIsAnError) {
  // Steering has three outcomes: true when the message was handed over, false when there is no
  // turn to steer and an error when the channel is closed. Having no run is the second kind and
  // not an error.
  auto none = registry().steer("none", "x", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto agent = install("s", folder("app"));
  auto idle = registry().steer("s", "not now", {});
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle) << "the run's last turn has ended";

  agent->turn_active = true;
  auto sent = registry().steer("s", "use the other branch", {{"image/png", "iVBO"}});
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);

  // The turn is still flagged as active, so this call gets past the idle check and meets the
  // closed channel. That is why the result is an error and not false.
  agent->channel_open = false;
  auto gone = registry().steer("s", "again", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), kSessionExited);
  EXPECT_TRUE(registry().has_running_session("s")) << "the next start rebuilds it";
  EXPECT_THAT(agent->recorded(), ElementsAre("steer:use the other branch:1"));
}

TEST_F(AgentRegistryTest, ACompactionRequestReachesOnlyALiveAgentWithItsFocusAsGiven) {
  EXPECT_FALSE(registry().compact("none", "x"));
  auto agent = install("s", folder("app"));
  // No turn is active here and the request is still accepted, so compaction, unlike steering, does
  // not need one.
  EXPECT_TRUE(registry().compact("s", std::string("keep the API notes")));
  EXPECT_TRUE(registry().compact("s", std::string()));
  EXPECT_TRUE(registry().compact("s", std::nullopt));
  agent->channel_open = false;
  // A closed channel gives a plain false here, where steering reports an error, and nothing
  // reaches the agent.
  EXPECT_FALSE(registry().compact("s", std::nullopt));
  EXPECT_THAT(agent->recorded(),
              ElementsAre("compact:keep the API notes", "compact:", "compact:<none>"));
}

// --- Events ---

TEST_F(AgentRegistryTest, EmitHelpersSendTheSessionsEventsThroughTheSink) {
  registry().emit_frontend("agent-vision-preprocess-success", "s", "/w", Json{{"char_count", 3}});
  // The returned function already holds the session and the folder, so its callers pass only the
  // name and the payload.
  const auto emit = registry().make_emit("t", "/x");
  emit("agent-text-delta", Json{{"text", "hi"}});
  emit_started(*sink_, "u", "/y");
  std::vector<std::string> seen;
  for (const auto& event : sink_->events()) {
    seen.push_back(event.name + " " + event.session_id + " " + event.working_dir + " " +
                   event.payload.dump());
  }
  // The three ways to emit must give events of one form, with session and folder attached. A start
  // has no details, and its payload is an empty object rather than null.
  EXPECT_THAT(seen, ElementsAre(R"(agent-vision-preprocess-success s /w {"char_count":3})",
                                R"(agent-text-delta t /x {"text":"hi"})", "agent-started u /y {}"));
}

// --- Small helpers ---

TEST_F(AgentRegistryTest, WorkingDirsMustBeExistingFolders) {
  const auto dir = folder("app");
  const auto file = home_.write("work/file.txt", "x");
  struct Case {
    std::string_view name;
    std::string path;
    bool ok;
  };
  // The first path ends in "/." and must come back without it, so that one folder has a single
  // spelling when folders are compared. The other three fail in different ways but share one error
  // text.
  const Case cases[] = {{"folder", (dir / ".").string(), true},
                        {"regular file", file.string(), false},
                        {"missing", (dir / "missing").string(), false},
                        {"empty", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = AgentRegistry::resolve_working_dir(c.path);
    if (c.ok) {
      ASSERT_TRUE(resolved);
      EXPECT_EQ(*resolved, dir);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().display(), kInvalidWorkingDir);
    }
  }
}

TEST_F(AgentRegistryTest, TimesBeforeTheEpochAreZero) {
  // The result is unsigned, so a time five seconds before the epoch would otherwise wrap round to
  // a huge number.
  EXPECT_EQ(epoch_ms(vintrel::WallTime(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(epoch_ms(vintrel::WallTime(std::chrono::milliseconds(1'234))), 1'234u);
  // The registry's time function reads the fixture's clock, so the times it gives are fixed and
  // can be compared exactly.
  EXPECT_EQ(registry().now_fn()(), static_cast<std::uint64_t>(sessions::kFixtureNowMs));
}

TEST(ExponentialBackoffTest, DoublesFromTheBaseUpToSixStepsAndTheMaximum) {
  const ExponentialBackoff backoff(std::chrono::seconds(1), std::chrono::seconds(60));
  struct Case {
    std::uint32_t attempt;
    std::chrono::seconds delay;
  };
  // The delay is the base doubled attempt minus one times: attempt 6 gives 32 seconds, and attempt
  // 7 would give 64 but is held at the maximum of 60. The doubling stops after six steps, so
  // attempt 100 cannot overflow. Attempt 0 counts as the last step and not as the first.
  const Case cases[] = {{1, std::chrono::seconds(1)},  {2, std::chrono::seconds(2)},
                        {6, std::chrono::seconds(32)}, {7, std::chrono::seconds(60)},
                        {0, std::chrono::seconds(60)}, {100, std::chrono::seconds(60)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(backoff.next_delay(c.attempt), c.delay);
  }
  // With a maximum of one hour the limit on the steps becomes visible: six doublings of one second
  // give 64 seconds, which the cases above hide behind their maximum of 60.
  EXPECT_EQ(ExponentialBackoff(std::chrono::seconds(1), std::chrono::hours(1)).next_delay(0),
            std::chrono::seconds(64));
}

}  // namespace
}  // namespace kelvane::agent_runtime::testing
