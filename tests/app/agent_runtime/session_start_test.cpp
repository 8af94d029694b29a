// agent_start over the real stack: the session database and turn journal in the case's HOME, the
// user's own provider in providers.json pointing at a loopback OpenAI-compatible service, run
// preparation, the assembled agent and the session driver. What the service received and what
// the journal and the front end saw show each road: a first start builds, the same settings reuse
// the agent, a changed setting rebuilds it, and each refusal stops the start before anything runs.
#include "app/agent_runtime/session_start.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/agent_runtime/provider_choice.h"
#include "app/agent_runtime/session_commands.h"
#include "app/chat_message/init_prompt.h"
#include "app/providers/providers.h"
#include "app/sessions/conversation_load.h"
#include "app/sessions/settings.h"
#include "tests/app/agent_runtime/session_start_fixture.h"

namespace kelvane::agent_runtime {
namespace {

using testing::ConnectionScript;
using testing::Json;
using testing::says;
using testing::SessionStartTest;
namespace fs = std::filesystem;
using chat_message::ChatMessage;

TEST_F(SessionStartTest, AFirstStartBuildsTheSameSettingsReuseAndAChangedOneRebuilds) {
  server_.push(says("first"));
  ASSERT_TRUE(start("hello")) << "first start";
  ASSERT_TRUE(wait_for_events("agent-turn-complete", 1));
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer sk-own-key");
  EXPECT_NE(server_.requests()[0].body.find("hello"), std::string::npos);
  EXPECT_EQ(sink_->names().front(), "agent-started");

  server_.push(says("second"));
  ASSERT_TRUE(start("again"));
  ASSERT_TRUE(wait_for_events("agent-turn-complete", 2));
  EXPECT_TRUE(journal("turn_teardown").empty()) << "the unchanged run is reused";
  // The same agent carries the conversation on: the model saw the first answer.
  ASSERT_TRUE(server_.wait_for_requests(2));
  EXPECT_NE(server_.requests()[1].body.find("first"), std::string::npos);

  set_column("s1", "UPDATE sessions SET reasoning_effort = 'high' WHERE id = ?1");
  server_.push(says("third"));
  ASSERT_TRUE(start("once more"));
  ASSERT_TRUE(wait_for_events("agent-turn-complete", 3));
  const std::vector<Json> teardowns = journal("turn_teardown");
  ASSERT_EQ(teardowns.size(), 1u);
  EXPECT_EQ(teardowns[0].value("actor", ""), "runtime_rebuild");
  // The rebuilt agent starts from the stored conversation, so nothing of the history is lost.
  ASSERT_TRUE(server_.wait_for_requests(3));
  EXPECT_NE(server_.requests()[2].body.find("second"), std::string::npos);
}

TEST_F(SessionStartTest, AStartWhoseMessageIsASlashCommandCountsAsAUsedCommand) {
  std::mutex mutex;
  std::size_t used = 0;
  services_.record_use_command = [&](const std::optional<std::string>& account) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(account, std::nullopt) << "nobody is signed in";
    ++used;
  };
  struct Case {
    std::string_view text;
    std::size_t used;  // after the start
  };
  const Case cases[] = {
      {"hello", 0}, {"/explain the diff", 1}, {"  /plan", 2}, {"a /path in a sentence", 2}};
  std::size_t turns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    server_.push(says("ok"));
    ASSERT_TRUE(start(std::string(c.text)));
    ASSERT_TRUE(wait_for_events("agent-turn-complete", ++turns));
    std::lock_guard lock(mutex);
    EXPECT_EQ(used, c.used);
  }
}

// The request is prepared before the session's lock is taken; a provider and model stored while
// the start waits for the lock (a pick made just before sending) are the ones the turn runs with.
TEST_F(SessionStartTest, ASettingStoredWhileTheStartWaitsForTheLockIsWhatTheTurnRunsWith) {
  providers::ProvidersConfigDto config = providers::load();
  providers::ProviderDto other = config.providers.at("mine");
  other.api_key = "sk-other-key";
  other.models = {{"other-model"}};
  config.providers["other"] = other;
  ASSERT_TRUE(providers::save(config));
  server_.push(says("hi"));

  const std::shared_ptr<SessionLock> lock = registry_.session_edit_lock("s1");
  lock->lock();
  std::future<vintrel::Result<void, AppError>> started =
      std::async(std::launch::async, [&] { return start("hello"); });
  ASSERT_TRUE(wait_until([&] { return prep_.loads >= 1; }));
  auto picked = sessions_->update_settings(
      "s1", {.model = std::string("other-model"), .provider = std::string("other")});
  ASSERT_TRUE(picked) << picked.error().display();
  lock->unlock();

  auto result = started.get();
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer sk-other-key");
  EXPECT_NE(server_.requests()[0].body.find("\"other-model\""), std::string::npos);
  ASSERT_TRUE(wait_for_events("agent-turn-complete", 1));
}

