// The Discord channel: the message filter, the reply limit, the close codes and the invite link
// as tables; the gateway loop against a loopback gateway and REST API (hello, identify,
// heartbeats on the manual clock, READY, a whole chat turn whose reply is posted, reconnects).
#include "app/bot/channels/discord.h"

#include <gtest/gtest.h>

#include <string>

#include "app/bot/channels/gateway.h"
#include "engine/toolkit/base64.h"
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

// A token whose first segment is the id in URL-safe base64 without padding.
constexpr std::string_view kToken = "MTAyNA.Gx.secret";  // "1024"

TEST(DiscordParseMessage, PassesDirectMessagesAndMentionsOfTheBot) {
  struct Case {
    std::string_view name;
    std::string_view data;
    std::string_view own_id;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"a direct message is trimmed",
       R"({"channel_id":"c1","author":{"id":"42"},"content":"  hi  "})", "", "hi"},
      {"a blank direct message", R"({"channel_id":"c1","author":{"id":"42"},"content":" \t "})",
       "9", std::nullopt},
      {"a bot's direct message",
       R"({"channel_id":"c1","author":{"id":"42","bot":true},"content":"hi"})", "9", std::nullopt},
      {"no sender", R"({"channel_id":"c1","author":{},"content":"hi"})", "9", std::nullopt},
      {"no channel", R"({"author":{"id":"42"},"content":"hi"})", "9", std::nullopt},
      {"guild message before READY",
       R"({"channel_id":"c1","guild_id":"g","author":{"id":"42"},"content":"<@9> hi"})", "",
       std::nullopt},
      {"the mention, a word, spaces, a word",
       R"({"channel_id":"c1","guild_id":"g","author":{"id":"42"},"content":"<@9> a   b"})", "9",
       "a b"},
      {"the nickname mention",
       R"({"channel_id":"c1","guild_id":"g","author":{"id":"42"},"content":"x <@!9> y"})", "9",
       "x y"},
      {"another user only",
       R"({"channel_id":"c1","guild_id":"g","author":{"id":"42"},"content":"<@7> hi"})", "9",
       std::nullopt},
      {"the mentions array names the bot",
       R"({"channel_id":"c1","guild_id":"g","author":{"id":"42"},"content":"<@7> hi","mentions":[{"id":"9"}]})",
       "9", "<@7> hi"},
      {"nothing but the mention",
       R"({"channel_id":"c1","guild_id":"g","author":{"id":"42"},"content":" <@9> "})", "9",
       "<@9>"},
      {"data that is no object", R"([1])", "9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json data = Json::parse(c.data);
    const std::optional<Inbound> message = parse_discord_message(&data, c.own_id);
    ASSERT_EQ(message.has_value(), c.text.has_value());
    if (!message) continue;
    EXPECT_EQ(message->text, *c.text);
    EXPECT_EQ(message->chat_id, "c1");
    EXPECT_EQ(message->sender_id, "42");
  }
}

TEST(DiscordLimit, CutsLongRepliesByCharacters) {
  const std::string han = "\u6c49";  // three bytes, one character
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string_view name;
    std::string text;
    std::string sent;
  };
  const Case cases[] = {
      {"2000 characters unchanged", repeat(han, 2000), repeat(han, 2000)},
      {"2001 characters cut", repeat(han, 2001), repeat(han, 1999) + "\u2026"},
      {"short", "ok", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discord_limit(c.text), c.sent);
  }
}

TEST(DiscordCloseError, OnlyRefusedTokensAndIntentsAreErrors) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {4004, "网关关闭（code 4004）：why"},
      {4013, "网关关闭（code 4013）：why"},
      {4014, "网关关闭（code 4014）：why"},
      {1000, std::nullopt},
      {4000, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.value_or(0));
    EXPECT_EQ(discord_close_error(c.code, "why"), c.error);
  }
}

