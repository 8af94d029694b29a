// The bot commands and the WeChat binding commands through the real dispatcher with the channels'
// own run loops (`channel_run_loops`) on the bot host: a Telegram bot against the real
// telegram-test-api emulator on loopback, running whole chat turns on a scripted model, and a
// WeChat bot bound, started, unbound and deleted against a scripted iLink service on loopback
// HTTPS. The loops' pauses run on a watched manual clock; their statuses are watched as recorded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bot/channels/wechat.h"
#include "app/bot/config/bot_store.h"
#include "engine/toolkit/json.h"
#include "tests/app/lib/commands/bots/connected_bots_fixture.h"
#include "tests/support/loopback_http_server.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::ScriptedReply;
using testing::ConnectedBotsTest;
using vintrel::json::Json;

constexpr std::string_view kNewToken = "456:def";

// A token starts the bot, which the list then shows connected; a message runs a whole turn and
// its answer arrives in the chat; a new token restarts the bot on it; delete stops it.
TEST_F(ConnectedBotsTest, ATelegramBotConnectsAnswersRestartsAndStops) {
  const std::string id = create(Channel::Telegram, "42");
  const Json first =
      ok("telegram_bot_update", Json{{"id", id},
                                     {"patch",
                                      {{"token", std::string(kToken)},
                                       {"workspace_scope", "specified"},
                                       {"working_dirs", Json::array({project().string()})}}}});
  EXPECT_EQ(first["configured"], true);
  ASSERT_TRUE(statuses_.wait_for(ConnStatus::Kind::Connected));  // getMe
  ASSERT_TRUE(statuses_.wait_for(ConnStatus::Kind::Connected));  // the first poll
  const Json connected = listed("telegram", id);
  EXPECT_EQ(connected["status"], "connected") << connected.dump();
  EXPECT_EQ(connected["running"], true);

  emulator_.say(42, "private", 42, "hello");
  const std::vector<std::string> greeting = replies(42);
  ASSERT_EQ(greeting.size(), 1u);
  EXPECT_TRUE(greeting[0].starts_with("Telegram Bot 已激活。")) << greeting[0];
  provider_->push(ScriptedReply::text("Fixed the build."));
  emulator_.say(42, "private", 42, "fix the build");
  EXPECT_EQ(replies(42), std::vector<std::string>{"Fixed the build."});
  EXPECT_EQ(builds_.load(), 1);

  // The new token restarts the loop, which now serves the bot of that token.
  ok("telegram_bot_update", Json{{"id", id}, {"patch", {{"token", std::string(kNewToken)}}}});
  ASSERT_TRUE(statuses_.wait_for(ConnStatus::Kind::Connecting));
  ASSERT_TRUE(statuses_.wait_for(ConnStatus::Kind::Connected));
  ASSERT_TRUE(statuses_.wait_for(ConnStatus::Kind::Connected));
  emulator_.use_token(std::string(kNewToken));
  provider_->push(ScriptedReply::text("Still here."));
  emulator_.say(42, "private", 42, "are you there");
  EXPECT_EQ(replies(42), std::vector<std::string>{"Still here."});
  EXPECT_EQ(listed("telegram", id)["status"], "connected");

  delete_bot(Channel::Telegram, id);
}

// A confirmed scan stores the binding and starts the bot through the lifecycle (notifystart, then
// its polls); unbinding sends notifystop and stops it; deleting a bound bot sends notifystop too.
TEST_F(ConnectedBotsTest, AWechatBindingStartsTheBotAndUnbindingStopsIt) {
  const std::string id = create(Channel::WeChat, "u1");
  ilink_.server.push(ConnectionScript::respond(200, R"({"qrcode":"p1","url":"u"})"));
  ilink_.server.push(ConnectionScript::respond(
      200, R"({"status":"confirmed","bot_token":"tok","baseurl":")" + ilink_.base() + "\"}"));
  ilink_.server.push(ConnectionScript::respond(200, "{}"));  // notifystart
  ilink_.server.push(ConnectionScript::respond(500, "{}"));  // getupdates: the loop pauses
  ilink_.server.push(ConnectionScript::respond(200, "{}"));  // notifystop of the unbinding
  ilink_.server.push(ConnectionScript::respond(200, "{}"));  // notifystop of the deletion

  EXPECT_EQ(ok("wechat_bot_start_login", Json{{"id", id}})["status"], "qr");
  binding_->join_waits();
  ASSERT_TRUE(loop_clock_.wait_for_pending_at(loop_clock_.now() + kWechatRetry))
      << "the bound bot's loop polls and pauses after the failed poll";
  const Json running = listed("wechat", id);
  EXPECT_EQ(running["bound"], true);
  EXPECT_EQ(running["running"], true);

  const Json unbound = ok("wechat_bot_unbind", Json{{"id", id}});
  EXPECT_EQ(unbound["bound"], false);
  EXPECT_EQ(unbound["running"], false);
  EXPECT_FALSE(host_->channel(Channel::WeChat).is_running(id));

  std::optional<BotRecord> bot = store::get(Channel::WeChat, id);
  ASSERT_TRUE(bot);
  bot->auth = Auth{"tok2", ilink_.base()};
  bot->enabled = false;  // the deletion's notice needs no running bot
  ASSERT_TRUE(store::upsert(Channel::WeChat, *bot));
  EXPECT_EQ(ok("wechat_bot_delete", Json{{"id", id}}), nullptr);

  ASSERT_TRUE(ilink_.server.wait_for_requests(6));
  const auto requests = ilink_.server.requests();
  struct Case {
    std::string_view target;
    std::optional<std::string> authorization;
  };
  const Case expected[] = {
      {"/ilink/bot/get_bot_qrcode?bot_type=3", std::nullopt},
      {"/ilink/bot/get_qrcode_status?qrcode=p1", std::nullopt},
      {"/ilink/bot/msg/notifystart", "Bearer tok"},
      {"/ilink/bot/getupdates", "Bearer tok"},
      {"/ilink/bot/msg/notifystop", "Bearer tok"},
      {"/ilink/bot/msg/notifystop", "Bearer tok2"},
  };
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(requests[i].target, expected[i].target);
    EXPECT_EQ(requests[i].header("authorization"), expected[i].authorization);
  }
}

}  // namespace
}  // namespace kelvane::bot
