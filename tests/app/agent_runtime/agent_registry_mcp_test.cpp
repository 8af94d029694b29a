// The registry's MCP managers, warmed, reloaded and listed per folder with their connect events,
// and the application's exit, which stops every agent and manager under one deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/agent_runtime/agent_registry.h"
#include "app/sessions/goal_state.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/app/session_store/goal_texts.h"
#include "tests/support/log_capture.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/recording_emitter.h"

namespace kelvane::agent_runtime::testing {
namespace {

using session_store::goal_with_status;
using session_store::GoalStatus;
using session_store::GoalStopReason;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using AgentRegistryTest = RegistryTest;

// --- Exit ---

TEST_F(AgentRegistryTest, ShutdownAllStopsEveryAgentFirstAndWaitsForThemUnderOneDeadline) {
  // One warmed manager and five marked turns are set up, so the exit has both kinds of work to
  // stop. The marks are why each teardown line below ends in "held".
  const auto app = folder("app");
  registry().warm_mcp(app.string());
  registry().wait_background();
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
  std::vector<std::shared_ptr<FakeAgent>> agents;
  for (const std::string& id : ids) {
    agents.push_back(install(id, app));
    (void)registry().mark_turn_in_flight(id);
  }
  // Two event loops ignore the shutdown; waiting 2 seconds for each in turn would take 4.
  agents[1]->loop_ignores_shutdown = true;
  // The loops of b and d never end by themselves, so only the deadline can release the exit.
  agents[3]->loop_ignores_shutdown = true;

  ::testing::internal::CaptureStderr();
  // The exit blocks on the fake clock, which only this thread advances, so it has to run on a
  // thread of its own.
  auto exit = std::async(std::launch::async, [&] { registry().shutdown_all(); });
  // Once a sleeper is registered the exit has reached its first wait. This keeps the advance below
  // from coming too early, and it makes the calls recorded so far exactly those made before any
  // waiting.
  clock_.wait_for_sleepers(1);
  for (const auto& agent : agents) {
    EXPECT_THAT(agent->recorded(), ElementsAre("cancel", "shutdown"))
        << "every agent is told to stop before the first wait";
  }
  // The clock moves by one full wait and no more. A shared deadline is then over for both stuck
  // loops, while a wait per agent would leave the second one sleeping.
  clock_.advance(kShutdownLoopWait);
  // This limit is in real time, so an exit still waiting on the fake clock shows up as a failed
  // check and not as a hanging test.
  const bool within_one_deadline =
      exit.wait_for(kelvane::testing::kRealTimeLimit) == std::future_status::ready;
  if (!within_one_deadline) clock_.advance(kShutdownLoopWait);  // let it finish, then fail
  // The exit must be finished before the captured text is taken, or a late message could be
  // missed.
  exit.get();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(within_one_deadline);

  std::size_t late = 0;
  // The search goes on one character after each hit, so it counts every occurrence of the message.
  // Two are expected, one for b and one for d.
  for (std::size_t at = errors.find(kShutdownLoopLate); at != std::string::npos;
       at = errors.find(kShutdownLoopLate, at + 1)) {
    ++late;
  }
  EXPECT_EQ(late, 2u) << errors;
  EXPECT_THAT(teardown_lines(), ElementsAre("a app_exit held", "b app_exit held", "c app_exit held",
                                            "d app_exit held", "e app_exit held"));
  for (const std::string& id : ids) EXPECT_FALSE(registry().has_running_session(id));
  EXPECT_FALSE(registry().any_agent_running());
  EXPECT_TRUE(mcp_->managers()[0]->stopped);
  EXPECT_THAT(registry().mcp_status_snapshot(), IsEmpty());
  // The agent whose loop ended is released at once. The stuck one must stay alive, since its loop
  // may still use it, and it goes only with the registry.
  EXPECT_TRUE(agents[0]->dropped);
  EXPECT_FALSE(agents[1]->dropped) << "a loop that outlived the wait is left running";
  registry_.reset();
  EXPECT_TRUE(agents[1]->dropped);
}

TEST_F(AgentRegistryTest, ShutdownAllWithoutRunsStillStopsAndForgetsTheMcpManagers) {
  const auto app = folder("app");
  registry().warm_mcp(app.string());
  registry().wait_background();
  registry().shutdown_all();
  EXPECT_TRUE(mcp_->managers()[0]->stopped);
  EXPECT_THAT(registry().mcp_status_snapshot(), IsEmpty());
  // The teardown journal is about runs, so stopping managers alone writes nothing there.
  EXPECT_THAT(journal("turn_teardown"), IsEmpty());
}

// --- MCP ---

TEST_F(AgentRegistryTest, AnMcpReloadTakesEveryRunDownAndWarmsEachFolderOnce) {
  const auto app = folder("app");
  const auto lib = folder("lib");
  registry().warm_mcp(app.string());
  registry().wait_background();
  ASSERT_EQ(mcp_->starts(app.string()), 1);
  // The managers are copied before the reload, so the old one can still be examined after its
  // replacement has started.
  const auto before = mcp_->managers();

  seed({.id = "a1", .working_dir = app.string(), .goal = goal_with_status(GoalStatus::Active)});
  auto a1 = install("a1", app);
  auto a2 = install("a2", app);
  // The folder lib was never warmed, yet the reload has to warm it because a run works there. Only
  // this run gets a turn mark, hence "held" for l1 and "free" for the other two.
  auto l1 = install("l1", lib);
  (void)registry().mark_turn_in_flight("l1");

  registry().reload_mcp_and_restart_sessions();
  registry().wait_background();

  EXPECT_TRUE(before[0]->stopped);
  EXPECT_EQ(registry().mcp_generation(), 1u);
  // Two runs share app, but it is warmed once more and not twice: the count goes from 1 to 2. For
  // lib the reload is the first start.
  EXPECT_EQ(mcp_->starts(app.string()), 2);  // one new manager per folder
  EXPECT_EQ(mcp_->starts(lib.string()), 1);
  for (const auto& agent : {a1, a2, l1}) {
    EXPECT_TRUE(agent->dropped);
    // Runs without a turn in flight get the same two calls in the same order as the one with a
    // turn.
    EXPECT_THAT(agent->recorded(), ElementsAre("cancel", "shutdown"));
  }
  EXPECT_THAT(teardown_lines(),
              ElementsAre("a1 mcp_reload free", "a2 mcp_reload free", "l1 mcp_reload held"));
  EXPECT_FALSE(registry().has_running_session("a1"));
  EXPECT_FALSE(registry().has_running_session("l1"));
  auto state = service_.load_goal("a1");
  ASSERT_TRUE(state);
  // The goal was active and has lost the run that drove it, so it is stored as paused, with the
  // reason that the runtime is unavailable.
  EXPECT_EQ(state->goal->status, GoalStatus::Paused);
  EXPECT_EQ(state->goal->stop_reason, GoalStopReason::RuntimeUnavailable);
}

TEST_F(AgentRegistryTest, TheStatusListIsFreeWhileAReloadStopsTheManagers) {
  const auto app = folder("app");
  registry().warm_mcp(app.string());
  registry().wait_background();
  // A manager may take a moment to wind down; the settings page lists the servers meanwhile.
  std::future<std::vector<McpServerStatusView>> list;
  bool listed = false;
  // The callback runs while the manager is being stopped and asks for the list from another
  // thread. If the registry kept the list locked during the stop, the wait would time out and
  // listed would stay false. The future lives outside the callback because one made by std::async
  // blocks in its destructor, which would turn that failure into a deadlock.
  mcp_->managers()[0]->on_stop = [&] {
    list = std::async(std::launch::async, [&] { return registry().mcp_status_snapshot(); });
    listed = list.wait_for(kelvane::testing::kRealTimeLimit) == std::future_status::ready;
  };
  registry().reload_mcp_and_restart_sessions();
  registry().wait_background();
  // A valid future proves that the callback ran; without this check a reload that stops nothing
  // would go unnoticed here.
  ASSERT_TRUE(list.valid());
  (void)list.get();
  EXPECT_TRUE(listed) << "the status list waited for the managers to stop";
}

TEST_F(AgentRegistryTest, ConcurrentWarmUpsOfOneFolderCreateOneManager) {
  const auto app = folder("app");
  for (int i = 0; i < 4; ++i) registry().warm_mcp(app.string());
  registry().wait_background();
  EXPECT_EQ(mcp_->starts(app.string()), 1);
  EXPECT_EQ(mcp_->last_ready_timeout, kMcpReadyTimeout);
  ASSERT_TRUE(mcp_->last_backoff);
  // The first retry comes after one second, which shows that the registry passes its own backoff
  // on to the manager.
  EXPECT_EQ(mcp_->last_backoff->next_delay(1), std::chrono::seconds(1));
}

TEST_F(AgentRegistryTest, TheStatusListIsSortedByFolderThenNameAsBytes) {
  EXPECT_THAT(registry().mcp_status_snapshot(), IsEmpty());
  const auto b = folder("b");
  const auto a = folder("a");
  mcp_->statuses[b.string()] = {{"zeta", {ServerStatus::State::Connected, ""}},
                                {"Alpha", {ServerStatus::State::Disconnected, ""}}};
  mcp_->statuses[a.string()] = {{"git", {ServerStatus::State::Failed, "spawn failed"}},
                                {"docs", {ServerStatus::State::Blocked, ""}}};
  // Folder b is warmed before a, and the names inside each are given out of order, so the order of
  // arrival cannot pass for a sorted list.
  registry().warm_mcp(b.string());
  registry().warm_mcp(a.string());
  registry().wait_background();
  std::vector<std::string> listed;
  for (const auto& view : registry().mcp_status_snapshot()) listed.push_back(to_json(view).dump());
  const std::string ad = a.string();
  const std::string bd = b.string();
  // The error key appears only for git, the one server with an error text; the others leave it out
  // and do not send it empty.
  EXPECT_THAT(
      listed,
      ElementsAre(R"({"name":"docs","status":"blocked","working_dir":")" + ad + R"("})",
                  R"({"name":"git","status":"failed","error":"spawn failed","working_dir":")" + ad +
                      R"("})",
                  R"({"name":"Alpha","status":"disconnected","working_dir":")" + bd + R"("})",
                  R"({"name":"zeta","status":"connected","working_dir":")" + bd + R"("})"));
}

