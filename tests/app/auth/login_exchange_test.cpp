// Login completion and token refresh against a loopback account service that answers as the real
// one does; the stored login lives in a temporary folder and time is the manual clock's.
#include "app/auth/login_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/app/auth/login_values.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/scoped_sorbel_origin.h"
#include "tests/support/temp_dir.h"

namespace kelvane::auth {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::kNowMs;
using kelvane::testing::kSid;
using kelvane::testing::LogCapture;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::TempDir;
using vintrel::json::Json;

constexpr std::string_view kDevice = "dev-1";
constexpr std::string_view kToken = "jwt-secret-1";
constexpr std::string_view kApiKey = "sk-free-secret-key";

std::string envelope(const Json& data) {
  return vintrel::json::dump(Json{{"code", 200}, {"msg", "ok"}, {"data", data}});
}

std::string success_reply(Json extra = Json::object()) {
  Json data{{"status", "SUCCESS"},
            {"token", std::string(kToken)},
            {"username", "ann"},
            {"nickname", "Ann"},
            {"avatar", "https://a/ann.png"},
            {"tokenExpiresAt", kNowMs + 3'600'000},
            {"apiKey", std::string(kApiKey)}};
  for (auto& [key, value] : extra.items()) data[key] = value;
  return envelope(data);
}

class LoginExchangeTest : public ::testing::Test {
 protected:
  LoginPoll poll() { return poll_login_completion(auth_, kSid, kDevice, clock_); }
  LoginPoll register_and_poll(int status, std::string_view body) {
    auth_.register_login(kSid);
    server_.push(ConnectionScript::respond(status, body));
    return poll();
  }
  void sign_in(std::optional<std::int64_t> expires_at) {
    ASSERT_TRUE(
        auth_.persist_login_success(" " + std::string(kToken) + " ", expires_at, {"ann", "Ann"}));
  }

  TempDir dir_;
  vintrel::ManualClock clock_;
  StoredAuthService auth_{dir_.path() / "auth.json", {}, clock_, {}};
  LoopbackHttpServer server_;
  kelvane::testing::ScopedSorbelOrigin origin_{server_.url("")};
  LogCapture logs_;
};

TEST_F(LoginExchangeTest, EachCompletionReplyGivesItsAnswer) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string answer;  // the page's JSON, "auth" left out
    bool still_pending;  // the registration survives the answer
  };
  const Case cases[] = {
      {"waiting", 200, envelope(Json{{"status", "WAITING"}}),
       R"({"status":"pending","message":null})", true},
      {"an unknown status, also success in lower case", 200, envelope(Json{{"status", "success"}}),
       R"({"status":"pending","message":null})", true},
      {"expired", 200, envelope(Json{{"status", "EXPIRED"}}),
       R"({"status":"expired","message":"登录会话已过期，请重新登录"})", false},
      {"consumed", 200, envelope(Json{{"status", "CONSUMED"}}),
       R"({"status":"expired","message":"登录会话已被领取，请重新登录"})", false},
      {"a gateway page", 502, "<html>bad gateway</html>",
       R"({"status":"error","message":"服务返回错误（502）"})", true},
      {"a refusal with msg and a different err", 400,
       R"({"code": 400, "msg": "参数错误", "err": "sid missing"})",
       R"({"status":"error","message":"参数错误：sid missing（code 400）"})", true},
      {"a refusal whose err repeats msg", 400,
       R"({"code": 400, "msg": "参数错误", "err": "参数错误"})",
       R"({"status":"error","message":"参数错误（code 400）"})", true},
      {"a refusal without msg", 200, R"({"code": 500})",
       R"({"status":"error","message":"服务返回错误（code 500）"})", true},
      {"no code", 200, R"({"msg": "ok"})", R"({"status":"error","message":"响应缺少 code"})", true},
      {"a code with a fraction", 200, R"({"code": 200.5})",
       R"({"status":"error","message":"响应缺少 code"})", true},
      {"no data", 200, R"({"code": 200})", R"({"status":"error","message":"响应缺少 data"})", true},
      {"no status", 200, R"({"code": 200, "data": {}})",
       R"({"status":"error","message":"响应缺少 status"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const LoginPoll answer = register_and_poll(c.status, c.body);
    Json shown = to_json(answer.result);
    EXPECT_EQ(shown["auth"], nullptr);
    shown.erase("auth");
    EXPECT_EQ(vintrel::json::dump(shown), c.answer);
    EXPECT_EQ(answer.api_key, std::nullopt);
    EXPECT_EQ(auth_.is_local_login_sid(kSid), c.still_pending);
    EXPECT_EQ(auth_.status().value(), AuthStatus{});
  }

  const LoginPoll not_json = register_and_poll(200, "not json");
  ASSERT_TRUE(not_json.result.message);
  EXPECT_TRUE(not_json.result.message->starts_with("响应解析失败：")) << *not_json.result.message;

  // The sign-in view shows these answers as they come: English on the English page.
  kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  const std::pair<std::string, std::string_view> english_cases[] = {
      {"<html>bad gateway</html>", "The service returned an error (502)"},
      {R"({"code": 200})", "The service's answer has no data"},
      {R"({"code": 500})", "The service returned an error (code 500)"},
      {"not json", "The service's answer is not valid JSON: "},
  };
  for (const auto& [body, starts] : english_cases) {
    SCOPED_TRACE(body);
    const LoginPoll answer = register_and_poll(body.starts_with('<') ? 502 : 200, body);
    ASSERT_TRUE(answer.result.message);
    EXPECT_TRUE(answer.result.message->starts_with(starts)) << *answer.result.message;
  }
}

