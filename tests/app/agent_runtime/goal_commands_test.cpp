// The goal commands over scripted runs on the manual clock: the store's path without a running
// agent, and a controller that is gone, drops its answer or never answers.
#include "app/agent_runtime/goal_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/sessions/goal_state.h"
#include "tests/app/agent_runtime/goal_commands_fixture.h"
#include "tests/app/agent_runtime/registry_fixture.h"

namespace kelvane::agent_runtime::testing {
namespace {

using goal::GoalControlCommand;
using goal::GoalRuntimePhase;
using session_store::GoalStatus;
using session_store::GoalStopReason;
using session_store::StoredGoal;

// Sessions are seeded straight into the database. Until a test calls `install`, no run exists and
// the commands change the stored goal; after it, the same calls go through the scripted agent's
// `send_goal_control`.
class GoalCommandsTest : public RegistryTest {
 protected:
  // The generation starts at 1, so a step made by a command shows up as 2.
  void seed_goal(std::string id, std::optional<StoredGoal> goal) {
    seed({.id = std::move(id), .goal = std::move(goal), .goal_generation = 1});
  }

  std::vector<RecordingAgentSink::Event> goal_events() const {
    std::vector<RecordingAgentSink::Event> out;
    for (const auto& event : sink_->events()) {
      if (event.name == "agent-goal-updated") out.push_back(event);
    }
    return out;
  }
};

TEST_F(GoalCommandsTest, WithoutARunTheStoreChangesTheGoalAndTellsTheFrontEnd) {
  seed_goal("none", std::nullopt);
  auto status = goal_status(registry(), "none");
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_FALSE(*status);

  // A goal an earlier run left active is settled as paused when its status is read.
  seed_goal("left", goal_with(GoalStatus::Active));
  // This read also writes: the stored goal itself becomes Paused with the reason AppRestarted, as
  // the load below shows, yet no event goes out. A check that compared only the returned view
  // would miss the stored change.
  status = goal_status(registry(), "left");
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->status, GoalStatus::Paused);
  EXPECT_EQ((*status)->stop_reason, GoalStopReason::AppRestarted);
  EXPECT_EQ(service_.load_goal("left")->goal->status, GoalStatus::Paused);
  EXPECT_TRUE(goal_events().empty());

  seed_goal("active", goal_with(GoalStatus::Active));
  auto paused = goal_pause(registry(), "active");
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(paused->status, GoalStatus::Paused);
  EXPECT_EQ(paused->stop_reason, GoalStopReason::UserPause);
  EXPECT_EQ(paused->display_stop_reason, "已手动暂停");
  EXPECT_EQ(paused->phase, GoalRuntimePhase::Idle);
  // The settling above emitted nothing, so the single event here can only come from the pause.
  auto events = goal_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session_id, "active");
  EXPECT_EQ(events[0].working_dir, "/work/app");
  // The payload is rebuilt from the returned view, which ties what the caller gets to what the
  // front end is told.
  EXPECT_EQ(events[0].payload, goal::goal_updated_payload(*paused));

  auto off = goal_set_auto_approve(registry(), "active", false);
  ASSERT_TRUE(off) << off.error().display();
  EXPECT_FALSE(off->auto_approve);
  // The sink is not emptied between commands, so the count runs on: one event from the pause and
  // one from the switch make 2.
  EXPECT_EQ(goal_events().size(), 2u);

  ASSERT_TRUE(goal_clear(registry(), "active"));
  // A cleared goal is announced too, with the payload built for no goal at all.
  EXPECT_EQ(goal_events().back().payload, goal::goal_updated_payload(std::nullopt));
  const auto cleared = service_.load_goal("active");
  EXPECT_FALSE(cleared->goal);
  // The generation moves from 1 to 2 although the goal is gone, so a session that lost its goal
  // differs from one still at its seeded generation.
  EXPECT_EQ(cleared->goal_generation, 2u);
}

