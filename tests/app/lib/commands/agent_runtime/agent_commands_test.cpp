/*
 * Drives the agent runtime commands through the IPC dispatcher with JSON payloads and checks both
 * the answers and the effects on the fake agent, the MCP fake, the session store and the recorded
 * dev server. A call pairs the registered handlers with an application state chosen by the test,
 * runs the queued work and then reads the one answer. Two states wrap the fixture's registry: one
 * offers the registry alone, the other adds the services for starting agents, so the state passed
 * decides how far a command gets. MCP warm-up runs in the background, so tests wait on the
 * registry before they count starts.
 */
#include "app/lib/commands/agent_runtime/agent_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "app/sorbel/sorbel_service.h"

#include "app/agent_runtime/session_commands.h"
#include "app/lib/commands/built_handlers.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/app/lib/commands/devserver/recording_dev_server.h"
#include "tests/support/ipc_calls.h"

namespace kelvane::agent_commands {
namespace {

using agent_runtime::ServerStatus;
using agent_runtime::testing::FakeAgent;
using vintrel::json::Json;

// Overrides nothing but the registry accessor, so the starting services and run preparation stay
// at the interface's defaults. The tests below rely on that: agent_start, agent_steer,
// agent_compact and review_start must be refused as not managed against this state.
class HostState final : public ipc::AppState, public AgentRuntimeState {
 public:
  explicit HostState(agent_runtime::AgentRegistry& registry) : registry_(registry) {}
  agent_runtime::AgentRegistry& agents() override { return registry_; }

 private:
  agent_runtime::AgentRegistry& registry_;
};

class AgentCommandsTest : public agent_runtime::testing::RegistryTest {
 protected:
  // gtest builds a new fixture for each test, so the handlers always go into an empty registry.
  void SetUp() override { commands::register_built_handlers(handlers_); }

  // One call through the dispatcher as the front end sends it, against `state`.
  ipc::Answer call(std::string_view command, Json payload, ipc::AppState* state) {
    // No application handle is given. The recording dev server is, so a command that stops a
    // preview leaves a trace the test can read.
    ipc::testing::GivenManagedState managed(state, nullptr, &dev_);
    ipc::DispatchContext context{handlers_, managed, runtime_};
    auto answers = std::make_shared<ipc::testing::Answers>();
    // True is expected for refused commands too: a refusal arrives as an answer with ok unset, not
    // through this return value.
    EXPECT_TRUE(ipc::command_dispatcher(
        context, ipc::testing::invocation(command, std::move(payload), answers)));
    // The answers are counted only after the queue has run, so a handler that defers its work is
    // covered as well.
    runtime_.run_all();
    // Catches a command that never answers and one that answers twice.
    EXPECT_EQ(answers->received.size(), 1U) << command;
    // The expectation above does not stop the test, so the empty case needs its own result instead
    // of an index into an empty vector.
    return answers->received.empty() ? ipc::Answer{} : answers->received[0];
  }
  // Each call gets a new state over the same registry, so agents and turns carry over between
  // calls while the state does not. A refused call fails the test but still returns its error
  // value for the caller's comparison.
  Json ok(std::string_view command, Json payload) {
    HostState state(registry());
    const ipc::Answer answer = call(command, std::move(payload), &state);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
    return answer.value;
  }

  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
  kelvane::testing::RecordingDevServer dev_;
};

TEST_F(AgentCommandsTest, McpServerStatusesWarmsTheAskedFolderAndListsItOnceItExists) {
  const std::string dir = folder("app").string();
  // The status is planted before any warm-up, yet the two calls without a folder must still answer
  // an empty list.
  mcp_->statuses[dir] = {{"git", {ServerStatus::State::Failed, "spawn failed"}}};
  EXPECT_EQ(ok("mcp_server_statuses", Json::object()), Json::array());
  EXPECT_EQ(ok("mcp_server_statuses", Json{{"workingDir", ""}}), Json::array());
  // Without this wait a start still on its way in the background would be missed and the zero
  // would prove nothing.
  registry().wait_background();
  EXPECT_EQ(mcp_->starts(dir), 0);  // an empty folder starts no warm-up

  (void)ok("mcp_server_statuses", Json{{"workingDir", dir}});
  // The first answer is dropped because the warm-up runs behind it. After this wait the next
  // listing can be compared exactly.
  registry().wait_background();
  EXPECT_EQ(mcp_->starts(dir), 1);
  EXPECT_EQ(
      ok("mcp_server_statuses", Json{{"workingDir", dir}}),
      Json::parse(R"([{"name":"git","status":"failed","error":"spawn failed","working_dir":")" +
                  dir + R"("}])"));
  registry().wait_background();
  // The second listing found the folder already started, so the count stays at 1.
  EXPECT_EQ(mcp_->starts(dir), 1);
}

