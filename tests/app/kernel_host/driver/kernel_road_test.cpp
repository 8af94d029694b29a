// The driver over a real kernel session: a scripted model asks for tools behind the engine's
// approval gate and for the engine's question tool, the kernel runs them, and the driver carries
// every request to a recording front end and the answers back. What the tools saw and what the
// model was sent next show that each answer really reached the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/kernel_host/driver/agent_session.h"
#include "app/kernel_host/telemetry/trajectory.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/request_user_input.h"
#include "engine/kernel/agent/builder.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::driver {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::kRealTimeLimit;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using vintrel::json::Json;
using Names = std::vector<std::string>;

class KernelRoadTest : public telemetry::TelemetryTest {
 protected:
  struct Emitted {
    std::string name;
    Json payload;
  };

  // Builds a kernel agent over the script with the approval gate and the two tools, and the
  // driver over it.
  AgentSession start(std::optional<vintrel::Duration> delivery_timeout = std::nullopt,
                     error_class::AccessMode provider_kind = error_class::AccessMode::OwnProvider) {
    vintrel::kernel::ToolRegistry registry;
    registry.register_tool(writer_);
    registry.register_tool(std::make_shared<vintrel::tools::RequestUserInputTool>());
    auto agent = vintrel::kernel::AgentBuilder()
                     .provider(provider_)
                     .tools(registry.mount({"write_file", "request_user_input"}))
                     .hook(std::make_shared<telemetry::TrajectoryHook>(
                         telemetry::TrajectoryFacts{.session_id = "s1", .model = "own-model"}))
                     .middleware(std::make_shared<vintrel::tools::ApprovalMiddleware>(
                         vintrel::tools::ApprovalMiddleware::in_memory()))
                     .build();
    EXPECT_TRUE(agent) << agent.error().message;
    SessionInputs inputs{
        .session_id = "s1",
        .permission_mode_test = [this](std::string_view tool,
                                       std::string_view) { return auto_tools_.contains(tool); },
        .emit =
            [this](std::string_view name, Json payload) {
              {
                std::lock_guard guard(mutex_);
                emitted_.push_back({std::string(name), std::move(payload)});
              }
              changed_.notify_all();
            },
        .provider_kind = provider_kind,
        .turn_ids = turn_journal::TurnIdSource("s1", "rt-test"),
        .journal = turn_journal::TurnJournal(dir_.path() / "journal.log", clock_),
        .delivery_timeout = delivery_timeout,
        .auto_grant_guard = {vintrel::tools::SensitivePaths(dir_.path() / ".vintrel", ".vintrel"),
                             dir_.path()},
        .clock = driver_clock_,
        .goal = std::nullopt,
        .goal_whitelist_test = {},
    };
    return spawn_session(std::move(inputs), std::move(*agent));
  }

