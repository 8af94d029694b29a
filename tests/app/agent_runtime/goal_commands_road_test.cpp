// The goal commands over the real stack, a loopback model that both works and judges: a goal set,
// worked, carried over a restart of the application, resumed, paused and cleared, and the refusals.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/agent_runtime/goal_commands.h"
#include "app/session_store/body_decode.h"
#include "app/sessions/goal_state.h"
#include "engine/toolkit/json.h"
#include "tests/app/agent_runtime/goal_commands_fixture.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/app/agent_runtime/session_start_fixture.h"

namespace kelvane::agent_runtime::testing {
namespace {

using goal::GoalControlCommand;
using goal::GoalRuntimePhase;
using session_store::GoalStatus;
using session_store::GoalStopReason;
using session_store::StoredGoal;

constexpr std::string_view kObjective = "  把 README 写完整  ";

std::string verdict(bool met, std::string_view code, std::string_view reason) {
  return std::string("Verdict: ") + (met ? "yes" : "no") + " Code: " + std::string(code) +
         " Reason: " + std::string(reason);
}

class GoalRoadTest : public SessionStartTest {
 protected:
  vintrel::Result<goal::GoalView, AppError> set(AgentRegistry& registry,
                                                std::string objective = std::string(kObjective)) {
    return goal_set(registry, services_, prep_, "s1", project_.string(), std::move(objective),
                    vintrel::CancellationToken::never());
  }
  vintrel::Result<goal::GoalView, AppError> resume(AgentRegistry& registry) {
    return goal_resume(registry, services_, prep_, "s1", project_.string(),
                       vintrel::CancellationToken::never());
  }

  // Stores `goal` in the session's body, as an earlier run would have left it.
  void store_goal(const StoredGoal& goal) {
    sqlite::Connection db = open_store();
    auto row = session_store::get_row(db, "s1");
    ASSERT_TRUE(row && *row);
    auto read = session_store::parse_stored_session(**row);
    read.session.goal = goal;
    read.session.goal_generation = 1;
    (*row)->body = session_store::to_body(read.session);
    ASSERT_TRUE(session_store::write_row(db, **row));
  }

  std::vector<Json> iterations() const {
    std::vector<Json> out;
    for (const auto& event : sink_->events()) {
      if (event.name == "agent-goal-iteration") out.push_back(event.payload);
    }
    return out;
  }

