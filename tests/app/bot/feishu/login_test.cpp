// The scan-to-create login against loopback fakes of the Feishu and Lark accounts services, with
// the bot's record in its real bots file under the case's own HOME.
#include "app/bot/feishu/login.h"

#include <gtest/gtest.h>

#include "app/bot/config/bot_store.h"
#include "engine/toolkit/json.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::bot::feishu {

// These two overloads stand outside the unnamed namespace because GoogleTest finds PrintTo by
// argument-dependent lookup in the namespace of the type, and that lookup does not look into an
// unnamed namespace inside it. A failed comparison then prints the status and the error.
void PrintTo(const FeishuPollResult& result, std::ostream* out) {
  *out << result.status << " " << result.error.value_or("");
}
void PrintTo(const FeishuLoginResult& result, std::ostream* out) {
  *out << result.status << " " << result.error.value_or("");
}

namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;

// The platform's answer to a successful begin. Its device code dc-1 comes back in the body of the
// polls, and its user code and expiry are passed on in the login result.
constexpr std::string_view kBegin =
    R"({"device_code":"dc-1","verification_uri_complete":"https://accounts.test/verify?code=1","user_code":"ABCD","expire_in":600})";

// Holds one stored Feishu bot and two fake services. Each test queues the answers it needs, calls
// start_login or poll_login directly, and then looks at the requests made, the stored record and
// the list of bots handed to reconcile.
class FeishuLoginTest : public ::testing::Test {
 protected:
  FeishuLoginTest() {
    BotRecord bot = new_default(Channel::Feishu);
    // Starts disabled, so a test can tell that a finished login is what enabled the bot.
    bot.enabled = false;
    bot_id_ = bot.id;
    EXPECT_TRUE(store::upsert(Channel::Feishu, bot));
  }

  // Builds a new value at each call, yet polls find the login that an earlier call began. What
  // carries a session from start to poll is the poll id, not this object.
  LoginServices services() {
    FeishuSites sites;
    sites.feishu_accounts = feishu_.url("/");  // the trailing "/" is dropped
    sites.lark_accounts = lark_.url("");
    // Stands in for the bot restart: it keeps a copy of the record it was given, so tests can
    // count the restarts and see which credentials they had.
    return {.sites = sites, .clock = clock_, .reconcile = [this](const BotRecord& bot) {
              reconciled_.push_back(bot);
            }};
  }

  // A started login's poll id.
  std::string started() {
    // The answer is queued before the call, since start_login makes its request and waits for the
    // reply within the call.
    feishu_.push(ConnectionScript::respond(200, kBegin));
    FeishuLoginResult result = start_login(services(), bot_id_);
    EXPECT_EQ(result.status, "qr") << result.error.value_or("");
    return result.poll_id.value_or("");
  }

  // The directory is declared before the HOME override that points at it, and both come before the
  // constructor body runs. The bot is therefore stored under the temporary home, and on the way
  // out HOME is restored before the directory goes.
  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  std::shared_ptr<vintrel::ManualClock> clock_ = std::make_shared<vintrel::ManualClock>();
  LoopbackHttpServer feishu_;
  LoopbackHttpServer lark_;
  std::string bot_id_;
  std::vector<BotRecord> reconciled_;
};

TEST_F(FeishuLoginTest, StartShowsTheAddressWithTheSdkParameters) {
  feishu_.push(ConnectionScript::respond(200, kBegin));
  const FeishuLoginResult result = start_login(services(), bot_id_);
  ASSERT_EQ(result.status, "qr") << result.error.value_or("");
  EXPECT_TRUE(result.svg && result.svg->starts_with("<svg"));
  ASSERT_TRUE(result.poll_id);
  EXPECT_EQ(result.poll_id->size(), 36u);
  EXPECT_EQ(result.user_code, "ABCD");
  EXPECT_EQ(result.expire_in, 600u);
  const auto requests = feishu_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The exact target also shows that the base address with its trailing "/" does not lead to a
  // double slash.
  EXPECT_EQ(requests[0].target, "/oauth/v1/app/registration");
  EXPECT_EQ(
      requests[0].body,
      "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");
}

