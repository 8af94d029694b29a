// The DingTalk bot's run loop against loopback fakes of DingTalk's open API (HTTPS), its stream
// gateway (TLS WebSocket) and a session webhook, all under the test's own authority: the
// registration, frame answers, bot messages through the bridge to agent turns on a scripted
// model, replies posted to the webhook (and refused for an address off the platform's hosts),
// failures and reconnection after the pauses on the manual clock.
#include "app/bot/channels/dingtalk/dingtalk_service.h"

#include <gtest/gtest.h>

#include "app/bot/channels/connection/reconnect.h"
#include "app/bot/channels/dingtalk/dingtalk_frames.h"
#include "engine/toolkit/json.h"
#include "tests/app/bot/channels/bot_run_fixture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_websocket_server.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::ScriptedReply;
using kelvane::testing::WsPeer;
using vintrel::json::Json;

// Public: the table of failures below acts on the fixture from its cases.
class DingtalkBotTest : public BotRunTest {
 public:
  DingtalkBotTest() : BotRunTest(Channel::DingTalk) {}

  void start_bot() {
    start([this](RunContext& run) {
      dingtalk::run_ws_loop(run.config(), run,
                       {.api_base = api_.localhost_url(""),
                        .webhook_host_suffix = "localhost",
                        .extra_root_pem = ca_.certificate_pem()});
    });
  }

  void answer_registration() {
    api_.push(ConnectionScript::respond(
        200,
        vintrel::json::dump(Json{{"endpoint", gateway_.url("/connect")}, {"ticket", "tk-1"}})));
  }

  // The gateway's side of the next stream connection.
  std::shared_ptr<WsPeer> connected_peer() {
    auto peer = gateway_.next_peer();
    EXPECT_TRUE(peer);
    if (!peer) return nullptr;
    EXPECT_EQ(peer->target(), "/connect?ticket=tk-1");
    EXPECT_TRUE(wait_status(kConnected));
    return peer;
  }

  static std::string frame(std::string_view type, std::string_view topic, std::string_view id,
                           std::optional<std::string> data) {
    Json out = {
        {"specVersion", "1.0"},
        {"type", type},
        {"headers", {{"topic", topic}, {"messageId", id}, {"contentType", "application/json"}}}};
    if (data) out["data"] = *data;
    return vintrel::json::dump(out);
  }

  std::string bot_message(std::string_view text, std::string_view webhook) const {
    return vintrel::json::dump(Json{{"msgtype", "text"},
                                    {"conversationId", "cid-1"},
                                    {"senderStaffId", "u1"},
                                    {"sessionWebhook", webhook},
                                    {"text", {{"content", text}}}});
  }

  // The gateway's view of the bot's next answer: (messageId, data).
  static std::optional<std::pair<std::string, std::string>> answer(WsPeer& peer) {
    auto text = peer.next_text();
    if (!text) return std::nullopt;
    const Json frame = Json::parse(*text);
    EXPECT_EQ(frame["code"], 200);
    EXPECT_EQ(frame["message"], "OK");
    EXPECT_EQ(frame["headers"]["contentType"], "application/json");
    return std::pair<std::string, std::string>{frame["headers"]["messageId"], frame["data"]};
  }

  LoopbackHttpServer api_{ca_.issue({"localhost"}, {"127.0.0.1"})};
  LoopbackHttpServer webhook_{ca_.issue({"localhost"}, {"127.0.0.1"})};
  kelvane::testing::LoopbackWebSocketServer gateway_{ca_.issue({"localhost"}, {"127.0.0.1"})};
};

