// The WeChat poll loop against a scripted iLink service on loopback HTTPS, with the bot's real
// bridge and whole chat turns on a scripted model: notifystart, the cursor, replies quoting the
// context token, messages that are skipped, a failed poll retried on the manual clock, and a
// stored base URL that is refused before the token leaves.
#include "app/bot/channels/wechat.h"

#include <gtest/gtest.h>

#include <string>

#include "app/bot/config/bot_store.h"
#include "app/bot/core/bridge.h"
#include "engine/toolkit/json.h"
#include "tests/app/bot/channels/channel_run.h"
#include "tests/app/bot/channels/ilink_fake.h"
#include "tests/app/bot/core/chat_turn_fixture.h"
#include "tests/support/log_capture.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::ScriptedReply;
using vintrel::json::Json;

class WechatLoopTest : public testing::ChatTurnFixture {
 protected:
  WechatLoopTest() {
    bot_ = new_default(Channel::WeChat);
    bot_.auth = Auth{"tok", ilink_.base()};
    allow_sender(bot_, "u1");
    // The loop's runtime, built from the record, offers the case's project as its only workspace.
    bot_.workspace_scope = "specified";
    bot_.working_dirs = {project().string()};
    EXPECT_TRUE(store::upsert(Channel::WeChat, bot_));
  }

  // Runs the WeChat loop for `bot_` against the fake's site.
  void start(testing::ChannelRun& run) {
    run.start(Channel::WeChat, bot_,
              [site = ilink_.site()](const BotRecord& bot, RunContext& context) {
                run_wechat_bot(bot, context, site);
              });
  }

  static std::string message(std::string_view from, std::string_view text,
                             std::string_view context) {
    Json element = {{"message_type", 1},
                    {"context_token", std::string(context)},
                    {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
    if (!from.empty()) element["from_user_id"] = std::string(from);
    return element.dump();
  }

  testing::IlinkFake ilink_;
  BotRecord bot_;
  kelvane::testing::WatchedClock loop_clock_;
};

TEST_F(WechatLoopTest, AnswersEachMessageInOrderQuotingItsContextToken) {
  ilink_.server.push(ConnectionScript::respond(500, "{}"));  // notifystart: ignored
  ilink_.server.push(ConnectionScript::respond(
      200, R"({"get_updates_buf":"c1","msgs":[)" + message("u1", "hello", "ctx1") + "," +
               R"({"message_type":1.0,"from_user_id":"u1","item_list":[]},)" +
               message("", "from nobody", "ctx0") + "," + message("u1", "fix it", "ctx2") + "]}"));
  ilink_.server.push(ConnectionScript::respond(200, "{}"));
  ilink_.server.push(ConnectionScript::respond(200, "{}"));
  ilink_.server.push(ConnectionScript::respond(200, "{}"));  // no cursor: the old one stays
  ilink_.server.push(ConnectionScript::respond(500, "{}"));
  provider_->push(ScriptedReply::text("Fixed."));
  kelvane::testing::LogCapture logs;

  testing::ChannelRun run(loop_clock_, bridges());
  start(run);
  ASSERT_TRUE(ilink_.server.wait_for_requests(6));
  ASSERT_TRUE(loop_clock_.wait_for_pending_at(loop_clock_.now() + std::chrono::seconds(2)));
  run.stop();

  const auto requests = ilink_.server.requests();
  ASSERT_EQ(requests.size(), 6u);
  const Json base_info = {{"channel_version", "1.0.2"}};
  EXPECT_EQ(requests[0].target, "/ilink/bot/msg/notifystart");
  EXPECT_EQ(requests[1].target, "/ilink/bot/getupdates");
  EXPECT_EQ(testing::body_of(requests[1]),
            Json({{"get_updates_buf", ""}, {"base_info", base_info}}));
  struct Sent {
    std::string context;
    std::string text_start;
  };
  const Sent sent[] = {{"ctx1", "微信 Bot 已激活。"}, {"ctx2", "Fixed."}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(sent[i].context);
    const auto& request = requests[2 + i];
    EXPECT_EQ(request.target, "/ilink/bot/sendmessage");
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    Json msg = testing::body_of(request)["msg"];
    EXPECT_EQ(msg["to_user_id"], "u1");
    EXPECT_EQ(msg["from_user_id"], "");
    EXPECT_EQ(msg["context_token"], sent[i].context);
    EXPECT_EQ(msg["message_type"], 2);
    EXPECT_EQ(msg["message_state"], 2);
    EXPECT_TRUE(msg["client_id"].get<std::string>().starts_with("openclaw-weixin:"));
    ASSERT_EQ(msg["item_list"].size(), 1u);
    EXPECT_EQ(msg["item_list"][0]["type"], 1);
    EXPECT_TRUE(
        msg["item_list"][0]["text_item"]["text"].get<std::string>().starts_with(sent[i].text_start))
        << msg.dump();
  }
  for (std::size_t i : {4u, 5u}) {
    EXPECT_EQ(testing::body_of(requests[i]),
              Json({{"get_updates_buf", "c1"}, {"base_info", base_info}}));
  }
  EXPECT_EQ(logs.count("[wechat] getupdates 出错：iLink ilink/bot/getupdates HTTP 500 Internal "
                       "Server Error，2s 后重试"),
            1u);
  EXPECT_EQ(builds_.load(), 1);
}

// A bots file whose base URL is not the service's never sends the token: the loop ends at once.
TEST_F(WechatLoopTest, ABaseUrlOffTheServiceIsRefused) {
  struct Case {
    std::string_view name;
    std::string base;
  };
  kelvane::testing::LoopbackHttpServer plain;
  const Case cases[] = {
      {"plain http", plain.localhost_url("")},
      {"another host", "https://127.0.0.1:" + std::to_string(ilink_.server.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bot_.auth->base_url = c.base;
    kelvane::testing::LogCapture logs;
    testing::ChannelRun run(loop_clock_, bridges());
    start(run);
    run.join();
    EXPECT_TRUE(run.ended());
    // WeChat keeps no statuses: the refusal is said in the log.
    EXPECT_EQ(logs.count("[wechat] iLink ilink/bot/getupdates 拒绝发送 token：" + c.base), 1u)
        << (logs.lines().empty() ? "" : logs.lines().back());
  }
  {
    SCOPED_TRACE("not bound");
    bot_.auth.reset();
    kelvane::testing::LogCapture logs;
    testing::ChannelRun run(loop_clock_, bridges());
    start(run);
    run.join();
    EXPECT_TRUE(run.ended());
    EXPECT_EQ(logs.count("[wechat] 未绑定微信"), 1u);
  }
  EXPECT_EQ(plain.connections(), 0u);
  EXPECT_EQ(ilink_.server.connections(), 0u);
}

}  // namespace
}  // namespace kelvane::bot