TEST_F(LoginExchangeTest, PendingThenSuccessStoresTheLoginAndHandsOnTheFreeSlotKeys) {
  auth_.register_login(kSid);
  server_.push(ConnectionScript::respond(200, envelope(Json{{"status", "PENDING"}})));
  server_.push(ConnectionScript::respond(
      200, success_reply(Json{{"signKey", Json{{"keyId", "k-1"},
                                               {"signKey", "c2lnbg=="},
                                               {"expireAt", "2026-12-31 10:00:00"}}}})));

  EXPECT_EQ(poll().result.status, "pending");
  const LoginPoll done = poll();
  EXPECT_EQ(vintrel::json::dump(to_json(done.result)),
            R"({"status":"success","auth":{"logged_in":true,"user":{"id":"ann","name":"Ann",)"
            R"("avatar":"https://a/ann.png"}},"message":null})");
  EXPECT_EQ(done.api_key, std::string(kApiKey));
  EXPECT_EQ(done.sign_key, (sorbel::SorbelSignKey{"c2lnbg==", "k-1", "2026-12-31 10:00:00"}));
  EXPECT_EQ(auth_.snapshot(), (AuthStore{UserProfile{"ann", "Ann", "https://a/ann.png"},
                                         std::string(kToken), kNowMs + 3'600'000}));
  EXPECT_FALSE(auth_.is_local_login_sid(kSid));

  // Both polls went to the completion endpoint with the device id and no credentials.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target,
              "/v1/ruroz/session/" + std::string(kSid) + "/complete?deviceId=dev-1");
    EXPECT_EQ(request.header("X-Sb-Device-Id"), std::string(kDevice));
    EXPECT_EQ(request.header("x-kelvane-sb-request-id").value_or("").size(), 36U);
    EXPECT_EQ(request.header("authorization"), std::nullopt);
  }
  EXPECT_NE(requests[0].header("x-kelvane-sb-request-id"),
            requests[1].header("x-kelvane-sb-request-id"));

  // The secrets never reach a diagnostic line.
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{"[auth] login complete: SUCCESS user=ann"});
  for (const std::string& line : logs_.lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos);
    EXPECT_EQ(line.find(kApiKey), std::string::npos);
  }
}