TEST_F(AgentCommandsTest, AgentCommandsReachTheRunningAgent) {
  const auto dir = folder("app");
  // With no agent installed these commands still succeed: the queries and the cancel answer false,
  // the approval answers null.
  EXPECT_EQ(ok("agents_running_any", Json::object()), false);
  EXPECT_EQ(ok("agent_is_turn_running", Json{{"sessionId", "s"}}), false);
  EXPECT_EQ(ok("agent_cancel", Json{{"sessionId", "s"}}), false);
  EXPECT_EQ(ok("agent_approve_tool", Json{{"sessionId", "s"}, {"callId", "c1"}}), nullptr);

  std::shared_ptr<FakeAgent> agent = install("s", dir);
  // One pending id for each of the three decisions, so the record shows which decision reached
  // which id.
  agent->pending_approvals = {"c1", "c2", "c3"};
  (void)registry().mark_turn_in_flight("s");
  // Installing an agent is not enough for this to be true; the turn marked in flight just above
  // makes the difference.
  EXPECT_EQ(ok("agents_running_any", Json::object()), true);
  EXPECT_EQ(ok("agent_is_turn_running", Json{{"sessionId", "s"}}), true);
  EXPECT_EQ(ok("agent_approve_tool", Json{{"sessionId", "s"}, {"callId", "c1"}}), nullptr);
  EXPECT_EQ(ok("agent_approve_tool_always", Json{{"sessionId", "s"}, {"callId", "c2"}}), nullptr);
  EXPECT_EQ(ok("agent_deny_tool", Json{{"sessionId", "s"}, {"callId", "c3"}}), nullptr);
  EXPECT_EQ(ok("agent_respond_user_input",
               Json{{"sessionId", "s"}, {"requestId", 7}, {"answers", Json::array()}}),
            true);
  EXPECT_EQ(
      ok("agent_ack_request_shown", Json{{"sessionId", "s"}, {"kind", "approval"}, {"id", "c1"}}),
      nullptr);
  EXPECT_EQ(ok("agent_cancel", Json{{"sessionId", "s"}}), true);
  // ElementsAre checks order and count, so this also shows that the two queries and the earlier
  // calls without an agent left nothing behind.
  EXPECT_THAT(agent->recorded(),
              ::testing::ElementsAre("approval:c1:allow", "approval:c2:allow_always",
                                     "approval:c3:deny", "answer:7", "ack:approval:c1", "cancel"));
}

TEST_F(AgentCommandsTest, AStateWithoutTheRegistryIsRefused) {
  ipc::testing::FakeAppState other;
  const ipc::Answer answer = call("agents_running_any", Json::object(), &other);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, ipc::not_managed_text("state", "agents_running_any"));
}

// A state that can start agents: the registry with run preparation and the builders' services.
class StartingState final : public ipc::AppState, public AgentRuntimeState {
 public:
  // Both arguments are kept by reference. The tests declare the run preparation before this state,
  // so it is destroyed after it.
  StartingState(agent_runtime::AgentRegistry& registry,
                kernel_host::run_prep::RunPrepServices& prep)
      : registry_(registry), prep_(prep) {}
  agent_runtime::AgentRegistry& agents() override { return registry_; }
  // Points into this object, so the pointer is good only while the state lives.
  const agent_runtime::StartServices* start_services() override { return &services_; }
  kernel_host::run_prep::RunPrepServices* run_prep() override { return &prep_; }

 private:
  agent_runtime::AgentRegistry& registry_;
  kernel_host::run_prep::RunPrepServices& prep_;
  agent_runtime::StartServices services_{.sorbel = std::make_shared<sorbel::NoSorbelService>(),
                                         .device_id = "device"};
};