TEST_F(SessionStartTest, EachRefusalStopsTheStartBeforeAnythingIsBuilt) {
  store_session("general", session_settings::SessionKind::General);
  struct Case {
    std::string_view name;
    std::string id;
    std::string text;
    std::optional<std::string> folder;
    std::string error;
  };
  const Case cases[] = {
      {"empty message", "s1", "   ", std::nullopt, "消息为空"},
      {"missing folder", "s1", "hi", (dir_.path() / "gone").string(), "工作区路径无效"},
      {"/init outside a project", "general", "/init", std::nullopt,
       std::string(init_prompt::kGeneralSessionRefusal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = start(c.text, c.id, c.folder);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), c.error);
  }
  EXPECT_FALSE(registry_.has_running_session("s1"));
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(SessionStartTest, AStartWhileAGoalRunsIsRefusedAndTheCountOfPendingStartsReturns) {
  session_store::StoredGoal goal;
  goal.objective = "ship it";
  goal.status = session_store::GoalStatus::Active;
  seed({.id = "g1", .working_dir = project_.string(), .goal = goal});
  auto started = start("hello", "g1");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), kStartWhileGoalRuns);
  EXPECT_FALSE(registry_.has_pending_start("g1"));
  EXPECT_FALSE(registry_.has_running_session("g1"));
}

TEST_F(SessionStartTest, AStoredBodyThatDoesNotReadWholeRefusesTheStartAndStaysAsItWas) {
  set_column("s1", "UPDATE sessions SET body = '{\"id\":\"s1\",\"messages\":[{\"role\":7}]}' "
                   "WHERE id = ?1");
  const std::string before = body_of("s1");
  auto started = start("hello");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), sessions::kResumeHistoryUnreadable);
  EXPECT_FALSE(registry_.has_running_session("s1"));
  EXPECT_EQ(body_of("s1"), before);
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(SessionStartTest, ASecondStartWhileTheTurnRunsIsRefusedAsBusy) {
  auto gate = std::make_shared<kelvane::testing::Gate>();
  server_.push(ConnectionScript()
                   .read_request()
                   .head(200, {{"content-type", "text/event-stream"}})
                   .wait(gate)
                   .end_chunks());
  ASSERT_TRUE(start("slow one"));
  ASSERT_TRUE(server_.wait_for_requests(1));
  auto second = start("impatient");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), kSessionBusy);
  ASSERT_EQ(journal("lease_rejected").size(), 1u);
  gate->open();
}

TEST_F(SessionStartTest, AnAgentWhoseChannelClosedIsRebuiltOnceAndTheMessageStillArrives) {
  // A run for exactly these settings whose engine session has ended: it is reused, refuses the
  // message, and is replaced by a real agent.
  auto request = kernel_host::run_prep::resolve_agent_request(
      prep_, "s1", project_.string(), {ChatMessage{"user", "hi"}}, std::nullopt,
      vintrel::CancellationToken::never());
  ASSERT_TRUE(request) << request.error();
  auto zombie = std::make_shared<testing::FakeAgent>();
  zombie->channel_open = false;
  const RunFlags flags = RunFlags::fresh();
  AgentRun run =
      AgentRun::with_flags(flags, std::make_unique<testing::FakeRunSession>(zombie, flags),
                           session_settings::PermissionMode::AcceptEdits);
  run.working_dir = fs::canonical(project_);
  run.build_key = provider_build_key(*request);
  run.mcp_generation = registry_.mcp_generation();
  registry_.install_run("s1", std::move(run));

  server_.push(says("back"));
  ASSERT_TRUE(start("are you there"));
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_NE(server_.requests()[0].body.find("are you there"), std::string::npos);
  EXPECT_TRUE(zombie->dropped);
  const std::vector<Json> teardowns = journal("turn_teardown");
  ASSERT_EQ(teardowns.size(), 1u);
  EXPECT_EQ(teardowns[0].value("actor", ""), "runtime_zombie");
  ASSERT_TRUE(wait_for_events("agent-turn-complete", 1));
  std::size_t started = 0;
  for (const std::string& name : sink_->names()) started += name == "agent-started" ? 1 : 0;
  EXPECT_EQ(started, 1u);
}

