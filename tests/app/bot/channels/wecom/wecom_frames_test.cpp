// The WeCom long-connection frames: the frames the bot sends, byte for byte apart from their
// fresh request ids, and the reading of message callbacks and acknowledgements.
#include "app/bot/channels/wecom/wecom_frames.h"

#include <gtest/gtest.h>

#include "engine/toolkit/json.h"

namespace kelvane::bot::wecom {
namespace {

using vintrel::json::Json;

// The frame with its request id replaced by "ID", after checking it is a fresh v4 UUID.
std::string with_id_masked(const std::string& text) {
  Json frame = Json::parse(text);
  // In the 8-4-4-4-12 layout of a UUID, offset 14 (8 + 1 + 4 + 1) holds the version digit, which
  // is 4 for a random one.
  const std::string id = frame["headers"]["req_id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  frame["headers"]["req_id"] = "ID";
  return vintrel::json::dump(frame);
}

TEST(WecomFrames, TheBotsFramesAreCompactWithSortedKeysAndFreshIds) {
  EXPECT_EQ(
      with_id_masked(subscribe_frame("bot-1", "s3cret")),
      R"({"body":{"bot_id":"bot-1","secret":"s3cret"},"cmd":"aibot_subscribe","headers":{"req_id":"ID"}})");
  EXPECT_EQ(with_id_masked(ping_frame()), R"({"cmd":"ping","headers":{"req_id":"ID"}})");
  EXPECT_NE(ping_frame(), ping_frame());
  // This frame is compared as it stands: its request id is the caller's, here r-9, so nothing
  // needs masking, and spacing and key order are checked on the text itself.
  EXPECT_EQ(
      respond_frame("r-9", "st-1", "好的", true),
      R"({"body":{"msgtype":"stream","stream":{"content":"好的","finish":true,"id":"st-1"}},"cmd":"aibot_respond_msg","headers":{"req_id":"r-9"}})");
}

TEST(WecomFrames, MessageCallbacksBecomeInboundMessages) {
  struct Case {
    std::string_view name;
    std::string_view frame;
    // In order: chat, sender, text and request id. nullopt is a callback that yields no message.
    std::optional<Inbound> expected;
  };
  // Ids are trimmed, so " g1 " reads as g1, and a chat id of two spaces counts as missing, which
  // lets the sender's id stand in. Leading mentions are removed one after another, across an
  // ideographic space (U+3000) as well as plain ones; the first other word ends this, so @c
  // survives. A missing request id does not cost the message. Only the first frame carries a cmd,
  // so parse_message does not depend on it.
  const Case cases[] = {
      {"a group message to the bot",
       R"({"cmd":"aibot_msg_callback","headers":{"req_id":"r1"},"body":{"msgtype":"text","chatid":" g1 ","from":{"userid":"u1"},"text":{"content":"@bot 修一下构建"}}})",
       Inbound{"g1", "u1", "修一下构建", "r1"}},
      {"a direct message without chat id falls back to the sender",
       R"({"headers":{"req_id":"r2"},"body":{"msgtype":"text","chatid":"  ","from":{"userid":"u2"},"text":{"content":"hi"}}})",
       Inbound{"u2", "u2", "hi", "r2"}},
      {"two leading mentions go, one inside stays",
       R"({"headers":{"req_id":"r3"},"body":{"msgtype":"text","chatid":"g","from":{"userid":"u"},"text":{"content":"@a\u3000@b  ask @c now"}}})",
       Inbound{"g", "u", "ask @c now", "r3"}},
      {"no request id",
       R"({"body":{"msgtype":"text","chatid":"g","from":{"userid":"u"},"text":{"content":"x"}}})",
       Inbound{"g", "u", "x", ""}},
      {"only mentions",
       R"({"headers":{"req_id":"r"},"body":{"msgtype":"text","chatid":"g","text":{"content":"@bot @other"}}})",
       std::nullopt},
      {"not text",
       R"({"headers":{"req_id":"r"},"body":{"msgtype":"image","chatid":"g","text":{"content":"x"}}})",
       std::nullopt},
      {"no chat and no sender",
       R"({"headers":{"req_id":"r"},"body":{"msgtype":"text","text":{"content":"x"}}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_message(Json::parse(c.frame)), c.expected);
  }
}

TEST(WecomFrames, AcknowledgementsAreReadByTheSubscriptionState) {
  using A = AckOutcome;
  struct Case {
    std::string_view frame;
    // The state before the frame: errcode 0 confirms the subscription when this is false and
    // changes nothing when it is true.
    bool subscribed;
    AckOutcome expected;
  };
  // Before the subscription, a missing errcode and the non-integer 1.5 both read as -1 and count
  // as a failure. Afterwards a frame without a code is no failure. A refused subscription becomes
  // a finished sentence, while a refused reply keeps its raw code and message.
  const Case cases[] = {
      {R"({"errcode":0,"errmsg":"ok"})", false, {A::Subscribed{}}},
      {R"({"errcode":40001,"errmsg":"invalid secret"})",
       false,
       {A::SubscribeFailed{"订阅失败（errcode 40001）：invalid secret"}}},
      {R"({"errcode":40001})", false, {A::SubscribeFailed{"订阅失败（errcode 40001）：订阅失败"}}},
      {R"({"errmsg":"no"})", false, {A::SubscribeFailed{"订阅失败（errcode -1）：no"}}},
      {R"({"errcode":1.5})", false, {A::SubscribeFailed{"订阅失败（errcode -1）：订阅失败"}}},
      {R"({"errcode":0})", true, {A::Nothing{}}},
      {R"({"headers":{"req_id":"p"}})", true, {A::Nothing{}}},
      {R"({"errcode":600,"errmsg":"stream expired"})",
       true,
       {A::ReplyFailed{600, "stream expired"}}},
      {R"({"errcode":600})", true, {A::ReplyFailed{600, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frame) + (c.subscribed ? " subscribed" : ""));
    EXPECT_EQ(handle_ack(Json::parse(c.frame), c.subscribed), c.expected);
  }
}

TEST(WecomFrames, StaleOutgoingFramesAreDroppedWithoutWaiting) {
  auto [sender, receiver] = vintrel::Channel<std::string>::open();
  ASSERT_FALSE(sender.send("a"));
  ASSERT_FALSE(sender.send("b"));
  drain_stale_outgoing(receiver);
  EXPECT_FALSE(receiver.try_receive());
  // Draining leaves the channel open, so a frame queued afterwards still arrives, and arrives
  // first.
  ASSERT_FALSE(sender.send("c"));
  EXPECT_EQ(receiver.try_receive().value(), "c");
}

}  // namespace
}  // namespace kelvane::bot::wecom