// Run preparation that must not be reached: every refusal tested here comes first.
class UnreachedRunPrep final : public kernel_host::run_prep::RunPrepServices {
 public:
  auth::AuthService& auth() override { return fail<auth::AuthService>(); }
  sorbel::SorbelService& sorbel() override { return fail<sorbel::SorbelService>(); }
  vintrel::Result<session_store::SessionMeta, std::string> load_session(std::string_view,
                                                                        std::string_view) override {
    // A Result can carry the failure back, so here the test is marked failed and goes on.
    ADD_FAILURE() << "run preparation was reached";
    return vintrel::Err(std::string("unreached"));
  }
  std::string device_id() override { return "device"; }
  bool sign_enabled() override { return false; }
  std::chrono::local_seconds local_now() override { return {}; }
  void record_vision_caption(std::string_view, std::size_t, std::size_t,
                             const std::optional<std::string>&) override {}
  const vintrel::http::HttpClient& http_client() override {
    return fail<const vintrel::http::HttpClient>();
  }
  const vintrel::Clock& clock() override { return vintrel::Clock::real(); }

 private:
  template <class T>
  [[noreturn]] T& fail() {
    ADD_FAILURE() << "run preparation was reached";
    // There is no object to return a reference to, so after recording the failure the whole test
    // process ends.
    std::abort();
  }
};

TEST_F(AgentCommandsTest, AgentStartReadsItsArgumentsAndNeedsTheStartingServices) {
  const std::string dir = folder("app").string();
  const Json payload{{"sessionId", "g1"},
                     {"workingDir", dir},
                     {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  // The same payload goes to both states, so the different answers come from the state alone.
  HostState plain(registry());
  ipc::Answer answer = call("agent_start", payload, &plain);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, ipc::not_managed_text("state", "agent_start"));

  session_store::StoredGoal goal;
  goal.objective = "ship it";
  // With the services present the start gets as far as the session, and its stored goal is what
  // refuses it, before run preparation is touched.
  seed({.id = "g1", .working_dir = dir, .goal = goal});
  UnreachedRunPrep prep;
  StartingState starting(registry(), prep);
  answer = call("agent_start", payload, &starting);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, agent_runtime::kStartWhileGoalRuns);

  Json bad = payload;
  // A number where the role's text belongs. The goal is still stored, yet the argument error is
  // the one answered, so arguments are read before the goal is checked.
  bad["messages"] = Json::array({Json{{"role", 3}}});
  answer = call("agent_start", bad, &starting);
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with(
      "invalid args `messages` for command `agent_start`"))
      << answer.value;
}

TEST_F(AgentCommandsTest, SteerAndCompactReadTheirArgumentsAndNeedTheStartingServices) {
  UnreachedRunPrep prep;
  StartingState starting(registry(), prep);
  HostState plain(registry());
  const Json image = Json{{"media_type", "image/png"}, {"data", "iVBO"}};
  struct Case {
    std::string_view command;
    Json payload;
    bool starting_state;
    std::string error;  // or the start of it
  };
  // No session "ghost" is seeded, so a well-formed request with the services present stops at the
  // session lookup. The same session with the image 7 reports the argument instead, which shows
  // that arguments are read first.
  const Case cases[] = {
      {"agent_steer", Json{{"sessionId", "s"}, {"text", "hi"}}, false,
       ipc::not_managed_text("state", "agent_steer")},
      {"agent_compact", Json{{"sessionId", "s"}}, false,
       ipc::not_managed_text("state", "agent_compact")},
      {"agent_steer",
       Json{{"sessionId", "ghost"}, {"text", "hi"}, {"images", Json::array({image})}}, true,
       std::string(sessions::kSessionNotFound)},
      {"agent_compact", Json{{"sessionId", "ghost"}, {"focus", "the API"}}, true,
       std::string(sessions::kSessionNotFound)},
      {"agent_steer", Json{{"sessionId", "ghost"}, {"text", "hi"}, {"images", Json::array({7})}},
       true, "invalid args `images` for command `agent_steer`"},
      {"review_start", Json{{"sessionId", "s"}, {"workingDir", "/w"}}, false,
       ipc::not_managed_text("state", "review_start")},
      {"review_start",
       Json{{"sessionId", "s"}, {"workingDir", "/w"}, {"scope", Json{{"kind", "everything"}}}},
       true, "invalid args `scope` for command `review_start`"},
      {"review_start",
       Json{{"sessionId", "s"},
            {"workingDir", "/w"},
            {"sessionFiles", Json::array({Json{{"kind", "x"}}})}},
       true, "invalid args `sessionFiles` for command `review_start`"},
  };
  for (const Case& c : cases) {
    // Several cases share a command, so the payload is needed to tell them apart in a failure.
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    // The two states are unrelated types; the conditional needs both sides cast to their common
    // base.
    ipc::Answer answer = call(c.command, c.payload,
                              c.starting_state ? static_cast<ipc::AppState*>(&starting)
                                               : static_cast<ipc::AppState*>(&plain));
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.error)) << answer.value;
  }
}

