// Chat messages through a bot's bridge to real agent turns: a fake chat channel, the bot's record
// in its real bots file, the real session database, the desktop's own agent registry, and agents
// assembled as a desktop session is over a scripted model, running real bash in a temporary
// HOME. Waits for agent events run on the manual clock, which never moves, so nothing depends on
// timing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_runtime/agent_registry.h"
#include "app/agent_runtime/run_predicates.h"
#include "app/bot/config/bot_record.h"
#include "app/bot/config/bot_store.h"
#include "app/bot/core/chat_channel.h"
#include "app/bot/core/registry.h"
#include "app/bot/feishu/long_connection.h"
#include "app/bot/feishu/messages.h"
#include "app/bot/lifecycle/connections.h"
#include "app/kernel_host/assembly/assemble.h"
#include "app/kernel_host/driver/agent_session.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/toolkit/json.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/app/bot/core/chat_turn_fixture.h"
#include "tests/app/bot/feishu/loopback_gateway.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/watched_clock.h"

namespace kelvane::bot {
namespace {

namespace fs = std::filesystem;
using agent_runtime::AgentRun;
using agent_runtime::RunFlags;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using kelvane::testing::StreamEvent;
using session_settings::PermissionMode;
using vintrel::json::Json;

// A chat platform that records what the bot sends back.
class FakeChannel final : public ChatChannel {
 public:
  struct Sent {
    std::string chat;
    std::string text;
  };

  Channel channel() const override { return Channel::Telegram; }
  vintrel::Result<void, std::string> send_reply(const Inbound& message,
                                                std::string_view text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({message.chat_id, std::string(text)});
    return {};
  }
  // What was sent since the last call.
  std::vector<Sent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

class ChatTurnTest : public testing::ChatTurnFixture {
 protected:
  // One message from `sender` in `chat`; the replies the channel got for it.
  std::vector<std::string> say(std::string_view chat, std::string_view sender,
                               std::string_view text) {
    deliver(*bridges().bridge_for(Channel::Telegram, bot_id_, runtime()), channel_,
            {.chat_id = std::string(chat),
             .sender_id = std::string(sender),
             .text = std::string(text),
             .reply_context = ""});
    std::vector<std::string> texts;
    for (auto& sent : channel_.take()) {
      EXPECT_EQ(sent.chat, chat);
      texts.push_back(std::move(sent.text));
    }
    return texts;
  }

  // Binds `owner` with the owner code and lets them be greeted in `chat`.
  void bind_owner(std::string_view chat, std::string_view owner) {
    ASSERT_EQ(say(chat, owner, owner_code_), std::vector<std::string>{std::string(kOwnerBound)});
    const auto greeting = say(chat, owner, "hello");
    ASSERT_EQ(greeting.size(), 1u);
    EXPECT_TRUE(greeting[0].starts_with("Telegram Bot 已激活。")) << greeting[0];
  }

  void allow(std::string_view sender) {
    std::optional<BotRecord> bot = store::get(Channel::Telegram, bot_id_);
    ASSERT_TRUE(bot);
    allow_sender(*bot, sender);
    ASSERT_TRUE(store::upsert(Channel::Telegram, *bot));
  }

  // A desktop turn on the session, through the same registry the desktop's agent_start uses.
  vintrel::Result<void, errors::AppError> desktop_start(const std::string& session_id) {
    return registry().start_turn(
        {session_id, project().string(), "desktop turn", {}},
        [](agent_runtime::TurnStart&) -> vintrel::Result<void, errors::AppError> { return {}; });
  }

  FakeChannel channel_;
};

// A task in a group chat that needs an approval: the prompt reaches the chat, the desktop cannot
// start a turn on the session meanwhile, another member's "y" and the owner's words that are not
// the exact answer decide nothing, and the owner's "y" lets the command run and the turn finish.
TEST_F(ChatTurnTest, AChatTurnAsksTheSenderForApprovalAndRunsOnlyOnTheirYes) {
  bind_owner("g1", "owner");
  allow("member");
  provider_->push(ScriptedReply::tool_call("c1", "bash", Json{{"command", "rm -rf src"}}.dump()));
  provider_->push(ScriptedReply::text("Removed src."));

  const auto asked = say("g1", "owner", "remove the src folder");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            "⚠️ 需要授权：bash {\"command\":\"rm -rf src\"}\n回复 y 允许 / n 拒绝");
  const std::optional<std::string> session = chat_session("g1");
  ASSERT_TRUE(session);
  EXPECT_TRUE(fs::exists(project() / "src"));

  auto refused = desktop_start(*session);
  ASSERT_FALSE(refused) << "the desktop started a turn while the chat's turn waits";
  EXPECT_EQ(refused.error().display(),
            errors::AppError::msg(agent_runtime::kSessionBusy).display());

