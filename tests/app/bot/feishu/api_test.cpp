// The open-platform client against a loopback fake of the platform: the token and its cache,
// cards and text messages, and the card updater's pace on the manual clock.
#include "app/bot/feishu/api.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/toolkit/json.h"
#include "engine/toolkit/task.h"
#include "tests/support/loopback_http_server.h"

namespace kelvane::bot::feishu {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using vintrel::json::Json;

// Its lifetime is 7140 seconds on the test's clock, so a test that keeps one client queues this
// answer once, ahead of the others.
constexpr std::string_view kToken =
    R"({"code":0,"msg":"ok","tenant_access_token":"t-1","expire":7200})";
constexpr std::string_view kCard = R"({"code":0,"data":{"message_id":"om_1"}})";
constexpr std::string_view kOk = R"({"code":0,"msg":"ok"})";

// Clients under test talk to server_, which hands out its queued answers in order. A test
// therefore pushes them in the order the client will ask, with a token answer before the first
// message of a new client. Token age and the updater's pace both follow clock_, so a test passes
// time by advancing it.
class FeishuApiTest : public ::testing::Test {
 protected:
  FeishuHttp http() {
    return {.client = feishu_http_client(), .timeout = kApiTimeout, .clock = clock_, .cancel = {}};
  }
  // The fake's origin, without a closing "/".
  std::string base() const {
    // The request paths begin with "/", so a slash left here would double it and the exact targets
    // checked below would not match.
    std::string url = server_.url("");
    if (url.ends_with('/')) url.pop_back();
    return url;
  }
  // Each call makes a new token manager with nothing cached. A test about token reuse has to keep
  // one client for all its messages.
  std::shared_ptr<FeishuApi> api() {
    auto tokens = std::make_shared<TokenManager>(base(), "cli_1", "s3cret", http());
    return std::make_shared<FeishuApi>(base(), tokens, http());
  }
  // The index counts token requests too: with a new client, request 0 is the token fetch and its
  // first message is request 1.
  Json body(std::size_t request) const {
    return vintrel::json::parse_or_discarded(server_.requests().at(request).body);
  }

  std::shared_ptr<vintrel::ManualClock> clock_ = std::make_shared<vintrel::ManualClock>();
  LoopbackHttpServer server_;
};

TEST(FeishuTokenLifetimeTest, LifetimeFollowsTheExpiry) {
  struct Case {
    std::int64_t expire;
    std::int64_t seconds;
  };
  // The lifetime is the expiry less 60 seconds, but at least 60: 121 gives 61, while 100 would
  // give 40 and is raised to 60. An expiry of zero or below is taken as 7200, which gives 7140.
  const Case cases[] = {{7200, 7140}, {100, 60}, {30, 60}, {0, 7140}, {-5, 7140}, {121, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expire);
    EXPECT_EQ(token_lifetime(c.expire), std::chrono::seconds(c.seconds));
  }
}

// One token serves every request until its lifetime has passed on the clock.
TEST_F(FeishuApiTest, TheTokenIsFetchedOnceAndAgainAfterItsLifetime) {
  // An expiry of 100 gives the shortest lifetime, 60 seconds, so the two advances below land just
  // before its end and exactly on it.
  server_.push(
      ConnectionScript::respond(200, R"({"code":0,"tenant_access_token":"t-1","expire":100})"));
  server_.push(ConnectionScript::respond(200, kOk));
  server_.push(ConnectionScript::respond(200, kOk));
  server_.push(
      ConnectionScript::respond(200, R"({"code":0,"tenant_access_token":"t-2","expire":100})"));
  server_.push(ConnectionScript::respond(200, kOk));
  auto client = api();
  EXPECT_TRUE(client->send_text("oc_1", "one"));
  clock_->advance(std::chrono::seconds(59));
  EXPECT_TRUE(client->send_text("oc_1", "two"));
  // The clock now stands at 60 seconds. The token no longer counts as valid at the very end of its
  // lifetime, so the third text fetches t-2 first.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_TRUE(client->send_text("oc_1", "three"));

  const auto requests = server_.requests();
  // Three texts and two token fetches. A token per text would make six requests, and a token never
  // renewed would make four.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(requests[0].body, R"({"app_id":"cli_1","app_secret":"s3cret"})");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[1].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  // The content field is itself JSON written as a string, hence the escaped quotes. The whole body
  // is compared as text, so key order matters as well.
  EXPECT_EQ(requests[1].body,
            R"({"content":"{\"text\":\"one\"}","msg_type":"text","receive_id":"oc_1"})");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer t-1");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer t-1");
  EXPECT_EQ(requests[3].target, "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(requests[4].header("authorization"), "Bearer t-2");
}

TEST_F(FeishuApiTest, TokenFailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::string no_token = R"({"code":0,"msg":"ok"})";
  const Case cases[] = {
      {"code not 0", R"({"code":99991663,"msg":"app secret invalid"})",
       "获取 tenant_access_token 失败（code 99991663）：app secret invalid"},
      {"no token", no_token, "tenant_access_token 为空（原文：" + no_token + "）"},
      {"no code", R"({"msg":"x"})",
       "解析 tenant_access_token 响应失败：missing field `code` at $（原文：{\"msg\":\"x\"}）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every answer has status 200, so the failure has to be found in the body.
    server_.push(ConnectionScript::respond(200, c.body));
    // A new manager for each case keeps one case's state out of the next.
    TokenManager tokens(base(), "cli_1", "s3cret", http());
    auto token = tokens.tenant_token();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), c.error);
  }
}