TEST_F(FeishuLoginTest, StartFailuresAreReportedInTheResult) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
    std::optional<std::uint64_t> expire_in;
  };
  // An answer without an expiry gets 300 s. expire_in is preferred over expires_in, but a negative
  // one is passed over, so -1 and 9 give 9. In a refusal error_description goes before message,
  // and a body that is not JSON leaves nothing after the colon. Failures carry no expiry.
  const Case cases[] = {
      {"no expiry", 200, R"({"device_code":"d","verification_uri_complete":"https://v.test/x"})",
       "", 300},
      {"only expires_in", 200,
       R"({"device_code":"d","verification_uri_complete":"https://v.test/x","expires_in":600})", "",
       600},
      {"negative expire_in", 200,
       R"({"device_code":"d","verification_uri_complete":"https://v.test/x","expire_in":-1,"expires_in":9})",
       "", 9},
      {"no device code", 200, R"({"verification_uri_complete":"https://v.test/x"})",
       "扫码响应缺少 device_code 或授权 URL", std::nullopt},
      {"unavailable", 503, "<html>down</html>", "发起扫码失败（HTTP 503）：", std::nullopt},
      {"refused with a description", 400, R"({"error_description":"bad app","message":"m"})",
       "发起扫码失败（HTTP 400）：bad app", std::nullopt},
      {"refused with a message", 400, R"({"message":"m"})", "发起扫码失败（HTTP 400）：m",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feishu_.push(ConnectionScript::respond(c.status, c.body));
    const FeishuLoginResult result = start_login(services(), bot_id_);
    // An empty expected error stands for success, as value_or gives the same text for a result
    // without an error.
    EXPECT_EQ(result.error.value_or(""), c.error);
    EXPECT_EQ(result.expire_in, c.expire_in);
  }
  // The binding window shows the refusal of a bot that is gone in the interface language.
  EXPECT_EQ(start_login(services(), "no-such-bot"), FeishuLoginResult::failure("bot 不存在"));
  // The same refusal is asked for again with the locale changed, which shows that the text is
  // chosen when the call is made.
  kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  EXPECT_EQ(start_login(services(), "no-such-bot"),
            FeishuLoginResult::failure("The bot does not exist"));
}

// Waiting codes keep the session; a Lark tenant moves the polls to the Lark service; the
// credentials then fill the record, enable the bot and restart it.
TEST_F(FeishuLoginTest, PollsWaitThenStoreTheCredentialsAndRestartTheBot) {
  const std::string poll_id = started();
  // The three Feishu answers are all "keep waiting", though one is HTTP 400 and one is not JSON.
  // The third names the tenant brand, whose spelling "LaRk" shows that case is ignored, and from
  // the next poll on the requests go to the other service.
  feishu_.push(ConnectionScript::respond(400, R"({"error":"slow_down"})"));
  feishu_.push(ConnectionScript::respond(200, "not json"));
  feishu_.push(ConnectionScript::respond(200, R"({"user_info":{"tenant_brand":"LaRk"}})"));
  lark_.push(ConnectionScript::respond(200, R"({"error":"authorization_pending"})"));
  lark_.push(ConnectionScript::respond(
      200, R"({"client_id":"cli_9","client_secret":"sec_9","user_info":{"tenant_brand":"lark"}})"));
  // Polls 0 to 2 use up the Feishu answers and poll 3 takes the first Lark answer. The fifth poll,
  // below, receives the credentials.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(poll_login(services(), poll_id), FeishuPollResult::pending());
  }
  EXPECT_EQ(poll_login(services(), poll_id), FeishuPollResult::connected());
  // Success ends the session, so the same poll id is now unknown. The request count below stays at
  // two for Lark, which shows that this poll sent nothing there.
  EXPECT_EQ(poll_login(services(), poll_id),
            FeishuPollResult::failure("扫码会话已失效，请重新扫码"));

  // The last request Feishu saw is still an ordinary poll with the device code from the begin
  // answer.
  EXPECT_EQ(feishu_.requests().back().body, "action=poll&device_code=dc-1");
  EXPECT_EQ(lark_.requests().size(), 2u);
  const std::optional<BotRecord> bot = store::get(Channel::Feishu, bot_id_);
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->credential_id, "cli_9");
  EXPECT_EQ(bot->secret, "sec_9");
  // Domain 1 marks a Lark bot; a login that stays with Feishu stores 0, as the next test checks.
  EXPECT_EQ(bot->domain, 1);
  EXPECT_TRUE(bot->enabled);
  // One restart for the whole login, with the new credentials already in the record it receives.
  ASSERT_EQ(reconciled_.size(), 1u);
  EXPECT_EQ(reconciled_[0].credential_id, "cli_9");
}

