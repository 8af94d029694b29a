// The QQ channel: token lifetimes and the message filter as tables; the loop against a loopback
// QQ API (token, gateway address, passive replies over HTTPS) and gateway: identify with the
// access token, heartbeats on the manual clock, a group message that runs a whole turn, the
// cached token across a reconnect, and a refused token request.
#include "app/bot/channels/qq.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/toolkit/json.h"
#include "tests/app/bot/channels/gateway_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::ScriptedReply;
using vintrel::json::Json;

// The fixture's bot and the expected token request share this constant, and so does the log
// search, which therefore looks for the very text that was sent.
constexpr std::string_view kSecret = "app-secret";

// The life is the stated seconds less 60, but never under 60: 7200 gives 7140, 90 would give 30
// and is raised to 60, and 30 must not wrap below zero. A number may also come as text, with
// spaces around it and a leading plus. Whatever can't be read as a whole number of seconds gets
// 7140, as if 7200 had been stated; the row of twenty nines is too large for 64 bits and falls
// there too.
TEST(QqTokenLife, KeepsTheTokenAMinuteShortOfItsExpiry) {
  struct Case {
    std::string_view expires_in;
    std::optional<std::uint64_t> seconds;
    std::chrono::seconds life;
  };
  const Case cases[] = {
      {"7200", 7200, std::chrono::seconds(7140)},
      {R"("7200")", 7200, std::chrono::seconds(7140)},
      {R"("  +7200 ")", 7200, std::chrono::seconds(7140)},
      {"30", 30, std::chrono::seconds(60)},
      {"90", 90, std::chrono::seconds(60)},
      {"null", std::nullopt, std::chrono::seconds(7140)},
      {"-5", std::nullopt, std::chrono::seconds(7140)},
      {"1.5", std::nullopt, std::chrono::seconds(7140)},
      {R"("soon")", std::nullopt, std::chrono::seconds(7140)},
      {R"("+")", std::nullopt, std::chrono::seconds(7140)},
      {R"("")", std::nullopt, std::chrono::seconds(7140)},
      {R"("99999999999999999999")", std::nullopt, std::chrono::seconds(7140)},
      {"true", std::nullopt, std::chrono::seconds(7140)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    const Json value = Json::parse(c.expires_in);
    // Both checks are needed: 7200 and null end in the same life of 7140, and only this one tells
    // a value that was read from the fallback.
    EXPECT_EQ(value_to_secs(value), c.seconds);
    EXPECT_EQ(qq_token_life(value), c.life);
  }
}

// The event name decides which fields are read: a one-to-one message uses user_openid as both chat
// and sender, a group message takes the chat from group_openid and the sender from member_openid.
// The reply context joins the kind and the message id, as in "group:m2", and keeps its prefix when
// the id is missing. Content is trimmed first, so one made of spaces counts as empty. The guild
// row carries data that would pass as one-to-one, so the event name alone refuses it.
TEST(QqParseMessage, PassesOneToOneAndGroupMentions) {
  struct Case {
    std::string_view name;
    std::string_view event;
    std::string_view data;
    std::optional<Inbound> message;
  };
  const Case cases[] = {
      {"one-to-one", "C2C_MESSAGE_CREATE",
       R"({"id":"m1","content":" hi ","author":{"user_openid":"u1"}})",
       Inbound{.chat_id = "u1", .sender_id = "u1", .text = "hi", .reply_context = "user:m1"}},
      {"group", "GROUP_AT_MESSAGE_CREATE",
       R"({"id":"m2","content":"hi","group_openid":"g1","author":{"member_openid":"u2"}})",
       Inbound{.chat_id = "g1", .sender_id = "u2", .text = "hi", .reply_context = "group:m2"}},
      {"no id still answered", "C2C_MESSAGE_CREATE",
       R"({"content":"hi","author":{"user_openid":"u1"}})",
       Inbound{.chat_id = "u1", .sender_id = "u1", .text = "hi", .reply_context = "user:"}},
      {"blank content", "C2C_MESSAGE_CREATE",
       R"({"id":"m","content":"  ","author":{"user_openid":"u1"}})", std::nullopt},
      {"group without its openid", "GROUP_AT_MESSAGE_CREATE",
       R"({"id":"m","content":"hi","author":{"member_openid":"u2"}})", std::nullopt},
      {"group without a sender", "GROUP_AT_MESSAGE_CREATE",
       R"({"id":"m","content":"hi","group_openid":"g1"})", std::nullopt},
      {"guild messages never pass", "AT_MESSAGE_CREATE",
       R"({"id":"m","content":"hi","author":{"user_openid":"u1"}})", std::nullopt},
      {"data that is no object", "C2C_MESSAGE_CREATE", "[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json data = Json::parse(c.data);
    const std::optional<Inbound> message = parse_qq_message(c.event, &data);
    // Presence must agree before anything is dereferenced; when both are empty, the row is done.
    ASSERT_EQ(message.has_value(), c.message.has_value());
    if (!message) continue;
    EXPECT_EQ(message->chat_id, c.message->chat_id);
    EXPECT_EQ(message->sender_id, c.message->sender_id);
    EXPECT_EQ(message->text, c.message->text);
    EXPECT_EQ(message->reply_context, c.message->reply_context);
  }
  // The data is passed as a pointer, and null stands for an event without any.
  EXPECT_FALSE(parse_qq_message("C2C_MESSAGE_CREATE", nullptr));
}

// Connects the real QQ loop to the fixture's fakes: the API base points at the HTTPS fake, and
// that fake's answer sends the loop on to the WebSocket fake.
class QqLoopTest : public testing::GatewayFixture {
 protected:
  QqLoopTest() : GatewayFixture(Channel::Qq, std::string(kSecret)) {}

  // The site is a local of this method while the loop runs on after it returns, so the lambda
  // holds a copy and not a reference.
  void start(testing::ChannelRun& run) {
    QqSite site{.api_base = api_.localhost_url(""), .extra_root_pem = ca_.certificate_pem()};
    run.start(Channel::Qq, bot_, [site](const BotRecord& bot, RunContext& context) {
      run_qq_bot(bot, context, site);
    });
  }

  // The address is built when asked for, since it depends on where the fake gateway is listening.
  std::string gateway_answer() const {
    return vintrel::json::dump(Json({{"url", gateway_.url("/websocket")}}));
  }

  // The sender is "42", the one the fixture allows, so the message gets through to a reply. The
  // sequence number 3 is fixed, and the test below expects it back in a later heartbeat.
  static std::string group_message(std::string_view id, std::string_view text) {
    Json frame = {{"op", 0},
                  {"s", 3},
                  {"t", "GROUP_AT_MESSAGE_CREATE"},
                  {"d",
                   {{"id", std::string(id)},
                    {"content", std::string(text)},
                    {"group_openid", "G1"},
                    {"author", {{"member_openid", "42"}}}}}};
    return vintrel::json::dump(frame);
  }
};

TEST_F(QqLoopTest, WithoutASecretTheLoopEndsAtOnce) {
  // Both sources have to be empty: the stored secret is cleared, and the variable named next is
  // one that should not exist.
  bot_.secret.clear();
  bot_.secret_env = "KELVANE_TEST_NO_SUCH_SECRET";
  testing::ChannelRun run(loop_clock_, bridges());
  start(run);
  run.join();
  // The error is the first status, with no "connecting" before it, so the loop gives up before it
  // tries the service. The join above returns only because the loop ends by itself; nobody asks it
  // to stop.
  EXPECT_EQ(run.next_status(), error("缺少 App Secret"));
  EXPECT_TRUE(run.ended());
}

// A refused token request is an error status retried after 10 s; then the token, the gateway
// address, identify with "QQBot {token}", heartbeats from 5 s (a hello asking 3 s), READY, a
// greeting and a whole turn answered as passive replies to the group; a close reconnects after
// 2 s with the cached token (no new token request).
TEST_F(QqLoopTest, TakesATokenIdentifiesAnswersAndReconnects) {
  // Six answers in the order the loop asks: refused token, token, gateway address, greeting, turn
  // reply, and the gateway address after the reconnect. No second token is queued after the first
  // good one, so a loop that failed to reuse it would take the gateway answer instead and break
  // the run.
  api_.push(ConnectionScript::respond(401, "nope"));
  api_.push(ConnectionScript::respond(200, R"({"access_token":"tok1","expires_in":"7200"})"));
  api_.push(ConnectionScript::respond(200, gateway_answer()));
  api_.push(ConnectionScript::respond(200, "{}"));
  api_.push(ConnectionScript::respond(200, "{}"));
  api_.push(ConnectionScript::respond(200, gateway_answer()));
  // Created before the loop starts, so that lines logged from its first step on are captured.
  kelvane::testing::LogCapture logs;
  testing::ChannelRun run(loop_clock_, bridges());
  start(run);
  EXPECT_EQ(run.next_status(), connecting());
  EXPECT_EQ(run.next_status(), error("获取 access_token 失败（HTTP 401 Unauthorized）：nope"));
  // The clock moves only once the loop is asleep for exactly this long, so a different retry delay
  // fails here and there is no race with the loop.
  ASSERT_TRUE(pause_then_advance(std::chrono::seconds(10)));
  EXPECT_EQ(run.next_status(), connecting());

  std::shared_ptr<kelvane::testing::WsPeer> peer = gateway_.next_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/websocket");
  // The hello asks for a beat every 3000 ms, but the loop keeps a floor of 5 s, which the pause
  // below checks.
  ASSERT_TRUE(peer->send_text(R"({"op":10,"d":{"heartbeat_interval":3000}})"));
  EXPECT_EQ(next_json(*peer), Json::parse(qq_identify("tok1")));
  ASSERT_TRUE(pause_then_advance(std::chrono::seconds(5)));
  // No frame with a sequence number has arrived yet, so the heartbeat carries null.
  EXPECT_EQ(next_json(*peer), Json::parse(R"({"op":1,"d":null})"));
  ASSERT_TRUE(peer->send_text(R"({"op":0,"s":1,"t":"READY","d":{}})"));
  EXPECT_EQ(run.next_status(), connected());

  ASSERT_TRUE(peer->send_text(group_message("m1", "hello")));
  // Requests one to four are the refused token, the token, the gateway address and the greeting.
  // Waiting for the greeting before the next message is sent keeps the order fixed, which the
  // index checks at the end rely on.
  ASSERT_TRUE(api_.wait_for_requests(4));
  provider_->push(ScriptedReply::text("Fixed the build."));
  ASSERT_TRUE(peer->send_text(group_message("m2", " fix the build ")));
  ASSERT_TRUE(api_.wait_for_requests(5));
  ASSERT_TRUE(pause_then_advance(std::chrono::seconds(5)));
  // The heartbeat now reports 3, the sequence number of the last group message, and no longer the
  // 1 that came with READY.
  EXPECT_EQ(next_json(*peer), Json::parse(R"({"op":1,"d":3})"));

  // A close frame of any code: reconnect after 2 s; the cached token serves the new gateway
  // request and identify.
  ASSERT_TRUE(peer->close());
  EXPECT_EQ(run.next_status(), reconnecting());
  ASSERT_TRUE(pause_then_advance(std::chrono::seconds(2)));
  EXPECT_EQ(run.next_status(), connecting());
  peer = gateway_.next_peer();
  ASSERT_TRUE(peer);
  // This hello names no interval, and the loop must still identify.
  ASSERT_TRUE(peer->send_text(R"({"op":10,"d":{}})"));
  EXPECT_EQ(next_json(*peer), Json::parse(qq_identify("tok1")));
  run.stop();

  const auto requests = api_.requests();
  // A second token request would raise this count or shift the indexes below.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/app/getAppAccessToken");
  EXPECT_EQ(Json::parse(requests[0].body),
            Json({{"appId", "1024"}, {"clientSecret", std::string(kSecret)}}));
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target, "/gateway");
  EXPECT_EQ(requests[2].header("authorization"), "QQBot tok1");
  // Entries 3 and 4 are the greeting and the turn's answer; both go to the group's own path with
  // the same token.
  for (const std::size_t reply : {3u, 4u}) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(requests[reply].target, "/v2/groups/G1/messages");
    EXPECT_EQ(requests[reply].header("authorization"), "QQBot tok1");
  }
  const Json greeting = Json::parse(requests[3].body);
  EXPECT_EQ(greeting.at("msg_id"), "m1");
  // Each reply answers a different message id, so the sequence starts at 1 for both "m1" and "m2".
  EXPECT_EQ(greeting.at("msg_seq"), 1);
  EXPECT_EQ(greeting.at("msg_type"), 0);
  EXPECT_EQ(
      Json::parse(requests[4].body),
      Json({{"content", "Fixed the build."}, {"msg_type", 0}, {"msg_id", "m2"}, {"msg_seq", 1}}));
  EXPECT_EQ(requests[5].target, "/gateway");
  EXPECT_EQ(builds_.load(), 1);
  // The secret and the token both went over the wire in this run, yet neither may show up in a log
  // line.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos);
    EXPECT_EQ(line.find("tok1"), std::string::npos);
  }
}

