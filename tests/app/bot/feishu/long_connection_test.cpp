// The long connection of a Feishu bot, run by the bot host as it runs every channel: a loopback
// fake of the open platform (endpoint, token, cards) and a loopback gateway transport that
// carries the real frames. Time moves only on the manual clock.
#include "app/bot/feishu/long_connection.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "app/bot/config/bot_store.h"
#include "app/bot/core/bridge.h"
#include "app/bot/core/registry.h"
#include "app/bot/feishu/frames.h"
#include "app/bot/feishu/messages.h"
#include "app/bot/lifecycle/connections.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/json.h"
#include "tests/app/bot/feishu/loopback_gateway.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::bot::feishu {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::kRealTimeLimit;
using kelvane::testing::LoopbackHttpServer;
using vintrel::json::Json;
using Kind = ConnStatus::Kind;
using testing::data_frame;
using testing::endpoint_answer;
using testing::kGateway;
using testing::LoopbackGateway;
using testing::message_event;
using testing::Sent;

// Runs the real host and run loop against two fakes: an HTTP server for the platform's API and a
// gateway transport for the frames. A test queues HTTP answers in the order the loop will ask for
// them, starts the bot, and then takes turns with the loop by exchanging frames and moving the
// clock.
class FeishuLongConnectionTest : public ::testing::Test {
 protected:
  FeishuLongConnectionTest() {
    bot_ = new_default(Channel::Feishu);
    bot_.credential_id = "cli_1";
    bot_.secret = "s3cret";
    // The record is stored under the temporary HOME, which the members below have set up before
    // this body runs.
    EXPECT_TRUE(store::upsert(Channel::Feishu, bot_));
  }
  // The host goes before the other members, because its run loop uses the fake servers and the
  // clock from its own thread.
  ~FeishuLongConnectionTest() override { host_.reset(); }

  // Built at first use, so a test that never calls it, such as the one without a secret, gets no
  // host.
  BotHost& host() {
    if (!host_) {
      FeishuSites sites;
      std::string base = server_.url("");
      // The API paths begin with "/", so a trailing one in the base would be doubled. Both sites
      // get the same server, and the bot's domain makes no difference here.
      if (base.ends_with('/')) base.pop_back();
      sites.feishu_open = base;
      sites.lark_open = base;
      FeishuServices services{.sites = sites, .connect = gateway_.connect()};
      RunLoops loops;
      // The services are captured by value, since this function has returned by the time the loop
      // runs.
      loops[Channel::Feishu] = [services](const BotRecord& bot, RunContext& run) {
        run_ws_loop(bot, run, services);
      };
      // The session and agent services stay empty. The messages sent in these tests come from a
      // sender the bot does not accept, and the answer kNotAllowed needs neither of them.
      BridgeServices bridge_services{.sessions = {},
                                     .agents = {},
                                     .models = {},
                                     .default_choice = {},
                                     .session_updated = {},
                                     .clock = clock_};
      host_ = std::make_unique<BotHost>(
          BotHostServices{.bridges = std::make_shared<BridgeRegistry>(std::move(bridge_services)),
                          .workspace = {},
                          .clock = clock_,
                          .loops = std::move(loops),
                          .wechat_stop_notice = {}});
    }
    return *host_;
  }
  ChannelConnections& feishu() { return host().channel(Channel::Feishu); }