TEST_F(LoginExchangeTest, ASuccessFallsBackOnItsOptionalFields) {
  struct Case {
    std::string_view name;
    Json changes;
    UserProfile user;
    std::optional<std::int64_t> expiry;
    std::optional<std::string> api_key;
  };
  const Case cases[] = {
      {"no nickname names the user after the user name",
       Json{{"nickname", nullptr}},
       {"ann", "ann", "https://a/ann.png"},
       kNowMs + 3'600'000,
       std::string(kApiKey)},
      {"no expiry",
       Json{{"tokenExpiresAt", "soon"}},
       {"ann", "Ann", "https://a/ann.png"},
       std::nullopt,
       std::string(kApiKey)},
      {"a blank key provisions nothing",
       Json{{"apiKey", "   "}, {"avatar", ""}},
       {"ann", "Ann"},
       kNowMs + 3'600'000,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const LoginPoll done = register_and_poll(200, success_reply(c.changes));
    EXPECT_EQ(done.result.status, "success");
    EXPECT_EQ(done.api_key, c.api_key);
    EXPECT_EQ(auth_.snapshot(), (AuthStore{c.user, std::string(kToken), c.expiry}));
  }
}

TEST_F(LoginExchangeTest, ASessionThatIsNotThisProcesssPendingLoginIsRefusedWithoutARequest) {
  const LoginPoll never = poll();
  EXPECT_EQ(vintrel::json::dump(to_json(never.result)),
            R"({"status":"error","auth":null,"message":"登录会话无效，请重新发起登录"})");
  auth_.register_login(kSid);
  clock_.advance(std::chrono::seconds(301));
  EXPECT_EQ(poll().result.message, "登录会话无效，请重新发起登录");
  EXPECT_EQ(server_.requests().size(), 0U);
}

TEST_F(LoginExchangeTest, AnUnreachableServiceKeepsThePollPending) {
  origin_.move_to("http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()));
  auth_.register_login(kSid);
  const LoginPoll answer = poll();
  EXPECT_EQ(answer.result.status, "pending");
  EXPECT_EQ(answer.result.message, std::nullopt);
  ASSERT_TRUE(answer.result.transient_error);
  EXPECT_TRUE(answer.result.transient_error->starts_with("无法连接登录服务："));
  EXPECT_TRUE(to_json(answer.result).contains("transient_error"));
  EXPECT_TRUE(auth_.is_local_login_sid(kSid));
  ASSERT_EQ(logs_.lines().size(), 1U);
  EXPECT_TRUE(logs_.lines()[0].starts_with("[auth] login poll 传输层失败（继续重试）："));
}

TEST_F(LoginExchangeTest, ThePollsTextsForThePageFollowTheInterfaceLanguage) {
  kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  origin_.move_to("http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()));
  auth_.register_login(kSid);
  const LoginPoll unreachable = poll();
  ASSERT_TRUE(unreachable.result.transient_error);
  EXPECT_TRUE(unreachable.result.transient_error->starts_with("Cannot reach the sign-in service: "))
      << *unreachable.result.transient_error;
  // The log stays as it is: it is read by the developers, whatever the interface says.
  ASSERT_EQ(logs_.lines().size(), 1U);
  EXPECT_TRUE(logs_.lines()[0].starts_with("[auth] login poll 传输层失败（继续重试）："));
  EXPECT_EQ(poll_login_completion(auth_, "an unknown sid", kDevice, clock_).result.message,
            "The sign-in is not valid; please sign in again");
}

TEST_F(LoginExchangeTest, ARenewalEitherStoresTheNewLoginKeepsTheOldOneOrSignsOut) {
  using Kind = RefreshOutcome::Kind;
  const std::string bare = vintrel::json::dump(
      Json{{"accessToken", "jwt-2"}, {"user", Json{{"id", "u-9"}, {"name", "Ann"}}}});
  const std::string with_key = vintrel::json::dump(
      Json{{"code", 200},
           {"data", Json{{"access_token", " jwt-3 "},
                         {"token_expires_at", kNowMs + 7'200'000},
                         {"user", Json{{"id", "u-9"}}},
                         {"sign_key", Json{{"key_id", "k-2"}, {"sign_key", "a2V5"}}}}}});
  struct Case {
    std::string_view name;
    std::int64_t expires_in_ms;
    int status;
    std::string body;
    Kind outcome;
    std::optional<AuthStore> after;  // none: the login as it was
  };
  const Case cases[] = {
      {"a refused token that expires in 30 s signs out", 30'000, 401, "", Kind::LoggedOut,
       AuthStore{}},
      {"a refused token valid for an hour stays", 3'600'000, 401, "", Kind::Failed, std::nullopt},
      {"an envelope refusal of a valid token keeps it", 3'600'000, 200,
       R"({"code": 401, "msg": "token invalid"})", Kind::Failed, std::nullopt},
      {"a bare payload is taken and its missing expiry removes the stored one", 3'600'000, 200,
       bare, Kind::Refreshed, AuthStore{UserProfile{"u-9", "Ann"}, "jwt-2", std::nullopt}},
      {"an enveloped payload brings a signing key", 30'000, 200, with_key, Kind::Refreshed,
       AuthStore{UserProfile{"u-9", "u-9"}, "jwt-3", kNowMs + 7'200'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    sign_in(kNowMs + c.expires_in_ms);
    const AuthStore before = auth_.snapshot();
    const std::size_t sent = server_.requests().size();
    server_.push(ConnectionScript::respond(c.status, c.body));
    auto outcome = ensure_fresh_token(auth_, kDevice);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, c.outcome);
    EXPECT_EQ(auth_.snapshot(), c.after.value_or(before));
    if (c.body == with_key) {
      EXPECT_EQ(outcome->sign_key, (sorbel::SorbelSignKey{"a2V5", "k-2", ""}));
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), sent + 1);
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, "/v1/ruroz/auth/token/refresh?deviceId=dev-1");
    EXPECT_EQ(requests.back().header("authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(requests.back().header("X-Sb-Device-Id"), std::string(kDevice));
    EXPECT_TRUE(requests.back().header("x-kelvane-sb-request-id"));
  }
  // Renewals are silent.
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(LoginExchangeTest, WithoutAStoredTokenNothingIsAsked) {
  auto outcome = ensure_fresh_token(auth_, kDevice);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, RefreshOutcome::Kind::NotLoggedIn);
  EXPECT_EQ(server_.requests().size(), 0U);
}

TEST_F(LoginExchangeTest, TheRefreshRequestNamesWhatWentWrong) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"401", 401, R"({"code": 401})", "登录已失效（401）"},
      {"a gateway page", 503, "<html/>", "服务返回错误（503）"},
      {"an envelope refusal", 200, R"({"code": 401, "msg": "令牌无效"})", "令牌无效（code 401）"},
      {"an envelope refusal without msg", 200, R"({"code": 500, "msg": 1})",
       "刷新失败（code 500）"},
      {"neither payload nor envelope", 200, R"({"ok": true})", "刷新响应格式无法识别"},
      {"not an object", 200, "[1]", "刷新响应格式无法识别"},
      {"no data", 200, R"({"code": 200, "data": null})", "刷新响应缺少 data"},
      {"a blank token", 200, R"({"access_token": "  ", "user": {"id": "u"}})",
       "刷新响应缺少 access_token"},
      {"no user", 200, R"({"access_token": "t"})", "刷新响应缺少 user"},
      {"an empty user id", 200, R"({"access_token": "t", "user": {"id": ""}})",
       "刷新响应 user.id 为空"},
      {"a user id of another type", 200, R"({"access_token": "t", "user": {"id": 7}})",
       "刷新响应 user.id 为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    server_.push(ConnectionScript::respond(c.status, c.body));
    auto refreshed = refresh_login_token(kToken, kDevice, clock_);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), c.error);
  }
  auto blank = refresh_login_token("  ", kDevice, clock_);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "缺少 access_token");
}

TEST(SignKeyTest, TheFirstNameDecidesAndBothPartsMustBeTexts) {
  struct Case {
    std::string_view name;
    std::string object;
    std::optional<sorbel::SorbelSignKey> key;
  };
  const Case cases[] = {
      {"camel case", R"({"signKey": {"keyId": "k", "signKey": "s", "expireAt": "e"}})",
       sorbel::SorbelSignKey{"s", "k", "e"}},
      {"snake case", R"({"sign_key": {"key_id": "k", "sign_key": "s"}})",
       sorbel::SorbelSignKey{"s", "k", ""}},
      {"a first key of the wrong type is none", R"({"signKey": "s", "sign_key": {"key_id": "k"}})",
       std::nullopt},
      {"an empty key id", R"({"signKey": {"keyId": "", "signKey": "s"}})", std::nullopt},
      {"an expiry of another type is absent", R"({"signKey": {"keyId": "k", "signKey": "s",
        "expireAt": 5, "expire_at": "e"}})",
       sorbel::SorbelSignKey{"s", "k", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(parse_sign_key(vintrel::json::parse_strict(c.object).value()), c.key);
  }
}

}  // namespace
}  // namespace kelvane::auth