// The states the settings show read in the interface language of the moment; what QQ's service
// or the client said stays as they said it.
TEST_F(QqLoopTest, TheStatusReadsInTheInterfaceLanguage) {
  const std::string token = R"({"access_token":"tok1","expires_in":"7200"})";
  // A well-formed address on a port where nothing listens, so the address step succeeds and the
  // connection itself fails.
  const std::string unreachable = vintrel::json::dump(
      Json({{"url", "wss://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()) + "/"}}));
  struct Case {
    std::string_view name;
    std::vector<ConnectionScript> answers;  // the token's, then the gateway address's
    std::string_view chinese;               // the start of the status, or all of it
    std::string_view english;
  };
  // The rows fail one step further each time: the token request, then the gateway address, then
  // the connection. Texts that end in a colon are compared as a start only, because the details
  // after them are not fixed here. What the service said, such as "nope" or "busy", is the same in
  // both languages.
  const Case cases[] = {
      {"token refused",
       {ConnectionScript::respond(401, "nope")},
       "获取 access_token 失败（HTTP 401 Unauthorized）：nope",
       "Getting the access_token failed (HTTP 401 Unauthorized): nope"},
      {"token unreadable",
       {ConnectionScript::respond(200, "<html>")},
       "解析 access_token 响应失败：",
       "The access_token answer could not be read: "},
      {"token empty",
       {ConnectionScript::respond(200, R"({"access_token":""})")},
       "access_token 为空，请检查 App ID / App Secret（原文：{\"access_token\":\"\"}）",
       "The access_token is empty; check the App ID / App Secret (as received: "
       "{\"access_token\":\"\"})"},
      {"gateway refused",
       {ConnectionScript::respond(200, token), ConnectionScript::respond(503, "busy")},
       "获取网关地址失败（HTTP 503 Service Unavailable）：busy",
       "Getting the gateway address failed (HTTP 503 Service Unavailable): busy"},
      {"gateway unreadable",
       {ConnectionScript::respond(200, token), ConnectionScript::respond(200, "{}")},
       "解析网关地址失败：missing field `url`（原文：{}）",
       "The gateway address could not be read: missing field `url` (as received: {})"},
      {"gateway empty",
       {ConnectionScript::respond(200, token), ConnectionScript::respond(200, R"({"url":" "})")},
       "网关地址为空",
       "The gateway address is empty"},
      {"gateway unreachable",
       {ConnectionScript::respond(200, token), ConnectionScript::respond(200, unreachable)},
       "连接网关失败：",
       "Connecting to the gateway failed: "},
  };
  for (const auto locale :
       {vintrel::i18n::Locale::SimplifiedChinese, vintrel::i18n::Locale::English}) {
    // The locale has to cover the whole run, since the loop words its status while it is running.
    kelvane::testing::ScopedLocale language(locale);
    const bool english = locale == vintrel::i18n::Locale::English;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (english ? " in English" : " in Chinese"));
      // Each row queues exactly as many answers as its loop uses before it fails, so none is left
      // over for the next row.
      for (const ConnectionScript& answer : c.answers) api_.push(answer);
      testing::ChannelRun run(loop_clock_, bridges());
      start(run);
      EXPECT_EQ(run.next_status(), connecting());
      const std::optional<ConnStatus> failed = run.next_status();
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->kind, ConnStatus::Kind::Error);
      EXPECT_TRUE(failed->error.starts_with(english ? c.english : c.chinese)) << failed->error;
      // After an error the loop would wait and try again, so it has to be stopped before the next
      // row queues its answers.
      run.stop();
    }
    // A missing secret stands apart from the table: it needs a changed bot, and its loop ends by
    // itself without a "connecting" status.
    bot_.secret.clear();
    bot_.secret_env = "KELVANE_TEST_NO_SUCH_SECRET";
    testing::ChannelRun run(loop_clock_, bridges());
    start(run);
    run.join();
    EXPECT_EQ(run.next_status(), error(english ? "The App Secret is missing" : "缺少 App Secret"));
    // The bot is put back because the rows of the next language need the secret; without this they
    // would all report it missing.
    bot_.secret = std::string(kSecret);
    bot_.secret_env.clear();
  }
}

}  // namespace
}  // namespace kelvane::bot
