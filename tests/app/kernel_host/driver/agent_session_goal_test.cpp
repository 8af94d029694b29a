// The driver's hooks for the goal controller, over a scripted kernel and a stored session with a
// goal: its commands, its auto-approval, a pause in the middle of a turn and the evaluator's
// verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/kernel_host/driver/agent_session.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/driver/agent_session_fixture.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::driver {
namespace {

// Adds a goal to the scripted driver. Events from the goal controller and from the driver land in
// the one list of the base fixture, so a test can check their order against each other.
class DriverGoalTest : public DriverTest {
 protected:
  // Stores session "s1" with an active goal and runs the session with its controller.
  AgentSession start_with_goal(bool auto_approve = true) {
    session_store::StoredSession session;
    session.id = "s1";
    session.name = "会话";
    session.working_dir = dir_.path().string();
    session_store::StoredGoal goal;
    goal.generation = 1;
    goal.objective = "让测试通过";
    // Taken from the manual clock that the controller also gets, so no time passes for the goal
    // unless a test moves that clock.
    goal.active_since =
        static_cast<std::uint64_t>(session_store::ms_since_epoch(shared_clock_->wall_now()));
    goal.auto_approve = auto_approve;
    session.goal = goal;
    // The goal, the session row and the controller's init below all carry generation 1 and must be
    // changed together, so that the controller starts on the goal that was stored.
    session.goal_generation = 1;
    {
      // The inner scope closes this handle before the session starts, as the controller is given
      // the path and not the connection.
      auto db = session_store::open_db(db_path());
      EXPECT_TRUE(db);
      auto stored = session_store::store_new_session(
          *db, session, session_settings::SessionKind::Project, std::nullopt,
          session_settings::PermissionMode::AcceptEdits, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt);
      EXPECT_TRUE(stored) << stored.error().display();
    }
    goal::GoalControllerInit init;
    init.goal = goal;
    init.generation = 1;
    init.session_id = "s1";
    init.working_dir = session.working_dir;
    init.db_path = db_path();
    // Uses the same mutex and list as the driver's own emit. The waiters are notified after the
    // lock is released, so a woken test does not run straight into a held mutex.
    init.emit = [this](std::string_view name, Json payload) {
      {
        std::lock_guard guard(mutex_);
        emitted_.push_back({std::string(name), std::move(payload)});
      }
      changed_.notify_all();
    };
    init.clock = shared_clock_;
    // Shared with the controller and already true, as if the turn had been claimed for the goal.
    // Tests read it afterwards to see that the goal's end let go of it.
    init.turn_lease = lease_;
    init.evaluator_model = evaluator_;
    // start() moves the init out of goal_, so it has to be set first, and a second start would run
    // without a controller.
    goal_ = std::move(init);
    return start();
  }

  // Sends a goal command that consists of nothing but its reply channel, such as Pause, and waits
  // for the answer. A command with further fields can't be built this way and needs its own
  // channel.
  template <class Command>
  goal::GoalReply control(AgentSession& session) {
    auto [reply, answer] = vintrel::OneShot<goal::GoalReply>::open();
    session.send_goal_control(goal::GoalControlCommand{Command{std::move(reply)}});
    // The limit runs on the real clock, because the fixture's manual one stands still and would
    // never end the wait.
    auto value = answer.receive_for(vintrel::Clock::real(), kWaitLimit, {});
    EXPECT_TRUE(value) << "no answer";
    if (!value) return vintrel::Err(std::string("no answer"));
    return std::move(*value);
  }

  // Waits (with a real-time limit) until an event named `name` has been emitted.
  void wait_for_event(std::string_view name) {
    // Searches by name, for tests where the number of events before the wanted one is not fixed.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kWaitLimit,
                                  [&] {
                                    return std::any_of(
                                        emitted_.begin(), emitted_.end(),
                                        [&](const Emitted& e) { return e.name == name; });
                                  }))
        << "no " << name;
  }

  std::shared_ptr<std::atomic<bool>> lease_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<kelvane::testing::ScriptedProvider> evaluator_ =
      std::make_shared<kelvane::testing::ScriptedProvider>();
};