// A body quoted in an error shows neither the token it carries nor the app secret.
TEST_F(FeishuApiTest, TokenErrorsNeverQuoteTheTokenOrTheSecret) {
  // The expiry sent as a string makes the parse fail although a token is present, which forces the
  // error to quote this body. The secret sits under an unrelated key, so masking by field name
  // alone would miss it; the other fields must stay readable.
  server_.push(ConnectionScript::respond(
      200, R"({"code":0,"tenant_access_token":"t-secret-9","expire":"7200","echo":"s3cret"})"));
  TokenManager tokens(base(), "cli_1", "s3cret", http());
  auto token = tokens.tenant_token();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().starts_with("解析 tenant_access_token 响应失败：")) << token.error();
  EXPECT_TRUE(token.error().ends_with(
      R"(（原文：{"code":0,"tenant_access_token":"***","expire":"7200","echo":"***"}）)"))
      << token.error();
}

TEST_F(FeishuApiTest, CardAnswersGiveTheMessageIdOrTheirError) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> id;
    std::string error;
  };
  // The body decides, not the status: the 400 row reports the platform's own code and message. An
  // empty message_id is accepted and only a missing one is an error. Code and msg are printed as
  // raw JSON, so text keeps its quotes and an absent msg reads null.
  const Case cases[] = {
      {"posted", 200, std::string(kCard), "om_1", ""},
      {"empty id accepted", 200, R"({"code":0,"data":{"message_id":""}})", "", ""},
      {"no message id", 200, R"({"code":0,"data":{}})", std::nullopt, "发卡片响应缺少 message_id"},
      {"code not 0", 400, R"({"code":230002,"msg":"bot not in chat"})", std::nullopt,
       R"(发送卡片失败（code 230002）："bot not in chat")"},
      {"code as text, no msg", 200, R"({"code":"x"})", std::nullopt,
       R"(发送卡片失败（code "x"）：null)"},
  };
  // Queued once because the one client below keeps its token through all the cases; a second fetch
  // would use up an answer meant for a card.
  server_.push(ConnectionScript::respond(200, kToken));
  auto client = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::respond(c.status, c.body));
    auto card = client->send_card("oc_1", build_markdown_card(""));
    ASSERT_EQ(card.has_value(), c.id.has_value()) << (card ? "" : card.error());
    if (card) {
      EXPECT_EQ(card->message_id, *c.id);
    } else {
      EXPECT_EQ(card.error(), c.error);
    }
  }
  // A body that is not JSON fails in parsing and is quoted in the error, so a proxy's HTML page
  // can be recognised there.
  server_.push(ConnectionScript::respond(502, "<html>bad gateway</html>"));
  auto card = client->send_card("oc_1", "{}");
  ASSERT_FALSE(card);
  EXPECT_TRUE(card.error().starts_with("解析发卡片响应失败：")) << card.error();
  EXPECT_TRUE(card.error().ends_with("（原文：<html>bad gateway</html>）")) << card.error();
  const Json posted = body(1);
  EXPECT_EQ(posted["msg_type"], "interactive");
  EXPECT_EQ(posted["content"], build_markdown_card(""));
}

// Texts replaced before a tick are never sent: ten within one period give one update with the
// last; an update the platform refuses is dropped and the next still goes out; a text still
// pending when the queue closes is written at once.
TEST_F(FeishuApiTest, TheCardUpdaterSendsOnlyTheNewestTextEachPeriod) {
  server_.push(ConnectionScript::respond(200, kToken));
  // Answers the first card update. "draft 9" is not tried again: the next update carries "second".
  server_.push(ConnectionScript::respond(500, "oops"));
  server_.push(ConnectionScript::respond(200, kOk));
  server_.push(ConnectionScript::respond(200, kOk));
  auto client = api();
  auto [texts, receiver] = vintrel::Channel<std::string>::open();
  // Copies of the task's lambda share this one receiver, and patch_loop moves it out, so the
  // lambda can run only once.
  auto shared = std::make_shared<vintrel::Receiver<std::string>>(std::move(receiver));
  vintrel::Task updater =
      vintrel::Task::spawn("updater", [&](const vintrel::CancellationToken& stop) {
        patch_loop(*client, "om_1", std::move(*shared), *clock_, stop);
      });
  for (int i = 0; i < 10; ++i) (void)texts.send("draft " + std::to_string(i));
  // The loop must already be sleeping when the clock moves; otherwise its period would start after
  // the advance and nothing would end it.
  clock_->wait_for_sleepers(1);
  clock_->advance(kCardPatchPeriod);
  // The token fetch and the first update. Waiting for both before sending "second" keeps that text
  // out of the first period.
  ASSERT_TRUE(server_.wait_for_requests(2));
  (void)texts.send("second");
  clock_->wait_for_sleepers(1);
  clock_->advance(kCardPatchPeriod);
  ASSERT_TRUE(server_.wait_for_requests(3));
  (void)texts.send("final");
  // The clock is not advanced after "final", so only the closing of the queue can bring it out.
  // The join then waits for the loop to end, which makes the request count below final.
  texts.close();
  updater.join();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::string> shown = {"draft 9", "second", "final"};
  // Request 0 is the token fetch, so update i is request i + 1.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(shown[i]);
    EXPECT_EQ(requests[i + 1].method, "PATCH");
    EXPECT_EQ(requests[i + 1].target, "/open-apis/im/v1/messages/om_1");
    EXPECT_EQ(body(i + 1)["content"], build_markdown_card(shown[i]));
  }
}

}  // namespace
}  // namespace kelvane::bot::feishu