TEST_F(GoalCommandsTest, StoreRefusalsEmitNothing) {
  seed_goal("none", std::nullopt);
  seed_goal("complete", goal_with(GoalStatus::Complete));
  seed_goal("limited", goal_with(GoalStatus::BudgetLimited));
  // The command is held as a function and not as a result, so that it runs inside the loop, under
  // the trace that names its case.
  struct Case {
    std::string_view name;
    std::function<vintrel::Result<void, AppError>()> run;
    std::string_view text;
  };
  // `goal_pause` and `goal_set_auto_approve` answer with a view while `goal_clear` answers with
  // nothing; dropping the value lets them share one table and keeps the error to compare.
  const auto discard = [](auto result) -> vintrel::Result<void, AppError> {
    if (!result) return vintrel::Err(std::move(result).error());
    return {};
  };
  const Case cases[] = {
      {"pause a complete goal", [&] { return discard(goal_pause(registry(), "complete")); },
       "目标已完成"},
      {"pause a budget-limited goal", [&] { return discard(goal_pause(registry(), "limited")); },
       "目标已到预算上限，请用 /goal resume 开新窗口"},
      {"pause without a goal", [&] { return discard(goal_pause(registry(), "none")); },
       "当前没有可暂停的目标"},
      {"clear without a goal", [&] { return goal_clear(registry(), "none"); }, "当前没有目标"},
      {"auto-approve without a goal",
       [&] { return discard(goal_set_auto_approve(registry(), "none", true)); }, "当前没有目标"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto result = c.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.text);
  }
  // One look after the loop covers the five cases, because the sink keeps what it received.
  EXPECT_TRUE(goal_events().empty());
}

TEST_F(GoalCommandsTest, AControllerThatDoesNotAnswerIsNotWaitedForForever) {
  seed_goal("s1", goal_with(GoalStatus::Active));
  // The run keeps the commands off the store's path. The goal stays Active throughout, so each
  // refusal below comes from the scripted channel and not from the goal's state.
  auto agent = install("s1", folder("app"));

  // The event loop has ended: nothing could answer.
  agent->channel_open = false;
  auto closed = goal_pause(registry(), "s1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), kGoalChannelClosed);

  // The slot is dropped unanswered.
  agent->channel_open = true;
  // The command is taken by value and destroyed when the handler returns. The send itself still
  // counts as accepted, which is why the error differs from that of a closed channel.
  agent->on_goal_control = [](GoalControlCommand) {
  };
  auto dropped = goal_clear(registry(), "s1");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().display(), kGoalNoAnswer);

  // The controller keeps the command and never answers: the wait ends at its limit.
  std::vector<GoalControlCommand> kept;
  std::mutex kept_mutex;
  agent->on_goal_control = [&](GoalControlCommand command) {
    std::lock_guard lock(kept_mutex);
    kept.push_back(std::move(command));
  };
  // Written by the second thread and read only after `join`, which orders the write before the
  // read.
  std::optional<vintrel::Result<goal::GoalView, AppError>> late;
  std::jthread waiting([&] { late = goal_set_auto_approve(registry(), "s1", false); });
  // The clock may move only once the command is asleep on it. Advancing earlier would pass the
  // time before the deadline is set, and the wait, with the join behind it, would not end.
  clock_.wait_for_sleepers(1);
  clock_.advance(kGoalControlReplyLimit);
  waiting.join();
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().display(), kGoalAnswerLate);

  // A session spawned without a controller refuses through its loop.
  agent->on_goal_control = nullptr;
  auto refused = goal_pause(registry(), "s1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), goal::kGoalModeDisabled);
  // Nothing was stored or told on any of these roads.
  EXPECT_EQ(service_.load_goal("s1")->goal->status, GoalStatus::Active);
  EXPECT_TRUE(goal_events().empty());
}

}  // namespace
}  // namespace kelvane::agent_runtime::testing