  // Waits (with a real-time limit, so a fault fails instead of hanging) for the `nth` (from 1)
  // event of this name and gives its payload.
  Json wait_for(std::string_view name, std::size_t nth = 1) {
    std::unique_lock lock(mutex_);
    const Emitted* found = nullptr;
    const bool seen = changed_.wait_for(lock, kRealTimeLimit, [&] {
      std::size_t count = 0;
      for (const Emitted& e : emitted_) {
        if (e.name == name && ++count == nth) {
          found = &e;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no " << name << " #" << nth << " among " << emitted_.size() << " events";
    return seen ? found->payload : Json();
  }
  std::size_t count(std::string_view name) {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (const Emitted& e : emitted_) n += e.name == name ? 1 : 0;
    return n;
  }
  Names tool_arguments() const {
    Names out;
    for (const ControlledTool::Call& call : writer_->calls()) out.push_back(call.arguments);
    return out;
  }

  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<ControlledTool> writer_ = std::make_shared<ControlledTool>(
      ControlledTool::Options{.name = "write_file", .risk = true, .result = {.output = "written"}});
  std::shared_ptr<vintrel::ManualClock> driver_clock_ = std::make_shared<vintrel::ManualClock>();
  std::set<std::string, std::less<>> auto_tools_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> emitted_;
};

TEST_F(KernelRoadTest, TheUsersAnswersOnTheCardsDecideWhatTheKernelRuns) {
  provider_->push(ScriptedReply::tool_call("c1", "write_file", R"({"path":"a.txt"})"));
  provider_->push(ScriptedReply::tool_call("c2", "write_file", R"({"path":"a.txt"})"));
  provider_->push(ScriptedReply::tool_call("c3", "write_file", R"({"path":"a.txt"})"));
  provider_->push(ScriptedReply::tool_call("c4", "write_file", R"({"path":"b.txt"})"));
  provider_->push(ScriptedReply::text("Done."));
  AgentSession session = start();
  ASSERT_TRUE(session.send_user("write the notes", {}));

  // Allowed once: it runs, and the same call asks again.
  EXPECT_EQ(wait_for("agent-approval-needed", 1)["call_id"], "c1");
  EXPECT_TRUE(session.respond_approval("c1", "allow"));
  // Allowed always: it runs, and the same call runs on without a card.
  EXPECT_EQ(wait_for("agent-approval-needed", 2)["call_id"], "c2");
  EXPECT_TRUE(session.respond_approval("c2", "allow_always"));
  // Another file asks again, and a denial keeps the tool from running.
  const Json card = wait_for("agent-approval-needed", 3);
  EXPECT_EQ(card["call_id"], "c4");
  EXPECT_EQ(card["call"]["arguments"], R"({"path":"b.txt"})");
  EXPECT_EQ(card["reason"], "这条操作会写入文件 b.txt，原内容可能被替换");
  EXPECT_TRUE(session.respond_approval("c4", "deny"));
  wait_for("agent-turn-complete");

  EXPECT_EQ(tool_arguments(),
            (Names{R"({"path":"a.txt"})", R"({"path":"a.txt"})", R"({"path":"a.txt"})"}));
  EXPECT_EQ(count("agent-approval-needed"), 3u);
  EXPECT_EQ(wait_for("agent-approval-resolved", 3)["call_id"], "c4");
  EXPECT_FALSE(session.respond_approval("c4", "allow"));
  session.shutdown();
  session.join();
}

TEST_F(KernelRoadTest, ThePermissionModeGrantsAPlainWriteButNeverASensitiveOne) {
  auto_tools_ = {"write_file"};
  provider_->push(ScriptedReply::tool_call("c1", "write_file", R"({"path":"notes.txt"})"));
  provider_->push(ScriptedReply::tool_call("c2", "write_file", R"({"path":"~/.ssh/id_rsa"})"));
  provider_->push(ScriptedReply::text("Done."));
  AgentSession session = start();
  ASSERT_TRUE(session.send_user("write", {}));

  EXPECT_EQ(wait_for("agent-approval-resolved", 1)["resolved_by"], "permission_mode");
  const Json card = wait_for("agent-approval-needed");
  EXPECT_EQ(card["call_id"], "c2");
  EXPECT_TRUE(session.respond_approval("c2", "deny"));
  wait_for("agent-turn-complete");
  EXPECT_EQ(tool_arguments(), Names{R"({"path":"notes.txt"})"});
  EXPECT_EQ(count("agent-approval-needed"), 1u);
  // Without a goal controller the session never runs a goal.
  EXPECT_FALSE(session.goal_active());
  EXPECT_EQ(session.goal_phase(), goal::GoalRuntimePhase::Idle);
  session.shutdown();
  session.join();
}

TEST_F(KernelRoadTest, AQuestionsTextAndImagesReachTheEngine) {
  provider_->push(
      ScriptedReply::tool_call("q1", "request_user_input",
                               R"({"questions":[{"header":"Colour","question":"Which colour?",)"
                               R"("mode":"text"}]})"));
  provider_->push(ScriptedReply::text("Blue it is."));
  AgentSession session = start();
  ASSERT_TRUE(session.send_user("ask me", {}));

  const Json prompt = wait_for("agent-user-input-needed");
  ASSERT_TRUE(prompt.contains("request_id")) << vintrel::json::dump(prompt);
  auto answers =
      vintrel::json::decode<std::vector<event_map::UserInputAnswer>>(Json::parse(R"([{"text":"blue",
                       "images":[{"media_type":"image/png","data":"iVBORw0KGgo="}]}])"),
                                                                     "$.answers");
  ASSERT_TRUE(answers) << answers.error().message;
  EXPECT_TRUE(session.respond_user_input(prompt["request_id"].get<std::uint64_t>(), *answers));
  wait_for("agent-turn-complete");

  const std::string results = provider_->last_tool_results();
  EXPECT_NE(results.find("blue"), std::string::npos) << results;
  bool image_sent = false;
  const auto requests = provider_->requests();  // a copy: the loop must not outlive it
  ASSERT_FALSE(requests.empty());
  for (const vintrel::kernel::Message& message : requests.back().messages) {
    image_sent = image_sent || !message.images.empty();
  }
  EXPECT_TRUE(image_sent) << "the answer's image did not reach the model";
  session.shutdown();
  session.join();
}

TEST_F(KernelRoadTest, ACardNobodyAcknowledgesCancelsTheKernelsTurn) {
  provider_->push(ScriptedReply::tool_call("c1", "write_file", R"({"path":"a.txt"})"));
  AgentSession session = start(std::chrono::seconds(60));
  ASSERT_TRUE(session.send_user("write", {}));
  wait_for("agent-approval-needed");
  driver_clock_->wait_for_sleepers(1);
  driver_clock_->advance(std::chrono::seconds(60));

  EXPECT_EQ(wait_for("agent-error")["category"], "request_delivery_failed");
  EXPECT_EQ(wait_for("agent-approval-resolved")["state"], "timed_out");
  wait_for("agent-turn-cancelled");
  EXPECT_TRUE(tool_arguments().empty());
  EXPECT_FALSE(session.respond_approval("c1", "allow"));
  session.shutdown();
  session.join();
}

TEST_F(KernelRoadTest, AShutdownWithACardOpenEndsTheKernelAndTheLoop) {
  provider_->push(ScriptedReply::tool_call("c1", "write_file", R"({"path":"a.txt"})"));
  AgentSession session = start();
  ASSERT_TRUE(session.send_user("write", {}));
  wait_for("agent-approval-needed");
  session.shutdown();
  session.join();

  EXPECT_EQ(wait_for("agent-approval-resolved")["state"], "cancelled");
  EXPECT_TRUE(tool_arguments().empty());
  EXPECT_FALSE(session.respond_approval("c1", "allow"));
  EXPECT_FALSE(session.send_user("again", {}));
}

TEST_F(KernelRoadTest, ATurnsProviderErrorAndRetriesAreAddedToItsTelemetryRow) {
  provider_->push(ScriptedReply::fail(
      {.message = "HTTP 503: busy", .http_status = 503, .retry_after = 0, .retryable = true}));
  provider_->push(
      ScriptedReply::fail({.message = "HTTP 401: [invalid_api_key] bad key", .http_status = 401}));
  provider_->push(ScriptedReply::text("Fine."));
  // On the hosted service a rejected key is an expired login.
  AgentSession session = start(std::nullopt, error_class::AccessMode::Account);
  ASSERT_TRUE(session.send_user("hi", {}));
  wait_for("agent-turn-complete");
  // The next turn ends cleanly: its row gets no error and no retries.
  ASSERT_TRUE(session.send_user("again", {}));
  wait_for("agent-turn-complete", 2);
  session.shutdown();
  session.join();

  sqlite::Connection db = raw();
  EXPECT_EQ(texts(db, "SELECT turn_id || '|' || COALESCE(error_http_status, 'NULL') || '|' || "
                      "COALESCE(error_code, 'NULL') || '|' || COALESCE(error_category, 'NULL') "
                      "|| '|' || COALESCE(retry_count, 'NULL') FROM turn_telemetry ORDER BY "
                      "turn_id"),
            (Names{"1|401|NULL|auth_expired|1", "2|NULL|NULL|NULL|NULL"}));
}

}  // namespace
}  // namespace kelvane::driver