  // The texts of the user messages the model was sent in its newest working request.
  std::vector<std::string> user_texts_of(std::size_t request) const {
    std::vector<std::string> texts;
    const Json body = Json::parse(server_.requests().at(request).body);
    for (const Json& message : body["messages"]) {
      if (message.value("role", "") == "user" && message["content"].is_string()) {
        texts.push_back(message["content"].get<std::string>());
      }
    }
    return texts;
  }
};

TEST_F(GoalRoadTest, SetTwoIterationsRestartResumePauseAndClear) {
  auto gate = std::make_shared<kelvane::testing::Gate>();
  server_.push(says("写了安装一节"));
  server_.push(says(verdict(false, "unfinished_work", "缺少用法一节")));
  server_.push(says("写了用法一节"));
  server_.push(says(verdict(false, "validation_missing", "")));
  server_.push(says_after("正在检查", gate, "检查完"));

  auto view = set(registry_);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->objective, "把 README 写完整");
  EXPECT_EQ(view->status, GoalStatus::Active);
  ASSERT_TRUE(
      wait_until([&] { return iterations().size() >= 2 && server_.requests().size() >= 5; }));
  // The first turn is the objective exactly as typed; the next ones are continuations.
  EXPECT_TRUE(user_texts_of(0).back().starts_with(kObjective)) << user_texts_of(0).back();
  EXPECT_TRUE(user_texts_of(2).back().starts_with("[Goal continuation]"));
  EXPECT_NE(user_texts_of(2).back().find("缺少用法一节"), std::string::npos);
  EXPECT_NE(user_texts_of(4).back().find("尚未执行完成校验"), std::string::npos);
  EXPECT_EQ(iterations()[0]["outcome"], "continuing");
  EXPECT_EQ(registry_.goal_phase_for("s1"), GoalRuntimePhase::RunningTurn);
  // A goal that runs refuses a second one, and its turn runs on.
  auto second = set(registry_, "别的目标");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), goal::kGoalConverging);
  EXPECT_TRUE(registry_.is_turn_running("s1"));

  // The application goes down in the middle of the third turn, and comes up again.
  registry_.shutdown_all();
  gate->open();
  EXPECT_EQ(service_.load_goal("s1")->goal->status, GoalStatus::Active);
  AgentRegistry restarted{registry_services()};
  auto status = goal_status(restarted, "s1");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->status, GoalStatus::Paused);
  EXPECT_EQ((*status)->stop_reason, GoalStopReason::AppRestarted);
  EXPECT_EQ((*status)->iteration, 2u);

  auto gate2 = std::make_shared<kelvane::testing::Gate>();
  server_.push(says("补上了校验"));
  server_.push(says(verdict(false, "tests_failing", "链接失效")));
  server_.push(says_after("修链接", gate2, "修好了"));
  auto resumed = resume(restarted);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(resumed->status, GoalStatus::Active);
  ASSERT_TRUE(wait_until([&] { return server_.requests().size() >= 8; }));
  // The resumed turn carries the reason of the last verdict.
  EXPECT_NE(user_texts_of(5).back().find("尚未执行完成校验"), std::string::npos);

  const std::size_t iterations_before_pause = iterations().size();
  auto paused = goal_pause(restarted, "s1");
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(paused->status, GoalStatus::Paused);
  gate2->open();
  // The goal's state is published before its events reach the front end: wait for both.
  ASSERT_TRUE(wait_until([&] {
    return restarted.goal_phase_for("s1") == GoalRuntimePhase::Idle &&
           iterations().size() > iterations_before_pause;
  }));
  EXPECT_EQ(iterations()[iterations_before_pause]["outcome"], "paused");
  EXPECT_FALSE(restarted.is_session_busy("s1"));
  const auto stored = service_.load_goal("s1")->goal;
  EXPECT_EQ(stored->status, GoalStatus::Paused);
  EXPECT_EQ(stored->stop_reason, GoalStopReason::UserPause);
  EXPECT_EQ(stored->iteration, 3u);

  ASSERT_TRUE(goal_clear(restarted, "s1"));
  ASSERT_TRUE(wait_until([&] { return !service_.load_goal("s1")->goal; }));
  auto none = goal_status(restarted, "s1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  restarted.shutdown_all();
}

TEST_F(GoalRoadTest, RefusalsBeforeTheController) {
  // Plan mode.
  set_column("s1", "UPDATE sessions SET permission = 'plan' WHERE id = ?1");
  auto planned = set(registry_);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().display(), kGoalInPlanMode);
  set_column("s1", "UPDATE sessions SET permission = 'accept_edits' WHERE id = ?1");

  // A paused goal, then an ordinary turn that runs: no goal is active.
  store_goal(goal_with(GoalStatus::Paused));
  auto gate = std::make_shared<kelvane::testing::Gate>();
  server_.push(says_after("在写", gate, "写完"));
  ASSERT_TRUE(start("写 README"));
  ASSERT_TRUE(wait_until(
      [&] { return registry_.session_turn_active("s1") && server_.requests().size() == 1; }));
  const std::size_t asked = server_.requests().size();
  auto busy = set(registry_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), kGoalTurnRunning);
  auto replacing = goal_replace(registry_, services_, prep_, "s1", project_.string(), "新目标",
                                vintrel::CancellationToken::never());
  ASSERT_FALSE(replacing);
  EXPECT_EQ(replacing.error().display(), kGoalTurnRunning);
  EXPECT_EQ(server_.requests().size(), asked);  // the model was never asked

  // Resume has no busy check of its own: the controller refuses while the turn runs, and the
  // lease it took goes again with the refusal.
  auto resumed = resume(registry_);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().display(), goal::kTurnRunningOnResume);
  EXPECT_EQ(service_.load_goal("s1")->goal->status, GoalStatus::Paused);
  gate->open();
  ASSERT_TRUE(wait_until([&] { return !registry_.is_session_busy("s1"); }));
}

