// The goal controller over a real session database in a temporary HOME: the stored session
// "s-goal" with three turns, a controller built as the spawning code builds it, the kernel's
// command channel and the evaluation results, and every front-end event the controller emits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/kernel_host/goal/runtime/goal_controller.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/rows.h"
#include "app/sessions/goal_state.h"
#include "tests/app/sessions/service_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_provider.h"

namespace kelvane::goal {

inline constexpr std::string_view kSession = "s-goal";

struct Emitted {
  std::string name;
  vintrel::json::Json payload;
};

class GoalControllerTest : public sessions::ServiceTest {
 protected:
  void SetUp() override {
    seed({.id = std::string(kSession), .messages = messages_with_turns()});
    auto [sender, receiver] = vintrel::Channel<vintrel::kernel::AgentCommand>::open();
    kernel_ = std::move(sender);
    kernel_inbox_.emplace(std::move(receiver));
  }

  static std::vector<vintrel::kernel::Message> messages_with_turns() {
    std::vector<vintrel::kernel::Message> messages;
    messages.push_back(vintrel::kernel::Message::user("开始"));
    for (std::uint64_t turn : {3u, 7u, 5u}) {
      auto reply = vintrel::kernel::Message::assistant("好的", {});
      reply.meta.emplace();
      reply.meta->turn_id = turn;
      messages.push_back(std::move(reply));
    }
    return messages;
  }

  // A controller over the stored goal state, as the spawning code builds it.
  GoalController& controller() {
    if (!controller_) {
      auto state = service_.load_goal(kSession);
      EXPECT_TRUE(state) << state.error().display();
      GoalControllerInit init;
      init.goal = state->goal;
      init.generation = state->goal_generation;
      init.session_id = std::string(kSession);
      init.working_dir = "/work/app";
      init.db_path = db_path();
      init.emit = [this](std::string_view name, vintrel::json::Json payload) {
        emitted_.push_back({std::string(name), std::move(payload)});
      };
      init.clock = std::shared_ptr<const vintrel::Clock>(&clock_, [](const vintrel::Clock*) {});
      init.turn_lease = lease_;
      init.evaluator_model = evaluator_;
      auto [eval_sender, eval_receiver] = vintrel::Channel<EvalMsg>::open();
      eval_inbox_.emplace(std::move(eval_receiver));
      controller_.emplace(std::move(init), std::move(eval_sender));
    }
    return *controller_;
  }

  void store_goal(const session_store::StoredGoal& goal, std::uint64_t generation) {
    auto db = open_store();
    auto row = session_store::get_row(db, kSession);
    ASSERT_TRUE(row && *row);
    auto read = session_store::parse_stored_session(**row);
    read.session.goal = goal;
    read.session.goal_generation = generation;
    (*row)->body = session_store::to_body(read.session);
    ASSERT_TRUE(session_store::write_row(db, **row));
  }

  sessions::GoalState stored_goal() {
    auto state = service_.load_goal(kSession);
    EXPECT_TRUE(state) << state.error().display();
    return state ? *state : sessions::GoalState{};
  }

  template <class Command, class... Args>
  auto command(Args&&... args) {
    using Reply = std::conditional_t<std::is_same_v<Command, GoalControlCommand::Clear>,
                                     GoalClearReply, GoalReply>;
    auto [reply, answer] = vintrel::OneShot<Reply>::open();
    controller().handle_control(
        GoalControlCommand{Command{std::forward<Args>(args)..., std::move(reply)}}, kernel_);
    auto value = answer.receive();
    EXPECT_TRUE(value.has_value());
    return std::move(value).value();
  }
  GoalReply set(std::string objective) {
    return command<GoalControlCommand::Set>(std::move(objective));
  }

  std::vector<vintrel::kernel::AgentCommand> sent() {
    std::vector<vintrel::kernel::AgentCommand> out;
    while (auto next = kernel_inbox_->try_receive()) out.push_back(std::move(*next));
    return out;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& event : emitted_) out.push_back(event.name);
    return out;
  }

  // Starts a turn as the kernel reports it.
  void round_started() {
    (void)controller().intercept(
        vintrel::kernel::AgentEvent{vintrel::kernel::AgentEvent::RoundStarted{}}, kernel_);
  }

  // The goal's first turn, stopped by the user before it answered: the goal rests idle.
  void first_turn_stopped() {
    round_started();
    (void)controller().intercept(vintrel::kernel::AgentEvent{vintrel::kernel::AgentEvent::TurnComplete{
                                     vintrel::kernel::StopReason::Cancelled}},
                                 kernel_);
  }

  // Telemetry rows go to the application database, the same file as the sessions.
  kelvane::testing::ScopedEnv app_home_{"VINTREL_HOME", dir_.path().string()};
  vintrel::Sender<vintrel::kernel::AgentCommand> kernel_ =
      vintrel::Channel<vintrel::kernel::AgentCommand>::open().first;
  std::optional<vintrel::Receiver<vintrel::kernel::AgentCommand>> kernel_inbox_;
  std::optional<vintrel::Receiver<EvalMsg>> eval_inbox_;
  std::shared_ptr<std::atomic<bool>> lease_ = std::make_shared<std::atomic<bool>>(true);
  std::vector<Emitted> emitted_;
  // The model the controller's evaluations ask; none makes each evaluation fail.
  std::shared_ptr<kelvane::testing::ScriptedProvider> evaluator_ =
      std::make_shared<kelvane::testing::ScriptedProvider>();
  std::optional<GoalController> controller_;
};

}  // namespace kelvane::goal