TEST_F(DingtalkBotTest, ABotMessageRunsAnAgentTurnAndTheReplyGoesToItsWebhook) {
  answer_registration();
  start_bot();
  auto peer = connected_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(api_.wait_for_requests(1));
  const auto registration = api_.requests()[0];
  EXPECT_EQ(registration.method, "POST");
  EXPECT_EQ(registration.target, "/v1.0/gateway/connections/open");
  EXPECT_EQ(registration.header("content-type"), "application/json");
  EXPECT_EQ(registration.body, dingtalk::registration_body("bot-key", "s3cret"));

  struct Case {
    std::string_view name;
    std::string frame;
    std::optional<std::string> answer_data;  // none: no answer
  };
  const Case frames[] = {
      {"a SYSTEM ping without data", frame("SYSTEM", "ping", "p1", std::nullopt), "{}"},
      {"a SYSTEM ping with data", frame("SYSTEM", "ping", "p2", R"({"opaque":"x"})"),
       R"({"opaque":"x"})"},
      {"another SYSTEM topic", frame("SYSTEM", "KEEPALIVE", "k1", "{}"), std::nullopt},
      {"a callback of another topic",
       frame("CALLBACK", "/v1.0/card/instances/callback", "c1", "{}"), R"({"response":null})"},
      {"a bot message that is not text",
       frame("CALLBACK", "/v1.0/im/bot/messages/get", "m0", R"({"msgtype":"picture"})"),
       R"({"response":null})"},
  };
  for (const Case& c : frames) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer->send_text(c.frame));
    if (!c.answer_data) continue;
    auto got = answer(*peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, Json::parse(c.frame)["headers"]["messageId"]);
    EXPECT_EQ(got->second, *c.answer_data);
  }

  // A new chat is greeted, then a turn runs; each message is answered on the stream first.
  webhook_.push(ConnectionScript::respond(200, R"({"errcode":0,"errmsg":"ok"})"));
  webhook_.push(ConnectionScript::respond(500, "<html>busy</html>"));
  provider_->push(ScriptedReply::text("Build fixed."));
  const std::string hook = webhook_.localhost_url("/robot/sendBySession?session=s1");
  for (std::string_view text : {"hello", "fix the build"}) {
    SCOPED_TRACE(text);
    const std::string id = "m-" + std::string(text);
    ASSERT_TRUE(peer->send_text(
        frame("CALLBACK", dingtalk::kTopicBotMessage, id, bot_message(text, hook))));
    auto got = answer(*peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, id);
    EXPECT_EQ(got->second, R"({"response":null})");
  }
  ASSERT_TRUE(webhook_.wait_for_requests(2));
  const auto posts = webhook_.requests();
  EXPECT_EQ(posts[0].target, "/robot/sendBySession?session=s1");
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
  EXPECT_FALSE(posts[0].header("authorization"));
  EXPECT_TRUE(Json::parse(posts[0].body)["text"]["content"].get<std::string>().starts_with("钉钉"))
      << posts[0].body;
  EXPECT_EQ(posts[1].body, R"({"msgtype":"text","text":{"content":"Build fixed."}})");

  // The gateway's WebSocket ping is answered with its payload.
  ASSERT_TRUE(peer->send_ping("gw"));
  EXPECT_EQ(peer->next(), (websocket::WsEvent{websocket::WsEvent::Kind::Pong, "gw"}));
}

TEST_F(DingtalkBotTest, ARepliesAddressOffThePlatformsHostsIsRefused) {
  answer_registration();
  start_bot();
  auto peer = connected_peer();
  ASSERT_TRUE(peer);
  webhook_.push(ConnectionScript::respond(200, "{}"));
  const std::string good = webhook_.localhost_url("/robot/send?session=ok");
  const std::string refused[] = {
      "http://localhost:" + std::to_string(webhook_.port()) + "/robot/send?session=plain",
      webhook_.url("/robot/send?session=by-address"),  // https, but 127.0.0.1 is not "localhost"
      "https://localhost.evil.example:" + std::to_string(webhook_.port()) + "/x",
  };
  int n = 0;
  for (const std::string& hook : refused) {
    SCOPED_TRACE(hook);
    ASSERT_TRUE(peer->send_text(frame("CALLBACK", dingtalk::kTopicBotMessage,
                                      "r" + std::to_string(n++), bot_message("hello", hook))));
    ASSERT_TRUE(answer(*peer));
  }
  ASSERT_TRUE(peer->send_text(
      frame("CALLBACK", dingtalk::kTopicBotMessage, "ok", bot_message("hello again", good))));
  ASSERT_TRUE(answer(*peer));
  // The worker takes messages in order: the first post the webhook sees is the good one's.
  ASSERT_TRUE(webhook_.wait_for_requests(1));
  EXPECT_EQ(webhook_.requests()[0].target, "/robot/send?session=ok");
  EXPECT_EQ(webhook_.requests().size(), 1u);
}