TEST_F(AgentRegistryTest, AManagerStillStartingIsListedAsItsEventsTold) {
  // A page that heard these events and then reads the list must find them there: a blocked
  // server tells nothing more.
  const auto app = folder("app");
  std::vector<std::string> while_starting;
  // The list is read from inside the start, on the starting thread, so starting a manager must
  // leave the list readable. No manager can answer yet, and the entries have to come from the
  // events.
  mcp_->on_spawn = [&](const McpConnectSink& sink) {
    sink({McpConnectEvent::Kind::Connected, "git", "", {}});
    sink({McpConnectEvent::Kind::Blocked, "docs", "", {}});
    sink({McpConnectEvent::Kind::Connected, "web", "", {}});
    // The second event for web replaces the first: the list shows one entry per server, in its
    // latest state.
    sink({McpConnectEvent::Kind::Failed, "web", "gone", {}});
    for (const auto& view : registry().mcp_status_snapshot()) {
      while_starting.push_back(to_json(view).dump());
    }
  };
  // The manager's own answer differs from the event on purpose, so the checks at the end can tell
  // which source the list used.
  mcp_->statuses[app.string()] = {{"git", {ServerStatus::State::Disconnected, ""}}};
  registry().warm_mcp(app.string());
  registry().wait_background();
  const std::string dir = app.string();
  EXPECT_THAT(while_starting,
              ElementsAre(R"({"name":"docs","status":"blocked","working_dir":")" + dir + R"("})",
                          R"({"name":"git","status":"connected","working_dir":")" + dir + R"("})",
                          R"({"name":"web","status":"failed","error":"gone","working_dir":")" +
                              dir + R"("})"));
  ASSERT_EQ(registry().mcp_status_snapshot().size(), 1u) << "once listed, the manager answers";
  EXPECT_EQ(registry().mcp_status_snapshot()[0].status.state, ServerStatus::State::Disconnected);
}

