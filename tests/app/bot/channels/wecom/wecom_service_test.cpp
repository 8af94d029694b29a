// The WeCom bot's run loop against a loopback fake of WeCom's AI-bot gateway (TLS WebSocket,
// the test's own authority): subscription, message callbacks through the bridge to agent turns on
// a scripted model, streamed replies, heartbeats, pings, and reconnection after the pauses. Every
// pause, heartbeat and the reply's placeholder run on the manual clock.
#include "app/bot/channels/wecom/wecom_service.h"

#include <gtest/gtest.h>

#include "app/bot/channels/connection/reconnect.h"
#include "engine/toolkit/json.h"
#include "tests/app/bot/channels/bot_run_fixture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_websocket_server.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ScriptedReply;
using kelvane::testing::WsPeer;
using vintrel::json::Json;
using websocket::WsEvent;

constexpr ConnStatus kConnecting{ConnStatus::Kind::Connecting, ""};

class WecomBotTest : public BotRunTest {
 protected:
  WecomBotTest() : BotRunTest(Channel::WeCom) {}

  void start_bot() {
    start([this](RunContext& run) {
      wecom::run_ws_loop(run.config(), run,
                    {.gateway_url = gateway_.url(""), .extra_root_pem = ca_.certificate_pem()});
    });
  }

  // The next connection, its subscription checked.
  std::shared_ptr<WsPeer> subscribing_peer() {
    auto peer = gateway_.next_peer();
    EXPECT_TRUE(peer);
    if (!peer) return nullptr;
    EXPECT_EQ(peer->target(), "/");
    auto frame = peer->next_text();
    EXPECT_TRUE(frame);
    if (!frame) return nullptr;
    const Json subscribe = Json::parse(*frame);
    EXPECT_EQ(subscribe["cmd"], "aibot_subscribe");
    EXPECT_EQ(subscribe["body"], (Json{{"bot_id", "bot-key"}, {"secret", "s3cret"}}));
    return peer;
  }

  std::shared_ptr<WsPeer> subscribed_peer() {
    auto peer = subscribing_peer();
    if (!peer) return nullptr;
    EXPECT_TRUE(peer->send_text(R"({"headers":{"req_id":"x"},"errcode":0,"errmsg":"ok"})"));
    EXPECT_TRUE(wait_status(kConnected));
    return peer;
  }

  static std::string callback(std::string_view req_id, std::string_view text) {
    return vintrel::json::dump(Json{{"cmd", "aibot_msg_callback"},
                                    {"headers", {{"req_id", req_id}}},
                                    {"body",
                                     {{"msgtype", "text"},
                                      {"chatid", "g1"},
                                      {"from", {{"userid", "u1"}}},
                                      {"text", {{"content", text}}}}}});
  }

  // The next reply piece: (req_id, stream id, content, finish).
  struct Piece {
    std::string req_id;
    std::string stream;
    std::string content;
    bool finish = false;
  };
  static std::optional<Piece> piece(WsPeer& peer) {
    auto text = peer.next_text();
    if (!text) return std::nullopt;
    const Json frame = Json::parse(*text);
    EXPECT_EQ(frame["cmd"], "aibot_respond_msg") << *text;
    const Json& stream = frame["body"]["stream"];
    EXPECT_EQ(frame["body"]["msgtype"], "stream");
    return Piece{frame["headers"]["req_id"], stream["id"], stream["content"], stream["finish"]};
  }

  kelvane::testing::LoopbackWebSocketServer gateway_{ca_.issue({"localhost"}, {"127.0.0.1"})};
};

TEST_F(WecomBotTest, AMessageRunsAnAgentTurnAndTheReplyIsStreamedBack) {
  start_bot();
  auto peer = subscribing_peer();
  ASSERT_TRUE(peer);
  // Before the acknowledgement a callback is ignored.
  ASSERT_TRUE(peer->send_text(callback("early", "too soon")));
  ASSERT_TRUE(peer->send_text(R"({"errcode":0,"errmsg":"ok"})"));
  ASSERT_TRUE(wait_status(kConnected));

  // A new chat is greeted first.
  ASSERT_TRUE(peer->send_text(callback("r1", "@Kelvane hello")));
  auto greeting = piece(*peer);
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->req_id, "r1");
  EXPECT_TRUE(greeting->finish);
  EXPECT_TRUE(greeting->content.starts_with("企业微信")) << greeting->content;

  // A quick reply is one piece: the clock never reaches the placeholder's 400 ms.
  provider_->push(ScriptedReply::text("Build fixed."));
  ASSERT_TRUE(peer->send_text(callback("r2", "fix the build")));
  auto quick = piece(*peer);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->req_id, "r2");
  EXPECT_EQ(quick->content, "Build fixed.");
  EXPECT_TRUE(quick->finish);
  EXPECT_NE(quick->stream, greeting->stream);
  EXPECT_EQ(provider_->requests().size(), 1u);

  // A slow one is announced after 400 ms, then finished on the same stream.
  auto [feed, live] = ScriptedReply::live();
  provider_->push(std::move(live));
  ASSERT_TRUE(peer->send_text(callback("r3", "and the tests")));
  // The turn runs (so the last message's timer is gone and this one's is started); then the
  // loop's heartbeat wait and this message's timer both wait on the clock.
  ASSERT_TRUE(provider_->wait_for_requests(2));
  clock_.wait_for_sleepers(2);
  clock_.advance(kWecomPlaceholderDelay);
  auto placeholder = piece(*peer);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->req_id, "r3");
  EXPECT_EQ(placeholder->content, kWecomPlaceholder);
  EXPECT_FALSE(placeholder->finish);
  ASSERT_FALSE(feed.send(vintrel::kernel::StreamEvent::TextDelta{"Tests pass."}));
  ASSERT_FALSE(feed.send(vintrel::kernel::StreamEvent::Done{}));
  feed.close();
  auto last = piece(*peer);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->req_id, "r3");
  EXPECT_EQ(last->stream, placeholder->stream);
  EXPECT_EQ(last->content, "Tests pass.");
  EXPECT_TRUE(last->finish);
  EXPECT_TRUE(peer->quiet());
}