TEST_F(FeishuLoginTest, PollEndingsRemoveOrKeepTheSession) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    FeishuPollResult result;
    bool kept;
  };
  // The service's own description is shown when there is one, otherwise its error code. An error
  // code ends the login even with HTTP 200, and HTTP 500 ends it without one. Credentials without
  // a tenant brand are accepted as a Feishu login.
  const Case cases[] = {
      {"error with a description", 400,
       R"({"error":"access_denied","error_description":"用户拒绝"})",
       FeishuPollResult::failure("用户拒绝"), false},
      {"error code only", 200, R"({"error":"expired_token"})",
       FeishuPollResult::failure("expired_token"), false},
      {"server error", 500, "{}", FeishuPollResult::failure("扫码轮询失败（HTTP 500）"), false},
      {"feishu credentials", 200, R"({"client_id":"c","client_secret":"s"})",
       FeishuPollResult::connected(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a login of its own, since the poll before it has ended the previous session.
    const std::string poll_id = started();
    feishu_.push(ConnectionScript::respond(c.status, c.body));
    EXPECT_EQ(poll_login(services(), poll_id), c.result);
    if (c.kept)
      feishu_.push(ConnectionScript::respond(200, R"({"error":"authorization_pending"})"));
    EXPECT_EQ(poll_login(services(), poll_id),
              c.kept ? FeishuPollResult::pending()
                     : FeishuPollResult::failure("扫码会话已失效，请重新扫码"));
  }
  // The last case stored its credentials for a Feishu tenant, so the record has domain 0.
  const std::optional<BotRecord> bot = store::get(Channel::Feishu, bot_id_);
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->domain, 0);
}

// The binding window shows why a binding failed in the interface language; what the service
// itself said stays as it said it.
TEST_F(FeishuLoginTest, FailuresReadInEnglishOnTheEnglishPage) {
  kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  // The word "down" comes from the service and is quoted unchanged after the translated part.
  feishu_.push(ConnectionScript::respond(503, R"({"message":"down"})"));
  EXPECT_EQ(start_login(services(), bot_id_).error.value_or(""),
            "Starting the QR code binding failed (HTTP 503): down");
  feishu_.push(ConnectionScript::respond(200, R"({"device_code":"d"})"));
  EXPECT_EQ(start_login(services(), bot_id_).error.value_or(""),
            "The QR code answer has no device_code or authorization URL");

  const std::string failing = started();
  feishu_.push(ConnectionScript::respond(500, "{}"));
  EXPECT_EQ(poll_login(services(), failing),
            FeishuPollResult::failure("Checking the QR code failed (HTTP 500)"));
  // The HTTP 500 above ended the session, so this second poll reports an expired session rather
  // than the failure again.
  EXPECT_EQ(poll_login(services(), failing),
            FeishuPollResult::failure("The QR code session has expired; scan again"));

  // The bot is removed between the start and the poll. The begin succeeds because the record still
  // exists then; the missing bot is noticed when the credentials have to be stored.
  const std::string orphaned = started();
  ASSERT_TRUE(store::remove(Channel::Feishu, bot_id_));
  feishu_.push(ConnectionScript::respond(200, R"({"client_id":"c","client_secret":"s"})"));
  EXPECT_EQ(poll_login(services(), orphaned),
            FeishuPollResult::failure("The bot no longer exists"));
}

TEST_F(FeishuLoginTest, CredentialsForADeletedBotAreNotStoredAndTheSessionStays) {
  const std::string poll_id = started();
  ASSERT_TRUE(store::remove(Channel::Feishu, bot_id_));
  feishu_.push(ConnectionScript::respond(200, R"({"client_id":"c","client_secret":"s"})"));
  EXPECT_EQ(poll_login(services(), poll_id), FeishuPollResult::failure("bot 已不存在"));
  // Unlike a refusal by the service, a missing record does not end the session: the same poll id
  // still reaches the service and can report that it is waiting.
  feishu_.push(ConnectionScript::respond(200, R"({"error":"authorization_pending"})"));
  EXPECT_EQ(poll_login(services(), poll_id), FeishuPollResult::pending());
  // The credentials must not bring the deleted record back, and without a record there is no bot
  // to restart.
  EXPECT_TRUE(store::load_all(Channel::Feishu).empty());
  EXPECT_TRUE(reconciled_.empty());
}

}  // namespace
}  // namespace kelvane::bot::feishu