TEST_F(DingtalkBotTest, FailuresAndEndsReconnectAfterTheirPauses) {
  struct Case {
    std::string_view name;
    int registration_status;
    std::string registration_body;
    void (*end)(WsPeer&);  // for a registration that opens a stream
    ConnStatus status;
    std::chrono::seconds pause;
  };
  const std::string stream =
      vintrel::json::dump(Json{{"endpoint", gateway_.url("/connect")}, {"ticket", "tk-1"}});
  const Case cases[] = {
      {"a SYSTEM disconnect", 200, stream,
       [](WsPeer& peer) { ASSERT_TRUE(peer.send_text(frame("SYSTEM", "disconnect", "d1", "{}"))); },
       kReconnecting, kReconnectPause},
      {"a dropped stream", 200, stream, [](WsPeer& peer) { peer.drop(); }, kReconnecting,
       kReconnectPause},
      {"a refused registration",
       403,
       R"({"code":"forbidden"})",
       nullptr,
       {ConnStatus::Kind::Error,
        R"(注册 Stream 连接失败（HTTP 403 Forbidden）：{"code":"forbidden"})"},
       kDingtalkFailurePause},
      {"an answer that is not JSON",
       200,
       "<xml/>",
       nullptr,
       {ConnStatus::Kind::Error, ""},
       kDingtalkFailurePause},
      {"an empty endpoint",
       200,
       vintrel::json::dump(Json{{"endpoint", ""}, {"ticket", "tk-1"}}),
       nullptr,
       {ConnStatus::Kind::Error, "注册响应缺少 endpoint"},
       kDingtalkFailurePause},
      {"no ticket",
       200,
       R"({"endpoint":"wss://localhost:1/"})",
       nullptr,
       {ConnStatus::Kind::Error, "注册响应缺少 ticket"},
       kDingtalkFailurePause},
  };
  // Every registration's answer is ready before the loop can ask for it.
  for (const Case& c : cases)
    api_.push(ConnectionScript::respond(c.registration_status, c.registration_body));
  answer_registration();
  start_bot();
  std::size_t registrations = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++registrations;
    ASSERT_TRUE(api_.wait_for_requests(registrations));
    if (c.end != nullptr) {
      auto peer = connected_peer();
      ASSERT_TRUE(peer);
      c.end(*peer);
    }
    if (c.status.kind == ConnStatus::Kind::Error && c.status.error.empty()) {
      std::unique_lock lock(status_mutex_);
      ASSERT_TRUE(changed_.wait_for(lock, kelvane::testing::kRealTimeLimit, [&] {
        return statuses_.back().kind == ConnStatus::Kind::Error;
      }));
      EXPECT_TRUE(statuses_.back().error.starts_with("解析 Stream 注册响应失败："));
      EXPECT_TRUE(statuses_.back().error.ends_with("（原文：<xml/>）")) << statuses_.back().error;
    } else {
      ASSERT_TRUE(wait_status(c.status));
    }
    clock_.wait_for_sleepers(1);
    // Not a moment before the pause is over.
    clock_.advance(c.pause - std::chrono::milliseconds(1));
    EXPECT_EQ(api_.requests().size(), registrations);
    clock_.advance(std::chrono::milliseconds(1));
  }
  // After the last pause the loop registers once more.
  ASSERT_TRUE(api_.wait_for_requests(registrations + 1));
  EXPECT_TRUE(connected_peer());
}

TEST_F(DingtalkBotTest, ABotWithoutASecretReportsItAndMakesNoRequest) {
  bot_.secret = "";
  bot_.secret_env = "KELVANE_TEST_SECRET_NOBODY_SETS";
  start_bot();
  join();
  EXPECT_EQ(statuses(), (std::vector<ConnStatus>{{ConnStatus::Kind::Error, "缺少 AppSecret"}}));
  EXPECT_EQ(api_.connections(), 0u);
}