TEST_F(AgentRegistryTest, AManagerStartedBeforeAReloadIsStoppedAndTheFolderStartsAgain) {
  const auto app = folder("app");
  McpConnectSink first;
  mcp_->on_spawn = [&](const McpConnectSink& sink) {
    // The reload below starts the folder again and so calls this a second time. Without the early
    // return each start would cause another reload.
    if (first) return;
    first = sink;
    // The configuration changes while the folder's first manager starts.
    registry().reload_mcp_and_restart_sessions();
  };
  registry().warm_mcp(app.string());
  registry().wait_background();
  ASSERT_EQ(mcp_->starts(app.string()), 2);
  const auto managers = mcp_->managers();
  EXPECT_TRUE(managers[0]->stopped);
  EXPECT_FALSE(managers[1]->stopped);
  // The folder's current manager is the second one; sessions must never be handed the one that was
  // stopped.
  EXPECT_EQ(registry().mcp_manager(app), managers[1]);

  // The sink of the first manager can still be called after the stop. Its event must reach neither
  // the windows nor the list kept for the folder.
  first({McpConnectEvent::Kind::Connected, "gone", "", {}});
  EXPECT_THAT(windows_->events(), IsEmpty()) << "the stopped manager's events are dropped";
  EXPECT_TRUE(registry().mcp_connect_events(app).empty());
  // The same kind of event from the second manager does pass, so events are dropped by manager and
  // not by folder.
  mcp_->last_sink({McpConnectEvent::Kind::Connected, "git", "", {}});
  EXPECT_EQ(windows_->events().size(), 1u);
}