TEST(DiscordInviteUrl, ReadsTheApplicationIdFromTheToken) {
  const std::string bad(kDiscordBadToken);
  struct Case {
    std::string_view name;
    std::string token;
    std::string url;  // or the error
  };
  const Case cases[] = {
      {"digits 12345", "MTIzNDU.x.y",
       "https://discord.com/oauth2/authorize?client_id=12345&scope=bot&permissions=68608"},
      {"no dot", "MTIzNDU",
       "https://discord.com/oauth2/authorize?client_id=12345&scope=bot&permissions=68608"},
      {"padding is refused", "MTIzNA==.x", bad},
      {"letters are refused", vintrel::base64::encode("12a") + ".x", bad},
      {"empty first segment", ".x", bad},
      {"not base64", "!!!!.x", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = discord_invite_url(c.token);
    EXPECT_EQ(url ? *url : url.error().text, c.url);
  }
}

TEST(GatewayHello, IntervalIsRaisedToTheFloorOrFallsBack) {
  struct Case {
    std::string_view data;
    std::chrono::milliseconds interval;
  };
  const Case cases[] = {
      {R"({})", kDiscordDefaultHeartbeat},
      {R"({"heartbeat_interval":-1})", kDiscordDefaultHeartbeat},
      {R"({"heartbeat_interval":1.5})", kDiscordDefaultHeartbeat},
      {R"({"heartbeat_interval":"45000"})", kDiscordDefaultHeartbeat},
      {R"(7)", kDiscordDefaultHeartbeat},
      {R"({"heartbeat_interval":3000})", std::chrono::milliseconds(5000)},
      {R"({"heartbeat_interval":45000})", std::chrono::milliseconds(45000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const Json data = Json::parse(c.data);
    EXPECT_EQ(hello_interval(&data, kDiscordDefaultHeartbeat), c.interval);
  }
  EXPECT_EQ(hello_interval(nullptr, kDiscordDefaultHeartbeat), kDiscordDefaultHeartbeat);
}

TEST(GatewayPayloadParse, ReadsOpSequenceEventAndData) {
  EXPECT_FALSE(parse_gateway_payload(R"({"s":1})"));
  EXPECT_FALSE(parse_gateway_payload("not json"));
  EXPECT_FALSE(parse_gateway_payload(R"({"op":300})"));
  auto full = parse_gateway_payload(R"({"op":0,"s":5,"t":"READY","d":{"a":1}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->op, 0);
  EXPECT_EQ(full->s, 5);
  EXPECT_EQ(full->t, "READY");
  ASSERT_TRUE(full->d);
  EXPECT_EQ(*full->d, Json({{"a", 1}}));
  auto bare = parse_gateway_payload(R"({"op":11,"d":null,"s":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->s);
  EXPECT_FALSE(bare->d);
}

class DiscordLoopTest : public testing::GatewayFixture {
 protected:
  DiscordLoopTest() : GatewayFixture(Channel::Discord, std::string(kToken)) {}

  // `gateway`: where the loop connects, the loopback gateway when empty.
  void start(testing::ChannelRun& run, std::string gateway = "") {
    DiscordSite site{.gateway = gateway.empty() ? gateway_.url("") : std::move(gateway),
                     .api_base = api_.localhost_url("/api/v10"),
                     .extra_root_pem = ca_.certificate_pem()};
    run.start(Channel::Discord, bot_, [site](const BotRecord& bot, RunContext& context) {
      run_discord_bot(bot, context, site);
    });
  }

  // Takes the next connection and answers its hello: the identify must follow.
  std::shared_ptr<kelvane::testing::WsPeer> connect_and_identify(std::string_view hello) {
    std::shared_ptr<kelvane::testing::WsPeer> peer = gateway_.next_peer();
    if (!peer) return nullptr;
    EXPECT_EQ(peer->target(), "/?v=10&encoding=json");
    EXPECT_TRUE(peer->send_text(std::string(hello)));
    EXPECT_EQ(next_json(*peer), Json::parse(discord_identify(kToken)));
    return peer;
  }

  static std::string dm(std::string_view text) {
    Json frame = {
        {"op", 0},
        {"s", 2},
        {"t", "MESSAGE_CREATE"},
        {"d", {{"channel_id", "c1"}, {"author", {{"id", "42"}}}, {"content", std::string(text)}}}};
    return vintrel::json::dump(frame);
  }
};

TEST_F(DiscordLoopTest, WithoutATokenTheLoopEndsAtOnce) {
  bot_.secret.clear();
  bot_.secret_env = "KELVANE_TEST_NO_SUCH_TOKEN";
  testing::ChannelRun run(loop_clock_, bridges());
  start(run);
  run.join();
  EXPECT_EQ(run.next_status(), error("缺少 Bot Token"));
  EXPECT_TRUE(run.ended());
}

TEST(DiscordIdentify, CarriesTheTokenIntentsAndProperties) {
  EXPECT_EQ(Json::parse(discord_identify("t0k")),
            Json::parse(R"({"op":2,"d":{"token":"t0k","intents":4608,
              "properties":{"os":"linux","browser":"kelvane","device":"kelvane"}}})"));
}

// Hello, identify, heartbeats at the asked interval with the last sequence (null before any),
// READY, a greeting and a whole turn whose replies are posted with the bot token; a close and a
// dropped socket both lead to a new connection that identifies anew.
TEST_F(DiscordLoopTest, IdentifiesBeatsAnswersAndReconnects) {
  api_.push(ConnectionScript::respond(200, "{}"));
  api_.push(ConnectionScript::respond(200, "{}"));
  kelvane::testing::LogCapture logs;
  testing::ChannelRun run(loop_clock_, bridges());
  start(run);
  EXPECT_EQ(run.next_status(), connecting());
  std::shared_ptr<kelvane::testing::WsPeer> peer =
      connect_and_identify(R"({"op":10,"d":{"heartbeat_interval":45000}})");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(pause_then_advance(std::chrono::seconds(45)));
  EXPECT_EQ(next_json(*peer), Json::parse(R"({"op":1,"d":null})"));

  ASSERT_TRUE(peer->send_text(R"({"op":0,"s":1,"t":"READY","d":{"user":{"id":"9"}}})"));
  EXPECT_EQ(run.next_status(), connected());
  ASSERT_TRUE(peer->send_text(R"({"op":11})"));
  ASSERT_TRUE(pause_then_advance(std::chrono::seconds(45)));
  EXPECT_EQ(next_json(*peer), Json::parse(R"({"op":1,"d":1})"));

  ASSERT_TRUE(peer->send_text(dm("hello")));
  ASSERT_TRUE(api_.wait_for_requests(1));
  provider_->push(ScriptedReply::text("Fixed the build."));
  ASSERT_TRUE(peer->send_text(dm("fix the build")));
  ASSERT_TRUE(api_.wait_for_requests(2));
  const auto requests = api_.requests();
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v10/channels/c1/messages");
    EXPECT_EQ(request.header("authorization"), "Bot " + std::string(kToken));
  }
  EXPECT_FALSE(Json::parse(requests[0].body).at("content").get<std::string>().empty());
  EXPECT_EQ(Json::parse(requests[1].body), Json({{"content", "Fixed the build."}}));
  EXPECT_EQ(builds_.load(), 1);

  // An ordinary close: reconnect after 2 s, identify anew, no sequence carried over.
  ASSERT_TRUE(peer->close());
  EXPECT_EQ(run.next_status(), reconnecting());
  ASSERT_TRUE(pause_then_advance(std::chrono::seconds(2)));
  EXPECT_EQ(run.next_status(), connecting());
  peer = connect_and_identify(R"({"op":10,"d":{"heartbeat_interval":3000}})");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(pause_then_advance(std::chrono::seconds(5)));
  EXPECT_EQ(next_json(*peer), Json::parse(R"({"op":1,"d":null})"));

  // A dropped socket: whichever way it ends, the loop pauses and connects again.
  peer->drop();
  const std::optional<ConnStatus> ended = run.next_status();
  ASSERT_TRUE(ended);
  ASSERT_NE(ended->kind, ConnStatus::Kind::Connected);
  ASSERT_TRUE(pause_then_advance(ended->kind == ConnStatus::Kind::Reconnecting
                                     ? std::chrono::seconds(2)
                                     : std::chrono::seconds(10)));
  EXPECT_EQ(run.next_status(), connecting());
  peer = connect_and_identify(R"({"op":10,"d":{}})");
  ASSERT_TRUE(peer);
  // Opcode 7 asks for a reconnect.
  ASSERT_TRUE(peer->send_text(R"({"op":7})"));
  EXPECT_EQ(run.next_status(), reconnecting());
  run.stop();
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(kToken), std::string::npos);
}

// The gateway's refusal of the token or the intents ends the connection with an error and the
// longer pause; any other code is an ordinary reconnect.
TEST_F(DiscordLoopTest, ACloseCodeOfARefusedTokenIsAnError) {
  testing::ChannelRun run(loop_clock_, bridges());
  start(run);
  EXPECT_EQ(run.next_status(), connecting());
  std::shared_ptr<kelvane::testing::WsPeer> peer =
      connect_and_identify(R"({"op":10,"d":{"heartbeat_interval":45000}})");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->close(4000, "Unknown error."));
  EXPECT_EQ(run.next_status(), reconnecting());
  ASSERT_TRUE(pause_then_advance(kDiscordReconnectPause));
  EXPECT_EQ(run.next_status(), connecting());

  peer = connect_and_identify(R"({"op":10,"d":{"heartbeat_interval":45000}})");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->close(4004, "Authentication failed."));
  EXPECT_EQ(run.next_status(), error("网关关闭（code 4004）：Authentication failed."));
  ASSERT_TRUE(pause_then_advance(kDiscordErrorPause));
  EXPECT_EQ(run.next_status(), connecting());
  run.stop();
}