TEST_F(WecomBotTest, HeartbeatsFollowTheSubscriptionAndPingsAreAnswered) {
  start_bot();
  auto peer = subscribing_peer();
  ASSERT_TRUE(peer);
  // No heartbeat before the acknowledgement, however long it takes (within its limit).
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(45));
  ASSERT_TRUE(peer->send_text(R"({"errcode":0})"));
  ASSERT_TRUE(wait_status(kConnected));
  // The first heartbeat was due 30 s after the subscription: it goes out at once.
  auto first = peer->next_text();
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(*first)["cmd"], "ping");
  clock_.wait_for_sleepers(1);
  clock_.advance(kWecomHeartbeat);
  auto second = peer->next_text();
  ASSERT_TRUE(second);
  EXPECT_EQ(Json::parse(*second)["cmd"], "ping");
  EXPECT_NE(Json::parse(*first)["headers"]["req_id"], Json::parse(*second)["headers"]["req_id"]);
  // Heartbeat acknowledgements change nothing.
  ASSERT_TRUE(peer->send_text(R"({"headers":{"req_id":"p"},"errcode":0})"));

  ASSERT_TRUE(peer->send_ping("gw"));
  EXPECT_EQ(peer->next(), (WsEvent{WsEvent::Kind::Pong, "gw"}));
}

TEST_F(WecomBotTest, EndsAndFailuresReconnectAfterTheirPauses) {
  start_bot();
  struct Case {
    std::string_view name;
    void (*end)(WsPeer&);
    ConnStatus status;
    std::chrono::seconds pause;
  };
  const Case cases[] = {
      {"a dropped connection", [](WsPeer& peer) { peer.drop(); }, kReconnecting, kReconnectPause},
      {"a close", [](WsPeer& peer) { EXPECT_TRUE(peer.close()); }, kReconnecting, kReconnectPause},
      {"a refused subscription",
       [](WsPeer& peer) { EXPECT_TRUE(peer.send_text(R"({"errcode":40013})")); },
       {ConnStatus::Kind::Error, "订阅失败（errcode 40013）：订阅失败"},
       kWecomFailurePause},
      {"a refused subscription without a code",
       [](WsPeer& peer) { EXPECT_TRUE(peer.send_text(R"({"errmsg":"bad secret"})")); },
       {ConnStatus::Kind::Error, "订阅失败（errcode -1）：bad secret"},
       kWecomFailurePause},
  };
  auto peer = subscribing_peer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer);
    c.end(*peer);
    ASSERT_TRUE(wait_status(c.status));
    clock_.wait_for_sleepers(1);
    // Not a moment before the pause is over.
    clock_.advance(c.pause - std::chrono::milliseconds(1));
    EXPECT_TRUE(gateway_.no_new_peer());
    EXPECT_EQ(statuses().back(), c.status);
    clock_.advance(std::chrono::milliseconds(1));
    peer = subscribing_peer();
  }
  ASSERT_TRUE(peer);
  EXPECT_TRUE(wait_status(kConnecting));
}

