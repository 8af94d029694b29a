// The bots that hold a socket to their platform, through the bot commands and their run loops: a
// WeCom bot against a fake of WeCom's gateway, a DingTalk bot against fakes of DingTalk's services.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/bot/channels/dingtalk/dingtalk_frames.h"
#include "engine/toolkit/json.h"
#include "tests/app/lib/commands/bots/connected_bots_fixture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_websocket_server.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::ScriptedReply;
using kelvane::testing::WsPeer;
using testing::ConnectedBotsTest;
using vintrel::json::Json;

// True once the bot's side of `peer` has closed or dropped the connection; false when it is still
// open after the real-time limit.
bool connection_ends(WsPeer& peer) {
  using Kind = websocket::WsEvent::Kind;
  while (std::optional<websocket::WsEvent> event = peer.next()) {
    if (event->kind == Kind::Close || event->kind == Kind::End || event->kind == Kind::ReadError) {
      return true;
    }
  }
  return false;
}

// The secret starts the bot, which subscribes and shows connected once WeCom acknowledges; a
// message runs a whole turn and its reply is streamed back on the socket; delete stops it.
TEST_F(ConnectedBotsTest, AWecomBotConnectsAnswersAndStops) {
  const std::string id = create(Channel::WeCom, "u1");
  EXPECT_EQ(ok("wecom_bot_update",
               Json{{"id", id}, {"patch", credentials(Channel::WeCom)}})["configured"],
            true);
  std::shared_ptr<WsPeer> peer = wecom_gateway_.next_peer();
  ASSERT_TRUE(peer);
  const std::optional<std::string> subscribe = peer->next_text();
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(Json::parse(*subscribe)["body"], (Json{{"bot_id", "bot-key"}, {"secret", "s3cret"}}));
  ASSERT_TRUE(peer->send_text(R"({"headers":{"req_id":"s"},"errcode":0,"errmsg":"ok"})"));
  ASSERT_TRUE(statuses_.wait_for(ConnStatus::Kind::Connected));
  const Json connected = listed("wecom", id);
  EXPECT_EQ(connected["status"], "connected") << connected.dump();
  EXPECT_EQ(connected["running"], true);

  provider_->push(ScriptedReply::text("Build fixed."));
  struct Case {
    std::string_view text;
    std::string_view reply_start;
  };
  const Case messages[] = {
      {"hello", "企业微信"},  // a new chat is greeted first
      {"fix the build", "Build fixed."},
  };
  for (const Case& c : messages) {
    SCOPED_TRACE(c.text);
    const std::string req_id = "r-" + std::string(c.text);
    ASSERT_TRUE(peer->send_text(vintrel::json::dump(Json{{"cmd", "aibot_msg_callback"},
                                                         {"headers", {{"req_id", req_id}}},
                                                         {"body",
                                                          {{"msgtype", "text"},
                                                           {"chatid", "g1"},
                                                           {"from", {{"userid", "u1"}}},
                                                           {"text", {{"content", c.text}}}}}})));
    const std::optional<std::string> reply = peer->next_text();
    ASSERT_TRUE(reply);
    const Json frame = Json::parse(*reply);
    EXPECT_EQ(frame["cmd"], "aibot_respond_msg") << *reply;
    EXPECT_EQ(frame["headers"]["req_id"], req_id);
    EXPECT_EQ(frame["body"]["stream"]["finish"], true);
    EXPECT_TRUE(frame["body"]["stream"]["content"].get<std::string>().starts_with(c.reply_start))
        << *reply;
  }
  EXPECT_EQ(builds_.load(), 1);

  delete_bot(Channel::WeCom, id);
  EXPECT_TRUE(connection_ends(*peer));
}

// The secret starts the bot, which registers a stream connection and shows connected on the
// gateway the registration named; a message runs a whole turn and its reply is posted to the
// message's session webhook; delete stops it.
TEST_F(ConnectedBotsTest, ADingtalkBotConnectsAnswersAndStops) {
  const std::string id = create(Channel::DingTalk, "u1");
  dingtalk_api_.push(ConnectionScript::respond(
      200, vintrel::json::dump(
               Json{{"endpoint", dingtalk_gateway_.url("/connect")}, {"ticket", "tk-1"}})));
  EXPECT_EQ(ok("dingtalk_bot_update",
               Json{{"id", id}, {"patch", credentials(Channel::DingTalk)}})["configured"],
            true);
  std::shared_ptr<WsPeer> peer = dingtalk_gateway_.next_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/connect?ticket=tk-1");
  ASSERT_TRUE(statuses_.wait_for(ConnStatus::Kind::Connected));
  ASSERT_TRUE(dingtalk_api_.wait_for_requests(1));
  EXPECT_EQ(dingtalk_api_.requests()[0].body, dingtalk::registration_body("bot-key", "s3cret"));
  const Json connected = listed("dingtalk", id);
  EXPECT_EQ(connected["status"], "connected") << connected.dump();
  EXPECT_EQ(connected["running"], true);

  dingtalk_webhook_.push(ConnectionScript::respond(200, R"({"errcode":0,"errmsg":"ok"})"));
  dingtalk_webhook_.push(ConnectionScript::respond(200, R"({"errcode":0,"errmsg":"ok"})"));
  provider_->push(ScriptedReply::text("Build fixed."));
  const std::string hook = dingtalk_webhook_.localhost_url("/robot/sendBySession?session=s1");
  for (std::string_view text : {"hello", "fix the build"}) {
    SCOPED_TRACE(text);
    const std::string message_id = "m-" + std::string(text);
    const Json message = {{"msgtype", "text"},
                          {"conversationId", "cid-1"},
                          {"senderStaffId", "u1"},
                          {"sessionWebhook", hook},
                          {"text", {{"content", text}}}};
    ASSERT_TRUE(peer->send_text(vintrel::json::dump(Json{{"specVersion", "1.0"},
                                                         {"type", "CALLBACK"},
                                                         {"headers",
                                                          {{"topic", dingtalk::kTopicBotMessage},
                                                           {"messageId", message_id},
                                                           {"contentType", "application/json"}}},
                                                         {"data", vintrel::json::dump(message)}})));
    const std::optional<std::string> answer = peer->next_text();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(*answer)["headers"]["messageId"], message_id) << *answer;
  }
  ASSERT_TRUE(dingtalk_webhook_.wait_for_requests(2));
  const auto posts = dingtalk_webhook_.requests();
  EXPECT_EQ(posts[0].target, "/robot/sendBySession?session=s1");
  EXPECT_TRUE(Json::parse(posts[0].body)["text"]["content"].get<std::string>().starts_with("钉钉"))
      << posts[0].body;
  EXPECT_EQ(posts[1].body, R"({"msgtype":"text","text":{"content":"Build fixed."}})");
  EXPECT_EQ(builds_.load(), 1);

  delete_bot(Channel::DingTalk, id);
  EXPECT_TRUE(connection_ends(*peer));
}

}  // namespace
}  // namespace kelvane::bot