// The states and the invite link's refusal the settings show read in the interface language of
// the moment; what the gateway or the client said stays as they said it.
TEST_F(DiscordLoopTest, TheStatusReadsInTheInterfaceLanguage) {
  struct Case {
    vintrel::i18n::Locale locale;
    std::string_view no_token;
    std::string_view refused;
    std::string_view unreachable;  // the client's own words follow
    std::string_view bad_invite;
  };
  const Case cases[] = {
      {vintrel::i18n::Locale::SimplifiedChinese, "缺少 Bot Token",
       "网关关闭（code 4004）：Authentication failed.", "连接网关失败：",
       "无法从 token 解析应用 ID，请确认 token 正确"},
      {vintrel::i18n::Locale::English, "The Bot Token is missing",
       "The gateway closed (code 4004): Authentication failed.",
       "Connecting to the gateway failed: ",
       "The application ID cannot be read from the token; check that the token is correct"},
  };
  const BotRecord configured = bot_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_token);
    kelvane::testing::ScopedLocale language(c.locale);
    bot_ = configured;
    {
      testing::ChannelRun run(loop_clock_, bridges());
      start(run);
      EXPECT_EQ(run.next_status(), connecting());
      std::shared_ptr<kelvane::testing::WsPeer> peer =
          connect_and_identify(R"({"op":10,"d":{"heartbeat_interval":45000}})");
      ASSERT_TRUE(peer);
      ASSERT_TRUE(peer->close(4004, "Authentication failed."));
      EXPECT_EQ(run.next_status(), error(std::string(c.refused)));
      run.stop();
    }
    {
      testing::ChannelRun run(loop_clock_, bridges());
      start(run, "wss://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()) + "/");
      EXPECT_EQ(run.next_status(), connecting());
      const std::optional<ConnStatus> failed = run.next_status();
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->kind, ConnStatus::Kind::Error);
      EXPECT_TRUE(failed->error.starts_with(c.unreachable)) << failed->error;
      EXPECT_GT(failed->error.size(), c.unreachable.size()) << failed->error;
      run.stop();
    }
    auto invite = discord_invite_url("!!!!.x");
    ASSERT_FALSE(invite);
    EXPECT_EQ(invite.error().text, c.bad_invite);
    bot_.secret.clear();
    bot_.secret_env = "KELVANE_TEST_NO_SUCH_TOKEN";
    testing::ChannelRun run(loop_clock_, bridges());
    start(run);
    run.join();
    EXPECT_EQ(run.next_status(), error(std::string(c.no_token)));
  }
}

}  // namespace
}  // namespace kelvane::bot