TEST_F(SessionStartTest, AStartRacingAnEditCutNeverBringsTheCutTurnBack) {
  // Each round: two finished turns, then the cut of the second races a new start. Whichever
  // wins, a cut that succeeded stays cut: the start never rebuilds the agent from the
  // conversation before the cut and saves it back over it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "race" + std::to_string(round);
    store_session(id, session_settings::SessionKind::Project);
    server_.push(says("first answer"));
    ASSERT_TRUE(start("one", id));
    ASSERT_TRUE(wait_until([&] { return !registry_.is_session_busy(id); }));
    server_.push(says("second answer"));
    ASSERT_TRUE(start("two", id));
    ASSERT_TRUE(wait_until([&] { return !registry_.is_session_busy(id); }));

    server_.push(says("third answer"));
    auto cut = std::async(std::launch::async, [&] {
      return truncate_for_edit(registry_, {.working_dir = project_.string(),
                                           .session_id = id,
                                           .message_index = 2,
                                           .source_content = "two",
                                           .user_ordinal = 2});
    });
    auto started = start("three", id);
    auto cut_result = cut.get();
    if (started) {
      ASSERT_TRUE(wait_until([&] { return !registry_.is_session_busy(id); }));
    }
    if (cut_result) {
      EXPECT_EQ(body_of(id).find(R"("text":"two")"), std::string::npos) << "cut stays cut";
      EXPECT_EQ(body_of(id).find("second answer"), std::string::npos);
    } else {
      EXPECT_EQ(cut_result.error().display(), kEditWhileBusy);
    }
  }
}

TEST(ProviderBuildKeyTest, TheKeyFingerprintsEverySettingButNeverHoldsTheKey) {
  AgentRequest own;
  own.user_provider = kernel_host::provider::ByokProviderInput{
      .provider_type = "claude", .model = "m", .api_key = "  sk-secret  ", .context_window = 8000};
  EXPECT_EQ(provider_build_key(own),
            "byok|claude|m||cw=8000|mt=None|vis=None|k=" + short_key_hash("sk-secret") +
                "|effort=-|expert=-|anchor=-");
  EXPECT_EQ(provider_build_key(own).find("secret"), std::string::npos);

  AgentRequest hosted;
  hosted.model = "deepseek-v3.2";
  hosted.api_key = "sk-a";
  hosted.context_window = 128000;
  hosted.vision_support = sorbel::VisionSupport::Yes;
  hosted.reasoning_effort = "high";
  EXPECT_EQ(provider_build_key(hosted), "sorbel|deepseek-v3.2||cw=Some(128000)|vis=Some(true)|"
                                        "sign=-|k=" +
                                            short_key_hash("sk-a") +
                                            "|effort=high|expert=-|anchor=-");
  AgentRequest other_key = hosted;
  other_key.api_key = "sk-b";
  EXPECT_NE(provider_build_key(other_key), provider_build_key(hosted));
  AgentRequest empty_key_id = hosted;
  empty_key_id.sign_key = sorbel::SorbelSignKey{"c2VjcmV0", "", "2030-01-01 00:00:00"};
  EXPECT_EQ(provider_build_key(empty_key_id), provider_build_key(hosted));
  AgentRequest blank_base = hosted;
  blank_base.base_url = "   ";
  EXPECT_NE(provider_build_key(blank_base), provider_build_key(hosted));
}

TEST(ShortKeyHashTest, IsTheFirstFourBytesOfTheTrimmedKeysSha256) {
  EXPECT_EQ(short_key_hash(""), "e3b0c442");
  EXPECT_EQ(short_key_hash("  abc \n"), "ba7816bf");
}

}  // namespace
}  // namespace kelvane::agent_runtime