// The states the settings show read in the interface language of the moment each is set; what
// the platform or the client said stays as they said it.
TEST_F(DingtalkBotTest, TheStatusReadsInTheInterfaceLanguage) {
  using vintrel::i18n::Locale;
  struct Case {
    std::string_view name;
    Locale locale;
    int registration_status;
    std::string registration_body;
    std::string_view starts;  // the status, or its start when the client's words follow
    std::string_view ends;
  };
  const std::string unreachable = vintrel::json::dump(
      Json{{"endpoint", "wss://127.0.0.1:" + std::to_string(kelvane::testing::closed_port())},
           {"ticket", "tk-1"}});
  const std::string stream =
      vintrel::json::dump(Json{{"endpoint", gateway_.url("/connect")}, {"ticket", "tk-1"}});
  const Case cases[] = {
      {"refused in Chinese", Locale::SimplifiedChinese, 403, "no",
       "注册 Stream 连接失败（HTTP 403 Forbidden）：no", ""},
      {"refused in English", Locale::English, 403, "no",
       "Registering the Stream connection failed (HTTP 403 Forbidden): no", ""},
      {"unreadable", Locale::English, 200, "<xml/>",
       "The Stream registration answer could not be read: ", " (as received: <xml/>)"},
      {"no endpoint", Locale::English, 200, R"({"ticket":"tk-1"})",
       "The registration answer has no endpoint", ""},
      {"no ticket", Locale::English, 200, R"({"endpoint":"wss://localhost:1/"})",
       "The registration answer has no ticket", ""},
      {"unreachable in Chinese", Locale::SimplifiedChinese, 200, unreachable,
       "连接 Stream 网关失败：", ""},
      {"unreachable in English", Locale::English, 200, unreachable,
       "Connecting to the Stream gateway failed: ", ""},
      {"silent in Chinese", Locale::SimplifiedChinese, 200, stream,
       "Stream 读取失败：10 分钟内没有收到任何数据", ""},
      {"silent in English", Locale::English, 200, stream,
       "Reading the Stream failed: no data came within 10 minutes", ""},
  };
  for (const Case& c : cases)
    api_.push(ConnectionScript::respond(c.registration_status, c.registration_body));
  kelvane::testing::ScopedLocale restored(vintrel::i18n::current_locale());
  start_bot();
  std::size_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vintrel::i18n::set_locale(c.locale);
    // Each attempt after the first waits out the pause of the one before.
    if (number > 0) {
      ASSERT_TRUE(sleepers_fall_to(1));
      clock_.advance(kDingtalkFailurePause);
    }
    EXPECT_EQ(status_number(++number), (ConnStatus{ConnStatus::Kind::Connecting, ""}));
    std::shared_ptr<WsPeer> peer;  // held open until the silence ends it
    if (c.registration_body == stream) {
      peer = gateway_.next_peer();
      ASSERT_TRUE(peer);
      EXPECT_EQ(status_number(++number), kConnected);
      ASSERT_TRUE(sleepers_fall_to(1));
      clock_.advance(kDingtalkSilenceLimit);
    }
    const std::optional<ConnStatus> failed = status_number(++number);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, ConnStatus::Kind::Error);
    EXPECT_TRUE(failed->error.starts_with(c.starts)) << failed->error;
    EXPECT_TRUE(failed->error.ends_with(c.ends)) << failed->error;
  }
  stop();
  bot_.secret = "";
  bot_.secret_env = "KELVANE_TEST_SECRET_NOBODY_SETS";
  for (const auto& [locale, text] : {std::pair{Locale::SimplifiedChinese, "缺少 AppSecret"},
                                     std::pair{Locale::English, "The AppSecret is missing"}}) {
    vintrel::i18n::set_locale(locale);
    start_bot();
    join();
    EXPECT_EQ(statuses().back(), (ConnStatus{ConnStatus::Kind::Error, text}));
  }
}

}  // namespace
}  // namespace kelvane::bot