  // Waits until the bot's status is one `shows` accepts; the status then.
  template <class Shows>
  std::optional<ConnStatus> wait_until(Shows shows) {
    // The limit is in real time, although the bot lives on the manual clock: it bounds how long a
    // test may hang, not what the bot does. After the limit the last status seen is returned even
    // if it was not accepted, so callers have to check it again.
    const auto limit = std::chrono::steady_clock::now() + kRealTimeLimit;
    std::optional<ConnStatus> status = feishu().status(bot_.id);
    // A bot that has no status yet counts as not there yet, not as a failure.
    while (!(status && shows(*status)) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
      status = feishu().status(bot_.id);
    }
    return status;
  }
  // Compares the result once more, so a wait that ran out fails and shows the status the bot was
  // stuck in.
  void wait_status(const ConnStatus& expected) {
    EXPECT_EQ(wait_until([&](const ConnStatus& s) { return s == expected; }), expected)
        << expected.error;
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  // Shared by the test, the bridges and the host, so one advance moves time for all of them.
  std::shared_ptr<vintrel::ManualClock> clock_ = std::make_shared<vintrel::ManualClock>();
  LoopbackHttpServer server_;
  LoopbackGateway gateway_;
  BotRecord bot_;
  std::unique_ptr<BotHost> host_;
};

// A message split over three frames is handled once, after its last part, and only that part is
// acknowledged; the bridge's reply lands in the card; pings follow the interval the platform
// names, also after a pong changes it; a closed connection is followed by a new one 2 s later.
TEST_F(FeishuLongConnectionTest, AMessageIsAcknowledgedAndAnsweredInItsCard) {
  // The answers are used in order: the endpoint with a ping interval of 30 s, the access token,
  // the posted card with its id om_1, and the edit of that card.
  server_.push(ConnectionScript::respond(200, endpoint_answer(kGateway, 30)));
  server_.push(
      ConnectionScript::respond(200, R"({"code":0,"tenant_access_token":"t-1","expire":7200})"));
  server_.push(ConnectionScript::respond(200, R"({"code":0,"data":{"message_id":"om_1"}})"));
  server_.push(ConnectionScript::respond(200, R"({"code":0})"));
  feishu().start_task(bot_);
  auto gateway = gateway_.next_connection();
  ASSERT_TRUE(gateway);
  wait_status({.kind = Kind::Connected, .error = {}});
  EXPECT_EQ(gateway_.urls(), std::vector<std::string>{std::string(kGateway)});
  const auto endpoint = server_.requests().at(0);
  EXPECT_EQ(endpoint.target, "/callback/ws/endpoint");
  EXPECT_EQ(endpoint.header("locale"), "zh");
  // The endpoint request carries the app id and secret in its body; the access token is not asked
  // for until there is something to send.
  EXPECT_EQ(endpoint.body, R"({"AppID":"cli_1","AppSecret":"s3cret"})");

  const std::string payload = message_event("ou_stranger", "@_user_1  hello   there");
  // Integer division, with the remainder going to the last piece: 100 bytes would split into 33,
  // 33 and 34.
  const std::size_t third = payload.size() / 3;
  const std::string pieces[] = {payload.substr(0, third), payload.substr(third, third),
                                payload.substr(2 * third)};
  // The seq is also the index into pieces, so a part can be sent at any place in the order and
  // still carry its own text.
  auto part = [&](int seq) {
    return data_frame(
        {{"type", "event"}, {"message_id", "m1"}, {"sum", "3"}, {"seq", std::to_string(seq)}},
        pieces[seq]);
  };
  // A data frame of another type is neither handled nor acknowledged.
  gateway->send_frame(data_frame({{"type", "card"}}, message_event("ou_stranger", "ignored")));
  // Sent as 2, 0, 1, so the message is complete with the part numbered 1, and that frame is the
  // one to be acknowledged.
  gateway->send_frame(part(2));
  gateway->send_frame(part(0));
  gateway->send_frame(part(1));
  // The acknowledgement is the completing frame itself with its payload replaced. As it is the
  // first frame to come back, the card frame and the two earlier parts got none.
  Frame ack = part(1);
  ack.payload = std::string(kAckPayload);
  EXPECT_EQ(gateway->next_frame(), ack);

  // The reply is produced apart from the gateway traffic, so the test waits for the fourth request
  // before it takes its copy of the list: endpoint, token, card, edit.
  ASSERT_TRUE(server_.wait_for_requests(4));
  const auto requests = server_.requests();
  EXPECT_EQ(requests[1].target, "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(vintrel::json::parse_or_discarded(requests[2].body)["content"],
            build_markdown_card(""));
  EXPECT_EQ(requests[2].header("authorization"), "Bearer t-1");
  // The reply edits the card posted a moment before, whose id om_1 came from the answer to that
  // post, instead of posting a second message.
  EXPECT_EQ(requests[3].method, "PATCH");
  EXPECT_EQ(requests[3].target, "/open-apis/im/v1/messages/om_1");
  EXPECT_EQ(vintrel::json::parse_or_discarded(requests[3].body)["content"],
            build_markdown_card(kNotAllowed));

  // The loop must be asleep before the clock moves. If the advance came first, the sleep would be
  // counted from the later time and the ping would not come due.
  clock_->wait_for_sleepers(1);
  clock_->advance(std::chrono::seconds(30));
  EXPECT_EQ(gateway->next_frame(), build_ping_frame(7));

  // Built from a ping frame to keep the service id, then turned into a pong whose payload is a
  // client configuration with the new interval.
  Frame pong = build_ping_frame(7);
  pong.headers = {{"type", "pong"}};
  pong.payload = R"({"PingInterval":15})";
  gateway->send_frame(pong);
  (void)gateway->to_client.send({.kind = GatewayMessage::Kind::Ping, .bytes = "p"});
  // This is a ping of the transport, answered with the same bytes, and not a frame. It was sent
  // after the pong frame, so its answer also tells the test that the new interval has been read
  // before the clock is moved.
  const Sent answered = gateway->next();
  EXPECT_TRUE(answered.pong);
  EXPECT_EQ(answered.bytes, "p");
  clock_->wait_for_sleepers(1);
  // 15 s are enough now; with the old interval of 30 s no ping would be due yet.
  clock_->advance(std::chrono::seconds(15));
  EXPECT_EQ(gateway->next_frame(), build_ping_frame(7));

  // Queued before the close, because the new attempt asks for the endpoint again rather than
  // reusing the old URL.
  server_.push(ConnectionScript::respond(200, endpoint_answer(kGateway, 0)));
  (void)gateway->to_client.send({.kind = GatewayMessage::Kind::Close, .bytes = {}});
  // A close by the gateway is shown as reconnecting with no error text, unlike the failed attempts
  // tested below.
  wait_status({.kind = Kind::Reconnecting, .error = {}});
  clock_->wait_for_sleepers(1);
  clock_->advance(kCleanEndPause);
  auto second = gateway_.next_connection();
  ASSERT_TRUE(second);
  wait_status({.kind = Kind::Connected, .error = {}});
  // Without a client configuration the interval is 120 s.
  clock_->wait_for_sleepers(1);
  // 119 s leave the ping one second short, and the further second brings it to 120.
  clock_->advance(std::chrono::seconds(119));
  clock_->wait_for_sleepers(1);
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(second->next_frame(), build_ping_frame(7));
  // Four requests for the first connection and its reply, plus one endpoint request for the second
  // connection.
  EXPECT_EQ(server_.requests().size(), 5u);
}

// A frame whose part count is absurd (2^64 - 1 once threw out of the bot's loop and stopped it) or
// merely past the bound is dropped unacknowledged; the connection goes on with the next message.
TEST_F(FeishuLongConnectionTest, AHostilePartCountIsDroppedAndTheBotGoesOn) {
  server_.push(ConnectionScript::respond(200, endpoint_answer(kGateway, 0)));
  feishu().start_task(bot_);
  auto gateway = gateway_.next_connection();
  ASSERT_TRUE(gateway);
  wait_status({.kind = Kind::Connected, .error = {}});
  for (const std::string& sum :
       {std::string("18446744073709551615"), std::to_string(kMaxPayloadParts + 1)}) {
    // Each frame has a message id of its own and is otherwise well formed, so the count is the
    // only reason to drop it.
    gateway->send_frame(data_frame(
        {{"type", "event"}, {"message_id", "m-" + sum}, {"sum", sum}, {"seq", "0"}}, "{}"));
  }
  // Has no sum, so it is whole by itself and is acknowledged at once.
  const Frame whole = data_frame({{"type", "event"}, {"message_id", "m2"}}, "{}");
  gateway->send_frame(whole);
  Frame ack = whole;
  ack.payload = std::string(kAckPayload);
  // Frames are handled in the order sent. The first one to come back belongs to m2, so the two
  // before it were dropped without an answer.
  EXPECT_EQ(gateway->next_frame(), ack);
  EXPECT_EQ(feishu().status(bot_.id), (ConnStatus{.kind = Kind::Connected, .error = {}}));
}

// A card that cannot be posted (here the token is refused) makes the worker answer with one text
// message, for which the token is asked for once more.
TEST_F(FeishuLongConnectionTest, AReplyFallsBackToTextWhenTheCardCannotBePosted) {
  server_.push(ConnectionScript::respond(200, endpoint_answer(kGateway, 0)));
  // A refusal given in the body: the HTTP status is 200 and the nonzero code is what makes the
  // token request fail. The next answer is the token for the second try.
  server_.push(ConnectionScript::respond(200, R"({"code":10014,"msg":"app secret invalid"})"));
  server_.push(
      ConnectionScript::respond(200, R"({"code":0,"tenant_access_token":"t-2","expire":60})"));
  server_.push(ConnectionScript::respond(200, R"({"code":0,"msg":"ok"})"));
  feishu().start_task(bot_);
  auto gateway = gateway_.next_connection();
  ASSERT_TRUE(gateway);
  gateway->send_frame(data_frame({}, message_event("ou_stranger", "hello")));
  EXPECT_EQ(gateway->next_frame().payload, std::string(kAckPayload));

  ASSERT_TRUE(server_.wait_for_requests(4));
  const auto requests = server_.requests();
  // Two token requests in a row show that the refused one left nothing to reuse and that no card
  // was posted in between.
  EXPECT_EQ(requests[1].target, "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(requests[2].target, "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(requests[3].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(requests[3].header("authorization"), "Bearer t-2");
  const Json sent = vintrel::json::parse_or_discarded(requests[3].body);
  EXPECT_EQ(sent["msg_type"], "text");
  EXPECT_EQ(sent["receive_id"], "oc_1");
  // The content member is itself JSON text inside the JSON body, so it is compared with the dumped
  // string and not with an object.
  EXPECT_EQ(sent["content"], vintrel::json::dump(Json{{"text", std::string(kNotAllowed)}}));
}

// Each failed attempt shows its text and is followed by the next attempt 5 s later.
// Each failed attempt shows its text in the interface language of the moment it failed; what the
// platform said stays as it said it.
TEST_F(FeishuLongConnectionTest, FailedAttemptsShowTheirTextAndRetry) {
  const std::string html = "<html><body>502</body></html>";
  struct Case {
    // With an empty ending the error must match as a whole. Otherwise only its beginning and end
    // are compared, since the middle holds the JSON parser's own message.
    const char* name;
    std::string answer;
    std::string error;  // the beginning of the error, when `ending` is set
    std::string ending;
    std::string english_error;
    std::string english_ending;
  };
  // Neighbouring cases must have different texts, as the wait below tells a new failure from the
  // old one by its text. That is why the two cases that report missing data have the empty URL
  // between them. A repeated member counts as unreadable JSON, and null data is treated like no
  // data.
  const Case cases[] = {
      {"html page", html, "解析长连接地址失败：", "（原文：" + html + "）",
       "The long-connection address could not be read: ", " (as received: " + html + ")"},
      {"code not 0", R"({"code":1000040345,"msg":"app not found"})",
       "获取长连接地址失败（code 1000040345）：app not found", "",
       "Getting the long-connection address failed (code 1000040345): app not found", ""},
      {"no data", R"({"code":0})", "长连接响应缺少 data", "",
       "The long-connection answer has no data", ""},
      {"empty URL", R"({"code":0,"data":{"URL":""}})", "长连接响应缺少 URL", "",
       "The long-connection answer has no URL", ""},
      {"null data", R"({"code":0,"data":null})", "长连接响应缺少 data", "",
       "The long-connection answer has no data", ""},
      {"repeated member", R"({"code":0,"code":0})", "解析长连接地址失败：",
       "（原文：{\"code\":0,\"code\":0}）", "The long-connection address could not be read: ",
       " (as received: {\"code\":0,\"code\":0})"},
      {"no service id", endpoint_answer("wss://gateway.test/ws?service_id=x", 0),
       "长连接 URL 缺少 service_id", "", "The long-connection URL has no service_id", ""},
      {"refused", endpoint_answer(kGateway, 0), "连接长连接网关失败：connection refused", "",
       "Connecting to the long-connection gateway failed: connection refused", ""},
  };
  // Concerns just the last case, the only one whose answer gets the loop as far as opening a
  // connection.
  gateway_.refuse(true);
  const vintrel::i18n::Locale languages[] = {vintrel::i18n::Locale::SimplifiedChinese,
                                             vintrel::i18n::Locale::English};
  for (std::size_t pass = 0; pass < std::size(languages); ++pass) {
    // Eight answers for each of the two languages, queued before the start because each attempt
    // takes the next one.
    for (const Case& c : cases) server_.push(ConnectionScript::respond(200, c.answer));
  }
  // Keeps the locale found at the start and puts it back at the end, as the test changes it
  // directly while it runs.
  kelvane::testing::ScopedLocale restored(vintrel::i18n::current_locale());
  vintrel::i18n::set_locale(languages[0]);
  feishu().start_task(bot_);
  std::string previous;
  for (const vintrel::i18n::Locale language : languages) {
    const bool english = language == vintrel::i18n::Locale::English;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (english ? " in English" : " in Chinese"));
      const std::string& error = english ? c.english_error : c.error;
      const std::string& ending = english ? c.english_ending : c.ending;
      // The status of the last attempt stays visible until the next one fails, so a text equal to
      // the previous one is not taken as the new result.
      auto matches = [&](const ConnStatus& s) {
        return s.kind == Kind::Error && s.error != previous &&
               (ending.empty() ? s.error == error
                               : s.error.starts_with(error) && s.error.ends_with(ending));
      };
      const auto status = wait_until(matches);
      // wait_until also returns when its time is up, so the match is tested again, and the message
      // shows the status reached.
      ASSERT_TRUE(status && matches(*status)) << (status ? status->error : "no status");
      previous = status->error;
      // With the loop asleep, its failure text has been made and the next attempt has not begun.
      // That is the point at which the language can change without a race.
      clock_->wait_for_sleepers(1);
      // The next attempt fails in the language of the next case.
      if (&c == &cases[std::size(cases) - 1])
        vintrel::i18n::set_locale(vintrel::i18n::Locale::English);
      clock_->advance(kFailurePause);
    }
  }
  // One connection attempt for each language, from the "refused" case. The URL without a service
  // id was turned down before the transport was asked.
  EXPECT_EQ(gateway_.urls().size(), 2u);
}

TEST_F(FeishuLongConnectionTest, ABotWithoutASecretMakesNoRequest) {
  bot_.secret = "";
  bot_.secret_env = "KELVANE_TEST_NO_SUCH_FEISHU_SECRET";
  // Makes sure the named variable is not set even if the machine running the test has it, so the
  // lookup of the secret finds nothing.
  kelvane::testing::ScopedEnv unset{"KELVANE_TEST_NO_SUCH_FEISHU_SECRET", std::nullopt};
  // Run directly: the host starts only configured bots.
  BotHost bare(BotHostServices{
      .bridges = {}, .workspace = {}, .clock = clock_, .loops = {}, .wechat_stop_notice = {}});
  // Runs once per language with a new run context each time, to show that the text follows the
  // locale in force at the run.
  for (const auto& [language, text] :
       {std::pair{vintrel::i18n::Locale::SimplifiedChinese, "缺少 App Secret"},
        std::pair{vintrel::i18n::Locale::English, "The App Secret is missing"}}) {
    kelvane::testing::ScopedLocale shown(language);
    RunContext run(bare.channel(Channel::Feishu), bot_, vintrel::CancellationToken());
    // Called on the test's own thread, so the test also relies on the loop returning by itself. A
    // missing secret ends the run, where a failed attempt would pause and try again.
    run_ws_loop(bot_, run, FeishuServices{.sites = {}, .connect = gateway_.connect()});
    EXPECT_EQ(bare.channel(Channel::Feishu).status(bot_.id),
              (ConnStatus{.kind = Kind::Error, .error = text}));
  }
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_TRUE(gateway_.urls().empty());
}

}  // namespace
}  // namespace kelvane::bot::feishu
