// Steering, compaction on request and the exit's shutdown over the real stack: the session
// database, run preparation, the assembled agent and the driver, with a loopback
// OpenAI-compatible service whose streams the test holds open. What the service received, what
// the store saved and what the journal and the front end saw show each road.
#include "app/agent_runtime/turn_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agent_runtime/provider_choice.h"
#include "app/providers/providers.h"
#include "tests/app/agent_runtime/session_start_fixture.h"

namespace kelvane::agent_runtime {
namespace {

using kelvane::testing::Gate;
using testing::ConnectionScript;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::says;
using testing::says_after;
using testing::SessionStartTest;
using vintrel::kernel::ImageContent;

class TurnControlTest : public SessionStartTest {
 protected:
  TurnControlTest() {
    // A model that reads images (so none is described first) with a window small enough that a
    // long answer is worth summarising.
    providers::ProvidersConfigDto config = providers::load();
    config.providers["mine"].models = {{"own-model", 32000, true}};
    EXPECT_TRUE(providers::save(config));
    services_.record_use_command = [this](const std::optional<std::string>& account) {
      std::lock_guard lock(used_mutex_);
      used_.emplace_back(account.value_or("(none)"));
    };
  }

  vintrel::Result<bool, AppError> steer(std::string text, std::vector<ImageContent> images = {},
                                        std::string_view id = "s1") {
    return agent_steer(registry_, prep_, id, std::move(text), std::move(images),
                       vintrel::CancellationToken::never());
  }
  vintrel::Result<bool, AppError> compact(std::optional<std::string> focus,
                                          std::string_view id = "s1") {
    return agent_compact(registry_, services_, prep_, id, std::move(focus),
                         vintrel::CancellationToken::never());
  }
  std::vector<std::string> used() {
    std::lock_guard lock(used_mutex_);
    return used_;
  }
  bool body_has(std::string_view id, std::string_view text) {
    return body_of(id).find(text) != std::string::npos;
  }