TEST_F(AgentRegistryTest, ConnectEventsGoToEveryWindowAsMcpConnect) {
  const auto app = folder("app");
  registry().warm_mcp(app.string());
  registry().wait_background();
  ASSERT_TRUE(mcp_->last_sink);
  mcp_->last_sink({McpConnectEvent::Kind::Connected, "git", "", {}});
  mcp_->last_sink({McpConnectEvent::Kind::Blocked, "docs", "", {}});
  mcp_->last_sink({McpConnectEvent::Kind::Failed, "web", "bad handshake", {}});
  // A server that connects but cannot list its tools is told to the windows as failed, just like a
  // failed connection; only the error text differs.
  mcp_->last_sink({McpConnectEvent::Kind::ToolsFailed, "db", "tools/list failed: gone", {}});
  std::vector<std::string> emitted;
  for (const auto& event : windows_->events())
    emitted.push_back(event.name + " " + event.payload.dump());
  const std::string dir = app.string();
  EXPECT_THAT(
      emitted,
      ElementsAre(
          R"(mcp-connect {"server":"git","state":"connected","working_dir":")" + dir + R"("})",
          R"(mcp-connect {"server":"docs","state":"blocked","working_dir":")" + dir + R"("})",
          R"(mcp-connect {"server":"web","state":"failed","error":"bad handshake","working_dir":")" +
              dir + R"("})",
          R"(mcp-connect {"server":"db","state":"failed","error":"tools/list failed: gone","working_dir":")" +
              dir + R"("})"));

  // The folder keeps them for the sessions set up in it, until its manager is stopped.
  std::vector<std::string> kept;
  for (const McpConnectEvent& event : registry().mcp_connect_events(app))
    kept.push_back(event.server);
  EXPECT_THAT(kept, ElementsAre("git", "docs", "web", "db"));
  // A folder that was never warmed has no events and gives an empty list.
  EXPECT_TRUE(registry().mcp_connect_events(folder("other")).empty());
  registry().reload_mcp_and_restart_sessions();
  EXPECT_TRUE(registry().mcp_connect_events(app).empty());
}

TEST_F(AgentRegistryTest, WithoutAnMcpClientTheRealOneWarmsAFolderWithoutServers) {
  // The services are filled by hand, with no MCP client and no emitter, so the registry must
  // manage with its defaults.
  RegistryServices services;
  services.sink = sink_;
  services.sessions = std::make_shared<const sessions::SessionService>(db_path());
  services.journal = turn_journal::TurnJournal(journal_path(), clock_);
  AgentRegistry bare(std::move(services));
  EXPECT_FALSE(bare.mcp_event_sink(folder("app")));  // no shell emitter: no connect events
  // The capture starts before the warm-up, so that anything logged on the background thread is
  // seen.
  kelvane::testing::LogCapture log;
  bare.warm_mcp(folder("app").string());
  bare.wait_background();
  EXPECT_THAT(bare.mcp_status_snapshot(), IsEmpty());  // no mcp.json, no .mcp.json
  // A folder without servers is an ordinary case and must not be logged as a failed warm-up.
  EXPECT_THAT(log.matching("warm-up"), IsEmpty());
}

}  // namespace
}  // namespace kelvane::agent_runtime::testing