TEST_F(DriverGoalTest, WithoutAControllerGoalCommandsAreRefused) {
  AgentSession session = start();
  // The refusal has to arrive as an answer. A command that was dropped would leave the caller
  // waiting until the limit.
  auto answer = control<goal::GoalControlCommand::Pause>(session);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), goal::kGoalModeDisabled);
  EXPECT_FALSE(session.goal_active());
}

TEST_F(DriverGoalTest, AnAutoApprovingGoalGrantsWhitelistedCallsOnly) {
  const ApprovalCase cases[] = {
      {"whitelisted", "write_file", R"({"path":"a.txt"})", false},
      {"not on the whitelist", "web_fetch", R"({"url":"x"})", true},
      {"sensitive target vetoed", "write_file", R"({"path":".env"})", true},
  };
  // Must be set before the session starts, since start copies it into the inputs. It looks at the
  // tool alone and so accepts write_file on ".env" too, which means the question in the third case
  // comes from another check.
  goal_whitelist_ = [](std::string_view tool, std::string_view) {
    return tool == "write_file";
  };
  AgentSession session = start_with_goal();
  std::uint64_t request = 0;
  const auto check = [&](const ApprovalCase& c) {
    // Each call gets the next number, so call ids run from "call-1" and no answer can be matched
    // to an earlier card.
    expect_approval_road(session, ++request, c, "goal_whitelist");
  };
  for (const ApprovalCase& c : cases) check(c);
  EXPECT_TRUE(session.goal_active());

  // With the switch off the same call asks. The switch's goal update is emitted after its answer,
  // so it is awaited before the next call's events are counted.
  const std::size_t before_switch = names().size();
  // Opened by hand because SetAutoApprove carries the new value besides its reply channel, which
  // control() can't supply.
  auto [reply, answer] = vintrel::OneShot<goal::GoalReply>::open();
  session.send_goal_control(
      goal::GoalControlCommand{goal::GoalControlCommand::SetAutoApprove{false, std::move(reply)}});
  auto off = answer.receive_for(vintrel::Clock::real(), kWaitLimit, {});
  // Two checks in one: an answer came in time, and it is not an error.
  ASSERT_TRUE(off && *off);
  EXPECT_FALSE((*off)->auto_approve);
  EXPECT_EQ(wait_emitted(before_switch + 1)[before_switch].name, "agent-goal-updated");
  // The very call that was granted first, now shown as a card, so the switch acts on the running
  // session without a restart.
  check({"switch off", "write_file", R"({"path":"a.txt"})", true});
}

TEST_F(DriverGoalTest, APauseDuringATurnCancelsItAndSwallowsTheEndingTurn) {
  AgentSession session = start_with_goal();
  kernel_sends(AgentEvent::RoundStarted{});
  (void)wait_emitted(2);  // the goal's view in phase running_turn, then the turn's phase
  auto paused = control<goal::GoalControlCommand::Pause>(session);
  ASSERT_TRUE(paused) << paused.error();
  // Pausing and not yet Idle: the turn is still running in the kernel, and the pause is complete
  // once the kernel reports the cancelled turn.
  EXPECT_EQ(paused->phase, goal::GoalRuntimePhase::Pausing);
  EXPECT_TRUE(next_command().get_if<AgentCommand::Cancel>());

  // A request while the transition is pending is answered with null and never shown.
  kernel_sends(approval("c1", "write_file", "{}", 9));
  EXPECT_EQ(next_answer(9), Json(nullptr));
  kernel_sends(AgentEvent::TurnCancelled{});
  kernel_sends(AgentEvent::RoundStarted{});  // an ordinary turn afterwards is shown again
  // Six events cover both the pause and the ordinary turn after it. Stopping sooner would miss
  // whether that turn is shown.
  const auto emitted = wait_emitted(6);
  Names seen;
  for (const auto& e : emitted) seen.push_back(e.name);
  // The ending turn's cancel reaches the front end only as the goal's pause.
  EXPECT_EQ(seen, (Names{"agent-goal-updated", "agent-phase-change", "agent-goal-updated",
                         "agent-goal-iteration", "agent-goal-updated", "agent-phase-change"}));
  EXPECT_EQ(emitted[3].payload["outcome"], "paused");
  EXPECT_FALSE(session.goal_active());
  EXPECT_EQ(session.goal_phase(), goal::GoalRuntimePhase::Idle);
  EXPECT_TRUE(session.goal_turn_running());  // the ordinary turn that began afterwards
  // The goal has given up its lease although another turn is already running, so the lease follows
  // the goal and not the kernel's activity.
  EXPECT_FALSE(lease_->load());
  const Names journal = journal_lines();
  ASSERT_FALSE(journal.empty());
  // The journal records the cancelled turn even though the front end was not told of it as a
  // turn's end.
  EXPECT_NE(journal.back().find("cancelled"), std::string::npos) << journal.back();
}