TEST_F(GoalRoadTest, ASecondGoalIsRefusedAndAReplaceTakesItsPlace) {
  store_goal(goal_with(GoalStatus::Paused));
  auto refused = set(registry_, "别的目标");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), goal::kGoalExists);
  // The refusal gave the session's turn lease back, and the goal is the one stored.
  EXPECT_FALSE(registry_.is_session_busy("s1"));
  EXPECT_EQ(service_.load_goal("s1")->goal->objective, "让测试全部通过");
  EXPECT_TRUE(server_.requests().empty());

  server_.push(says("换了目标，开始写"));
  server_.push(says(verdict(true, "met", "写完了")));
  auto replaced = goal_replace(registry_, services_, prep_, "s1", project_.string(), "换一个目标",
                               vintrel::CancellationToken::never());
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(replaced->objective, "换一个目标");
  EXPECT_EQ(replaced->status, GoalStatus::Active);
  ASSERT_TRUE(wait_until([&] {
    const auto stored = service_.load_goal("s1")->goal;
    return stored && stored->status == GoalStatus::Complete && !registry_.is_session_busy("s1");
  }));
  EXPECT_TRUE(user_texts_of(0).back().starts_with("换一个目标")) << user_texts_of(0).back();
  EXPECT_EQ(service_.load_goal("s1")->goal->objective, "换一个目标");
  registry_.shutdown_all();
}

TEST_F(GoalRoadTest, AFirstTurnThatCannotBeSentPausesTheGoal) {
  // A scripted run in place of the session's agent, built for the session's current settings so
  // that the command reuses it: its controller takes the goal, then its engine is gone.
  auto request = kernel_host::run_prep::resolve_agent_request(prep_, "s1", project_.string(),
                                                              {ChatMessage{"user", "x"}}, {},
                                                              vintrel::CancellationToken::never());
  ASSERT_TRUE(request) << request.error();
  auto agent = std::make_shared<FakeAgent>();
  const RunFlags flags = RunFlags::fresh();
  AgentRun run = AgentRun::with_flags(flags, std::make_unique<FakeRunSession>(agent, flags),
                                      session_settings::PermissionMode::AcceptEdits);
  run.working_dir = fs::canonical(project_);
  run.build_key = provider_build_key(*request);
  run.mcp_generation = registry_.mcp_generation();
  registry_.install_run("s1", std::move(run));
  agent->on_goal_control = [&](GoalControlCommand command) {
    auto* set = std::get_if<GoalControlCommand::Set>(&command.form);
    ASSERT_NE(set, nullptr);
    StoredGoal stored = goal_with(GoalStatus::Active);
    store_goal(stored);
    (void)std::move(set->reply).send(goal::goal_view(stored, GoalRuntimePhase::Idle));
    agent->channel_open = false;
  };

  auto view = set(registry_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().display(), kGoalFirstTurnFailed);
  EXPECT_TRUE(agent->recorded() == std::vector<std::string>{"goal-control"}) << "rebuilt";
  const auto stored = service_.load_goal("s1")->goal;
  EXPECT_EQ(stored->status, GoalStatus::Paused);
  EXPECT_EQ(stored->stop_reason, GoalStopReason::RuntimeUnavailable);
  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  // The start told before the send is withdrawn.
  EXPECT_EQ(sink_->names(),
            (std::vector<std::string>{"agent-started", "agent-turn-cancelled",
                                      "agent-phase-change", "agent-goal-updated"}));
  EXPECT_EQ(events.back().name, "agent-goal-updated");
  EXPECT_EQ(events.back().payload["goal"]["stop_reason"], "runtime_unavailable");
  EXPECT_FALSE(registry_.is_session_busy("s1"));
}

}  // namespace
}  // namespace kelvane::agent_runtime::testing
