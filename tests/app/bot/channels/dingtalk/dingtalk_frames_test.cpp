// The DingTalk stream-mode pieces: the registration request, the gateway's frames and their
// responses, bot-message callbacks, reply bodies and the check of a reply address.
#include "app/bot/channels/dingtalk/dingtalk_frames.h"

#include <gtest/gtest.h>

namespace kelvane::bot::dingtalk {
namespace {

TEST(DingtalkFrames, TheRequestsAndResponsesAreCompactJsonInTheirOrder) {
  EXPECT_EQ(
      registration_body("ding-key", "sec"),
      R"({"clientId":"ding-key","clientSecret":"sec","localIp":"127.0.0.1","subscriptions":[{"topic":"*","type":"SYSTEM"},{"topic":"/v1.0/im/bot/messages/get","type":"CALLBACK"}],"ua":"dingtalk-sdk-kelvane/1.0.0"})");
  EXPECT_EQ(
      response_frame("m-1", "{}"),
      R"({"code":200,"data":"{}","headers":{"contentType":"application/json","messageId":"m-1"},"message":"OK"})");
  EXPECT_EQ(
      response_frame("m-2", kNullResponse),
      R"({"code":200,"data":"{\"response\":null}","headers":{"contentType":"application/json","messageId":"m-2"},"message":"OK"})");
  EXPECT_EQ(reply_body("好 \"ok\""), R"({"msgtype":"text","text":{"content":"好 \"ok\""}})");
}

TEST(DingtalkFrames, BotMessagesBecomeInboundMessages) {
  struct Case {
    std::string_view name;
    std::string_view data;
    std::optional<Inbound> expected;
  };
  const Case cases[] = {
      {"a text message",
       R"({"msgtype":"text","conversationId":"cid1","senderStaffId":"staff1","senderId":"$:x","sessionWebhook":"https://oapi.dingtalk.com/robot/sendBySession?session=s","text":{"content":"  修  构建 \n"}})",
       Inbound{"cid1", "staff1", "修  构建",
               "https://oapi.dingtalk.com/robot/sendBySession?session=s"}},
      {"no staff id: the sender id",
       R"({"msgtype":"text","conversationId":"c","senderId":"$:x","sessionWebhook":"w","text":{"content":"@bot hi"}})",
       Inbound{"c", "$:x", "@bot hi", "w"}},
      {"not text", R"({"msgtype":"picture","conversationId":"c","sessionWebhook":"w"})",
       std::nullopt},
      {"only blanks",
       R"({"msgtype":"text","conversationId":"c","sessionWebhook":"w","text":{"content":"   "}})",
       std::nullopt},
      {"no webhook", R"({"msgtype":"text","conversationId":"c","text":{"content":"x"}})",
       std::nullopt},
      {"a conversation id that is not text",
       R"({"msgtype":"text","conversationId":7,"sessionWebhook":"w","text":{"content":"x"}})",
       std::nullopt},
      {"not JSON", "{oops", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_message(c.data), c.expected);
  }
}

TEST(DingtalkFrames, GatewayFramesAndRegistrationAnswersAreRead) {
  const auto frame = parse_frame(
      R"({"specVersion":"1.0","type":"SYSTEM","headers":{"topic":"ping","messageId":"m"},"data":"{\"opaque\":1}"})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, "SYSTEM");
  EXPECT_EQ(frame->topic, "ping");
  EXPECT_EQ(frame->message_id, "m");
  EXPECT_EQ(frame->data, R"({"opaque":1})");
  const auto bare = parse_frame("{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->type, "");
  EXPECT_FALSE(bare->data);
  EXPECT_FALSE(parse_frame("[1]"));
  EXPECT_FALSE(parse_frame(R"({"type":3})"));

  auto opened = parse_open_resp(R"({"endpoint":"wss://g/connect","ticket":"t","extra":1})");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->endpoint, "wss://g/connect");
  EXPECT_EQ(opened->ticket, "t");
  auto empty = parse_open_resp("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->endpoint);
  EXPECT_FALSE(parse_open_resp(R"({"endpoint":5})"));
  EXPECT_FALSE(parse_open_resp("<html>"));
}

TEST(DingtalkFrames, RepliesGoOnlyToHttpsAddressesOnThePlatformsHosts) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://oapi.dingtalk.com/robot/sendBySession?session=s", true},
      {"HTTPS://OAPI.DingTalk.com:443/robot", true},
      {"https://dingtalk.com/x", true},
      {"http://oapi.dingtalk.com/robot/sendBySession", false},
      {"https://evil.example/robot?dingtalk.com", false},
      {"https://dingtalk.com.evil.example/robot", false},
      {"https://evildingtalk.com/robot", false},
      {"https://oapi.dingtalk.com@evil.example/robot", false},
      {"https://evil.example\\@oapi.dingtalk.com/robot", false},
      {"ftp://oapi.dingtalk.com/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(webhook_allowed(c.url, "dingtalk.com"), c.allowed);
  }
  EXPECT_FALSE(webhook_allowed("https://oapi.dingtalk.com/", ""));
}

}  // namespace
}  // namespace kelvane::bot::dingtalk