  struct Case {
    std::string sender;
    std::string text;
    std::string reply;
  };
  const Case undecided[] = {
      {"member", "y", std::string(kApprovalNotYours)},
      {"owner", "yes, go ahead", std::string(kApprovalWords)},
      {"owner", "好的", std::string(kApprovalWords)},
  };
  for (const Case& c : undecided) {
    SCOPED_TRACE(c.sender + ": " + c.text);
    EXPECT_EQ(say("g1", c.sender, c.text), std::vector<std::string>{c.reply});
    EXPECT_TRUE(fs::exists(project() / "src"));
  }

  EXPECT_EQ(say("g1", "owner", "y"), std::vector<std::string>{"Removed src."});
  EXPECT_FALSE(fs::exists(project() / "src"));
  EXPECT_EQ(builds_.load(), 1);
  auto stored = registry().sessions()->load(project().string(), *session);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "remove the src folder");
  {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(updates_.empty());
    EXPECT_EQ(updates_.back(), *session + " " + project().string());
  }

  // The next message is a new turn of the same agent.
  provider_->push(ScriptedReply::text("Nothing else to do."));
  EXPECT_EQ(say("g1", "owner", "anything else?"), std::vector<std::string>{"Nothing else to do."});
  EXPECT_EQ(builds_.load(), 1);
}

// The owner's "n" denies the call; the command never runs.
TEST_F(ChatTurnTest, TheSendersNoDeniesTheCall) {
  bind_owner("c1", "owner");
  provider_->push(ScriptedReply::tool_call("t1", "bash", Json{{"command", "rm -rf src"}}.dump()));
  provider_->push(ScriptedReply::text("Left it alone."));
  ASSERT_EQ(say("c1", "owner", "remove src").size(), 1u);
  EXPECT_EQ(say("c1", "owner", "n"), std::vector<std::string>{"Left it alone."});
  EXPECT_TRUE(fs::exists(project() / "src"));
}

// Someone not on the allow-list gets one refusal; nothing is created or asked of the model, and
// the owner code is what binds a sender, not any other text.
TEST_F(ChatTurnTest, AStrangerIsRefusedOnceAndNothingRuns) {
  const std::vector<std::string> texts = {"hello", "/帮助", "remove src", "y"};
  std::vector<std::string> replies;
  for (const std::string& text : texts) {
    for (std::string& reply : say("dm", "stranger", text)) replies.push_back(std::move(reply));
  }
  EXPECT_EQ(replies, std::vector<std::string>{std::string(kNotAllowed)});
  EXPECT_FALSE(chat_session("dm"));
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_EQ(builds_.load(), 0);
  auto listed = registry().sessions()->list_by_working_dir(project().string());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  const std::optional<BotRecord> bot = store::get(Channel::Telegram, bot_id_);
  ASSERT_TRUE(bot);
  EXPECT_TRUE(bot->allowed_senders.empty());
}

// While the desktop runs a turn of the chat's session, the chat's message is answered with the
// busy text and never sent; once the desktop is done, the chat's next message runs.
TEST_F(ChatTurnTest, AChatMessageIsRefusedWhileTheDesktopRunsTheSession) {
  bind_owner("c1", "owner");
  provider_->push(ScriptedReply::text("First."));
  ASSERT_EQ(say("c1", "owner", "first task"), std::vector<std::string>{"First."});
  const std::optional<std::string> session = chat_session("c1");
  ASSERT_TRUE(session);

  // The desktop takes the session over with its own run and a turn in flight.
  std::shared_ptr<agent_runtime::testing::FakeAgent> desktop = install(*session, project());
  ASSERT_TRUE(desktop_start(*session));
  const std::size_t requests = provider_->requests().size();
  EXPECT_EQ(say("c1", "owner", "second task"), std::vector<std::string>{std::string(kDesktopBusy)});
  EXPECT_EQ(provider_->requests().size(), requests);
  for (const std::string& call : desktop->recorded()) {
    EXPECT_NE(call, "send:second task") << "the chat's message reached the desktop's agent";
  }

  // The desktop's turn ends; the chat builds its agent again and goes on.
  registry().teardown_session(*session, turn_journal::TeardownActor::UserStop);
  provider_->push(ScriptedReply::text("Second."));
  EXPECT_EQ(say("c1", "owner", "second task"), std::vector<std::string>{"Second."});
  EXPECT_EQ(builds_.load(), 2);
}

// A model that stays silent for the whole wait: the chat is told the turn timed out, and while
// that turn still runs a further message is not sent to it.
TEST_F(ChatTurnTest, ASilentTurnTimesOutAndKeepsRunning) {
  bind_owner("c1", "owner");
  auto [feed, reply] = ScriptedReply::live();
  provider_->push(std::move(reply));
  std::vector<std::string> first;
  std::jthread chat([&] { first = say("c1", "owner", "a slow task"); });
  ASSERT_TRUE(reply_clock_.wait_for_pending(1));
  reply_clock_.advance(kReplySilence);
  chat.join();
  EXPECT_EQ(first, std::vector<std::string>{"（处理超时，请重试）"});
  EXPECT_EQ(say("c1", "owner", "and another"),
            std::vector<std::string>{std::string(kOwnTurnRunning)});
  EXPECT_EQ(builds_.load(), 1);
  feed.close();
}

// A bot deleted while its chat waits for a turn: the wait ends there without an answer, and what
// the agent still streams afterwards reaches nobody; the stream is closed with the agent.
TEST_F(ChatTurnTest, DeletingTheBotEndsItsRunningTurnUnanswered) {
  bind_owner("c1", "owner");
  auto [feed, reply] = ScriptedReply::live();
  provider_->push(std::move(reply));
  std::vector<std::string> first;
  std::jthread chat([&] { first = say("c1", "owner", "a long task"); });
  ASSERT_TRUE(reply_clock_.wait_for_pending(1));
  bridges().remove_bridge(Channel::Telegram, bot_id_);
  // Sent after the deletion: without it the chat would take this as the turn's answer.
  (void)feed.send(StreamEvent::TextDelta{"Still working for a deleted bot."});
  (void)feed.send(StreamEvent::Done{});
  chat.join();
  EXPECT_TRUE(first.empty()) << first[0];
  EXPECT_FALSE(bridges().has_bridge(Channel::Telegram, bot_id_));
  EXPECT_TRUE(feed.is_closed());
}

// A Feishu chat message from the gateway to a real turn and back: the frame is acknowledged, the
// bot's reply worker posts a placeholder card, the turn runs on the scripted model and its answer
// is written into the card, all through the bot host's own Feishu run loop.
TEST_F(ChatTurnTest, AFeishuMessageRunsATurnAndItsAnswerFillsTheCard) {
  using feishu::testing::data_frame;
  using feishu::testing::endpoint_answer;
  using feishu::testing::kGateway;
  using feishu::testing::message_event;
  using kelvane::testing::ConnectionScript;

  BotRecord bot = new_default(Channel::Feishu);
  bot.credential_id = "cli_1";
  bot.secret = "s3cret";
  bot.workspace_scope = "specified";
  bot.working_dirs = {project().string()};
  allow_sender(bot, "ou_owner");
  ASSERT_TRUE(store::upsert(Channel::Feishu, bot));
  provider_->push(ScriptedReply::text("Fixed the build."));

  kelvane::testing::LoopbackHttpServer platform;
  for (const std::string& answer :
       {endpoint_answer(kGateway, 0),
        std::string(R"({"code":0,"tenant_access_token":"t","expire":7200})"),
        std::string(R"({"code":0,"data":{"message_id":"om_1"}})"), std::string(R"({"code":0})"),
        std::string(R"({"code":0,"data":{"message_id":"om_2"}})"), std::string(R"({"code":0})")}) {
    platform.push(ConnectionScript::respond(200, answer));
  }
  std::string base = platform.url("");
  if (base.ends_with('/')) base.pop_back();
  feishu::testing::LoopbackGateway gateway;
  feishu::FeishuServices services{.sites = {}, .connect = gateway.connect()};
  services.sites.feishu_open = base;
  RunLoops loops;
  loops[Channel::Feishu] = [services](const BotRecord& record, RunContext& run) {
    feishu::run_ws_loop(record, run, services);
  };
  auto clock = std::make_shared<vintrel::ManualClock>();
  BotHost host(BotHostServices{.bridges = std::make_shared<BridgeRegistry>(bridge_services()),
                               .workspace = {},
                               .clock = clock,
                               .loops = std::move(loops),
                               .wechat_stop_notice = {}});
  host.channel(Channel::Feishu).start_task(bot);
  auto end = gateway.next_connection();
  ASSERT_TRUE(end);

  const std::pair<const char*, const char*> messages[] = {{"m1", "hello"},
                                                          {"m2", "@_user_1 fix the build"}};
  for (const auto& [id, text] : messages) {
    SCOPED_TRACE(id);
    feishu::Frame frame =
        data_frame({{"type", "event"}, {"message_id", id}}, message_event("ou_owner", text));
    end->send_frame(frame);
    frame.payload = std::string(feishu::kAckPayload);
    EXPECT_EQ(end->next_frame(), frame);
  }
  ASSERT_TRUE(platform.wait_for_requests(6));
  const auto requests = platform.requests();
  auto content = [&](std::size_t at) {
    return Json::parse(requests.at(at).body)["content"].get<std::string>();
  };
  EXPECT_EQ(content(2), feishu::build_markdown_card(""));
  EXPECT_NE(content(3).find("飞书 Bot 已激活"), std::string::npos) << content(3);
  EXPECT_EQ(requests[5].target, "/open-apis/im/v1/messages/om_2");
  EXPECT_EQ(content(5), feishu::build_markdown_card("Fixed the build."));
  ASSERT_EQ(provider_->requests().size(), 1u);
  host.channel(Channel::Feishu).stop_task(bot.id);
}

}  // namespace
}  // namespace kelvane::bot