  std::mutex used_mutex_;
  std::vector<std::string> used_;
};

// --- Steering ---

TEST_F(TurnControlTest, SteeringTextArrivesInTheRunningTurnWithoutANewTurn) {
  auto gate = std::make_shared<Gate>();
  server_.push(says_after("Working", gate, " on it."));
  server_.push(says("Switched to the other branch."));
  ASSERT_TRUE(start("fix the build"));
  ASSERT_TRUE(server_.wait_for_requests(1));
  ASSERT_TRUE(wait_until([&] { return registry_.session_turn_active("s1"); }));

  auto steered = steer("  use the other branch \n");
  ASSERT_TRUE(steered) << steered.error().display();
  EXPECT_TRUE(*steered);
  gate->open();

  ASSERT_TRUE(wait_for_events("agent-turn-complete", 1));
  ASSERT_TRUE(server_.wait_for_requests(2)) << "the engine took the steering into another round";
  EXPECT_NE(server_.requests()[1].body.find(R"("role":"user","content":"use the other branch)"),
            std::string::npos);
  EXPECT_EQ(events_named("agent-steered"), 1u);
  EXPECT_EQ(journal("turn_started").size(), 1u) << "steering takes no turn number";
  EXPECT_EQ(events_named("agent-vision-preprocess-success"), 0u) << "the model reads images";

  ASSERT_TRUE(wait_until([&] { return !registry_.session_turn_active("s1"); }));
  auto after = steer("and one more thing");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after) << "no turn runs: the front end starts one instead";
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(TurnControlTest, SteeringRefusalsAndAnswersWithoutARunningTurn) {
  struct Case {
    std::string_view name;
    std::string id;
    std::string text;
    std::vector<ImageContent> images;
    std::optional<std::string> error;  // none: the answer is false
  };
  const Case cases[] = {
      {"white space only", "s1", " \n ", {}, "消息为空"},
      {"a session that is not stored", "ghost", "hi", {}, std::string(sessions::kSessionNotFound)},
      {"white space with an image, no run", "s1", "  ", {{"image/png", "iVBO"}}, std::nullopt},
      {"a stored session without a run", "s1", "hi", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto steered = steer(c.text, c.images, c.id);
    if (c.error) {
      ASSERT_FALSE(steered);
      EXPECT_EQ(steered.error().display(), *c.error);
    } else {
      ASSERT_TRUE(steered) << steered.error().display();
      EXPECT_FALSE(*steered);
    }
  }
  EXPECT_FALSE(registry_.has_running_session("s1"));
  EXPECT_THAT(sink_->names(), IsEmpty());
}

// --- Compaction ---

TEST_F(TurnControlTest, AManualCompactionOfARunningSessionIsSummarisedAndSaved) {
  std::string long_answer;
  for (int i = 0; i < 12000; ++i) long_answer += "word ";
  server_.push(says(long_answer));
  ASSERT_TRUE(start("tell me everything"));
  ASSERT_TRUE(wait_for_events("agent-turn-complete", 1));
  server_.push(says("In short: words."));
  ASSERT_TRUE(start("and briefly"));
  ASSERT_TRUE(wait_for_events("agent-turn-complete", 2));

  // A review of the same session does not hold up the compaction of its live agent.
  registry_.begin_review("s1", vintrel::CancellationToken());
  server_.push(says("SUMMARY: the user asked for everything and got many words."));
  auto compacted = compact(std::string("keep the API notes"));
  ASSERT_TRUE(compacted) << compacted.error().display();
  EXPECT_TRUE(*compacted);

  ASSERT_TRUE(wait_for_events("agent-compacted", 1)) << ::testing::PrintToString(sink_->names());
  ASSERT_TRUE(server_.wait_for_requests(3));
  EXPECT_NE(server_.requests()[2].body.find("keep the API notes"), std::string::npos)
      << "the focus reaches the summary";
  EXPECT_TRUE(wait_until([&] { return body_has("s1", "SUMMARY: the user asked"); }))
      << "the compacted conversation is saved";
  EXPECT_THAT(used(), ElementsAre("(none)"));
  EXPECT_TRUE(journal("turn_teardown").empty());
}

TEST_F(TurnControlTest, ACompactionOfASessionWithoutALiveAgentBringsOneUp) {
  auto compacted = compact(std::nullopt);
  ASSERT_TRUE(compacted) << compacted.error().display();
  EXPECT_TRUE(*compacted);
  EXPECT_TRUE(registry_.has_running_session("s1"));
  EXPECT_THAT(used(), ElementsAre("(none)"));

  // An agent that died is taken down as a rebuild and replaced.
  auto request = kernel_host::run_prep::resolve_agent_request(
      prep_, "s1", project_.string(), {}, std::nullopt, vintrel::CancellationToken::never());
  ASSERT_TRUE(request) << request.error();
  auto dead = std::make_shared<testing::FakeAgent>();
  dead->channel_open = false;
  const RunFlags flags = RunFlags::fresh();
  AgentRun run = AgentRun::with_flags(flags, std::make_unique<testing::FakeRunSession>(dead, flags),
                                      session_settings::PermissionMode::AcceptEdits);
  run.working_dir = testing::fs::canonical(project_);
  run.build_key = provider_build_key(*request);
  run.mcp_generation = registry_.mcp_generation();
  registry_.install_run("s1", std::move(run));  // the first agent goes as a rebuild

  auto again = compact(std::string());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(*again);
  EXPECT_TRUE(dead->dropped);
  EXPECT_THAT(teardown_actors(), ElementsAre("runtime_rebuild", "runtime_rebuild"));
  EXPECT_TRUE(registry_.has_running_session("s1"));
  EXPECT_THAT(used(), ElementsAre("(none)", "(none)"));
}

TEST_F(TurnControlTest, CompactionRefusalsStartNothingAndRecordNothing) {
  store_session("reviewed", session_settings::SessionKind::Project);
  registry_.begin_review("reviewed", vintrel::CancellationToken());
  store_session("retired", session_settings::SessionKind::Project);
  set_column("retired", "UPDATE sessions SET provider = 'cli/ruroz' WHERE id = ?1");
  struct Case {
    std::string_view name;
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"a session that is not stored", "ghost", std::string(sessions::kSessionNotFound)},
      {"a retired local-subscription session", "retired", std::string(kCliSessionRetired)},
      {"a review runs and no agent is live", "reviewed", std::string(kCompactDuringReview)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compacted = compact(std::nullopt, c.id);
    ASSERT_FALSE(compacted);
    EXPECT_EQ(compacted.error().display(), c.error);
    EXPECT_FALSE(registry_.has_running_session(c.id));
  }
  EXPECT_THAT(used(), IsEmpty());
}

// --- Exit ---

TEST_F(TurnControlTest, TheExitEndsFiveBusySessionsAndSavesEachLastTurn) {
  // Each turn reads the README in its first round and is still streaming its second at the exit.
  const std::string read_readme =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",)"
      R"("function":{"name":"read_file","arguments":"{\"file_path\":\"README.md\"}"}}]}}]})"
      "\n\ndata: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}"
      "\n\ndata: [DONE]\n\n";
  const std::vector<std::string> ids = {"s1", "s2", "s3", "s4", "s5"};
  auto gate = std::make_shared<Gate>();  // never opened
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != "s1") store_session(ids[i], session_settings::SessionKind::Project);
    server_.push(
        ConnectionScript::stream(200, {read_readme}, {{"content-type", "text/event-stream"}}));
    server_.push(says_after("Reading done", gate, ", now the fix."));
    ASSERT_TRUE(start("work on " + ids[i], ids[i]));
    ASSERT_TRUE(server_.wait_for_requests(2 * (i + 1))) << ids[i] << " streams its second round";
  }
  EXPECT_TRUE(registry_.any_agent_running());

  // The one shared deadline is the registry tests' business (on a manual clock); here the turns
  // must end, each saved as it ended, however long a slow machine takes over it.
  registry_.shutdown_all();
  EXPECT_FALSE(registry_.any_agent_running());
  EXPECT_EQ(teardown_actors(), std::vector<std::string>(ids.size(), "app_exit"));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(registry_.has_running_session(id));
    // The cancelled turn is saved as it ends: the request and the read it made are kept.
    EXPECT_TRUE(wait_until(
        [&] { return body_has(id, "work on " + id) && body_has(id, R"("tool_call_id":"c1")"); }));
  }
}

}  // namespace
}  // namespace kelvane::agent_runtime