TEST_F(WecomBotTest, RepliesQueuedForABrokenConnectionAreNotSentOnTheNextOne) {
  start_bot();
  auto peer = subscribed_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->send_text(callback("r1", "hello")));
  ASSERT_TRUE(piece(*peer));  // the greeting
  auto [feed, live] = ScriptedReply::live();
  provider_->push(std::move(live));
  ASSERT_TRUE(peer->send_text(callback("r2", "slow work")));
  ASSERT_TRUE(provider_->wait_for_requests(1));
  peer->drop();
  ASSERT_TRUE(wait_status(kReconnecting));
  clock_.wait_for_sleepers(2);  // the loop's pause and the placeholder's timer
  // The reply is ready while the loop pauses; its frame waits in the queue.
  ASSERT_FALSE(feed.send(vintrel::kernel::StreamEvent::TextDelta{"late"}));
  ASSERT_FALSE(feed.send(vintrel::kernel::StreamEvent::Done{}));
  feed.close();
  // The placeholder's timer ends once the reply is queued; only the loop's pause is left.
  ASSERT_TRUE(sleepers_fall_to(1));
  clock_.advance(kReconnectPause);
  auto next = subscribed_peer();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->send_ping("after"));
  EXPECT_EQ(next->next(), (WsEvent{WsEvent::Kind::Pong, "after"}));
  EXPECT_TRUE(next->quiet());
}

TEST_F(WecomBotTest, ABotWithoutASecretReportsItAndEnds) {
  bot_.secret = "";
  bot_.secret_env = "KELVANE_TEST_SECRET_NOBODY_SETS";
  start_bot();
  join();
  EXPECT_EQ(statuses(), (std::vector<ConnStatus>{{ConnStatus::Kind::Error, "缺少 Secret"}}));
  EXPECT_TRUE(gateway_.no_new_peer());
}

// The states the settings show read in the interface language of the moment each is set; what
// the gateway said stays as it said it.
TEST_F(WecomBotTest, TheStatusReadsInTheInterfaceLanguage) {
  using vintrel::i18n::Locale;
  start_bot();
  struct Case {
    std::string_view name;
    Locale locale;
    std::string_view answer;  // none: the subscription is never confirmed
    std::string_view status;
  };
  const Case cases[] = {
      {"refused in Chinese", Locale::SimplifiedChinese, R"({"errcode":40013})",
       "订阅失败（errcode 40013）：订阅失败"},
      {"refused in English", Locale::English, R"({"errcode":40013})",
       "The subscription failed (errcode 40013): the subscription failed"},
      {"refused with the gateway's words", Locale::English, R"({"errmsg":"bad secret"})",
       "The subscription failed (errcode -1): bad secret"},
      {"unconfirmed in Chinese", Locale::SimplifiedChinese, "",
       "订阅失败：60 秒内没有收到订阅确认"},
      {"unconfirmed in English", Locale::English, "",
       "The subscription failed: no confirmation came within 60 seconds"},
  };
  auto peer = subscribing_peer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer);
    kelvane::testing::ScopedLocale language(c.locale);
    if (c.answer.empty()) {
      clock_.wait_for_sleepers(1);
      clock_.advance(kWecomSubscribeTimeout);
    } else {
      ASSERT_TRUE(peer->send_text(std::string(c.answer)));
    }
    const ConnStatus failed{ConnStatus::Kind::Error, std::string(c.status)};
    ASSERT_TRUE(wait_status(failed)) << statuses().back().error;
    ASSERT_TRUE(sleepers_fall_to(1));
    clock_.advance(kWecomFailurePause);
    peer = subscribing_peer();
  }
}

// A gateway that cannot be reached and a bot without a secret, in either language.
TEST_F(WecomBotTest, TheEndsBeforeASubscriptionReadInTheInterfaceLanguage) {
  using vintrel::i18n::Locale;
  struct Case {
    Locale locale;
    std::string_view unreachable;  // the client's own words follow
    std::string_view no_secret;
  };
  const Case cases[] = {
      {Locale::SimplifiedChinese, "连接长连接网关失败：", "缺少 Secret"},
      {Locale::English,
       "Connecting to the long-connection gateway failed: ", "The Secret is missing"},
  };
  const std::string url =
      "wss://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()) + "/";
  start([url](RunContext& run) {
    wecom::run_ws_loop(run.config(), run, {.gateway_url = url, .extra_root_pem = {}});
  });
  std::size_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_secret);
    kelvane::testing::ScopedLocale language(c.locale);
    // Each attempt after the first waits out the pause of the one before.
    if (number > 0) {
      ASSERT_TRUE(sleepers_fall_to(1));
      clock_.advance(kWecomFailurePause);
    }
    EXPECT_EQ(status_number(++number), kConnecting);
    const std::optional<ConnStatus> failed = status_number(++number);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, ConnStatus::Kind::Error);
    EXPECT_TRUE(failed->error.starts_with(c.unreachable)) << failed->error;
    EXPECT_GT(failed->error.size(), c.unreachable.size());
  }
  stop();
  bot_.secret = "";
  bot_.secret_env = "KELVANE_TEST_SECRET_NOBODY_SETS";
  for (const Case& c : cases) {
    kelvane::testing::ScopedLocale language(c.locale);
    start_bot();
    join();
    EXPECT_EQ(statuses().back(), (ConnStatus{ConnStatus::Kind::Error, std::string(c.no_secret)}));
  }
}

}  // namespace
}  // namespace kelvane::bot