TEST_F(AgentCommandsTest, TheSessionRewritingCommandsReadTheirArgumentsAndAnswerInJson) {
  const std::string dir = folder("app").string();
  seed({.id = "s",
        .working_dir = dir,
        .messages = {vintrel::kernel::Message::user("one"),
                     vintrel::kernel::Message::assistant("r1", {}),
                     vintrel::kernel::Message::user("two")}});
  const Json session{{"workingDir", dir}, {"sessionId", "s"}};
  // Works on a copy, so the extra members of one call do not leak into the next.
  const auto with = [&](Json extra) {
    Json payload = session;
    for (auto& [key, value] : extra.items()) payload[key] = value;
    return payload;
  };

  HostState state(registry());
  // The permission mode is refused next to another setting; the two calls after this send the same
  // values separately and both succeed.
  const ipc::Answer batched =
      call("session_update_settings",
           with({{"permissionMode", "manual"}, {"reasoningEffort", "high"}}), &state);
  EXPECT_FALSE(batched.ok);
  EXPECT_EQ(batched.value, agent_runtime::kPermissionNotAlone);

  EXPECT_EQ(ok("session_update_settings", with({{"model", nullptr}, {"reasoningEffort", "high"}}))
                .value("reasoning_effort", ""),
            "high");
  EXPECT_EQ(ok("session_update_settings", with({{"permissionMode", "manual"}}))
                .value("permission_mode", ""),
            "manual");
  // The session was just put in manual mode, so there is no plan mode to leave. The default of
  // false makes a missing member fail.
  EXPECT_TRUE(ok("session_exit_plan_mode", session).value("already_exited", false));
  // Both numbers name the message "two": index 2 counts all messages from zero (one, r1, two),
  // ordinal 2 counts the user's messages from one (one, two).
  const Json cut = ok("session_truncate_for_edit", with({{"messageIndex", 2},
                                                         {"sourceContent", "two"},
                                                         {"userOrdinal", 2},
                                                         {"clientMessageId", nullptr}}));
  EXPECT_EQ(cut.value("draft_content", ""), "two");
  // Drops what earlier commands recorded, so the list compared below holds the deletion's calls
  // alone.
  dev_.calls.clear();
  EXPECT_EQ(ok("session_delete", session), Json(nullptr));
  EXPECT_FALSE(service_.load("", "s"));
  EXPECT_EQ(dev_.calls, std::vector<std::string>{"stop s"}) << "its preview goes with it";
}

TEST_F(AgentCommandsTest, TheProjectCommandsSeeTheRegistrysTurns) {
  // The fixture owns the registry. The empty deleter lends it as a shared pointer without
  // destroying it a second time.
  auto shared = std::shared_ptr<agent_runtime::AgentRegistry>(&registry(),
                                                              [](agent_runtime::AgentRegistry*) {});
  RegistryAgentActivity activity(shared);
  (void)install("s", folder("app"));
  // An installed but idle agent does not count as a running turn.
  EXPECT_FALSE(activity.any_turn_running_in({"s"}));
  (void)registry().mark_turn_in_flight("s");
  EXPECT_TRUE(activity.any_turn_running_in({"s"}));
  activity.warm_mcp(folder("app").string());
  registry().wait_background();
  EXPECT_EQ(mcp_->starts(folder("app").string()), 1);
}

}  // namespace
}  // namespace kelvane::agent_commands