TEST_F(DriverGoalTest, AGoalKeepsWorkingUntilTheEvaluatorJudgesItMet) {
  // One verdict for each turn, used in this order. The reasons differ so that the test can tell
  // which verdict a continuation was built from.
  for (std::string_view line : {"Verdict: no Code: tests_failing Reason: 2 tests fail",
                                "Verdict: no Code: tests_failing Reason: 1 test fails",
                                "Verdict: yes Code: met Reason: all green"}) {
    evaluator_->push(kelvane::testing::ScriptedReply::text(std::string(line)));
  }
  AgentSession session = start_with_goal();
  std::vector<std::string> continuations;
  // In each round the kernel ends its turn, the driver asks for the messages, and the snapshot
  // sent back gives the evaluator something to judge. A "no" then brings a continuation from the
  // driver.
  for (std::uint64_t turn = 1; turn <= 3; ++turn) {
    SCOPED_TRACE(turn);
    kernel_sends(AgentEvent::RoundStarted{});
    kernel_sends(AgentEvent::TurnComplete{vintrel::kernel::StopReason::Stopped});
    ASSERT_TRUE(next_command().get_if<AgentCommand::SyncMessages>());
    vintrel::kernel::Message reply = vintrel::kernel::Message::assistant("改好了", {});
    reply.meta.emplace();
    reply.meta->turn_id = turn;
    vintrel::kernel::SessionSnapshot snapshot;
    snapshot.messages.push_back(std::move(reply));
    kernel_sends(AgentEvent::MessagesSync{std::move(snapshot)});
    // The third verdict is "yes", so no continuation follows, and waiting for one would run into
    // the limit.
    if (turn < 3) {
      AgentCommand next = next_command();
      const auto* continuation = next.get_if<AgentCommand::Continuation>();
      ASSERT_NE(continuation, nullptr);
      continuations.push_back(continuation->prompt);
    }
  }
  wait_for_event("agent-turn-complete");
  // A count of 0 is met at once, so this just copies the events so far under the lock.
  const auto emitted = wait_emitted(0);
  ASSERT_EQ(continuations.size(), 2u);
  EXPECT_TRUE(continuations[0].starts_with("[Goal continuation]")) << continuations[0];
  // The second prompt must carry the reason of the second verdict, not "2 tests fail" from the
  // first.
  EXPECT_NE(continuations[1].find("1 test fails"), std::string::npos) << continuations[1];

  // The goal's turns end unseen; only its completion is a turn's end for the front end.
  std::vector<const Emitted*> completes;
  for (const Emitted& e : emitted) {
    if (e.name == "agent-turn-complete") completes.push_back(&e);
  }
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]->payload["goal_outcome"], "complete");
  EXPECT_EQ(completes[0]->payload["stop_reason"], "natural");
  // The pointers in completes refer into emitted, so the difference gives the index, and that copy
  // must stay unchanged until here.
  const auto at = static_cast<std::size_t>(completes[0] - emitted.data());
  // The following event may have come after the copy was taken, so it is awaited. With the
  // completion at index 10, this waits for 12 events and reads index 11.
  const Emitted after = wait_emitted(at + 2)[at + 1];
  EXPECT_EQ(after.name, "agent-phase-change");
  EXPECT_EQ(after.payload, (Json{{"phase", "idle"}}));
  EXPECT_FALSE(session.goal_active());
  EXPECT_EQ(session.goal_phase(), goal::GoalRuntimePhase::Idle);
  EXPECT_FALSE(lease_->load());
}

}  // namespace
}  // namespace kelvane::driver
