// The account views against a loopback account service: the shared sender and envelope reader
// through the wallet request, each view's path, and each parser's rules.
#include "app/sorbel_account/account_views.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "engine/toolkit/json.h"
#include "tests/support/loopback_account_service.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::sorbel_account {
namespace {

using kelvane::testing::account_envelope;
using kelvane::testing::ConnectionScript;
using vintrel::json::Json;

class AccountViewsTest : public ::testing::Test,
                         protected kelvane::testing::LoopbackAccountService {};

TEST_F(AccountViewsTest, TheWalletReplyIsReadByStatusThenEnvelope) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::optional<double> total;  // none: no wallet
    std::optional<std::string> failure{};
  };
  const Case cases[] = {
      {"an integer total", 200, account_envelope(Json{{"total", 12}}), 12.0},
      {"a fractional total", 200, account_envelope(Json{{"total", 3.5}}), 3.5},
      {"a text total counts as none", 200, account_envelope(Json{{"total", "12"}}), 0.0},
      {"data not an object", 200, account_envelope(Json::array()), 0.0},
      {"null data is no wallet", 200, account_envelope(Json(nullptr)), std::nullopt},
      {"missing data", 200, R"({"code":200,"msg":"ok"})", std::nullopt, "响应缺少 data"},
      {"a text code", 200, R"({"code":"200","data":{}})", std::nullopt, "服务返回错误"},
      {"a fractional code", 200, R"({"code":200.0,"data":{}})", std::nullopt, "服务返回错误"},
      {"an empty msg is the text", 200, R"({"code":500,"msg":""})", std::nullopt, ""},
      {"not an object", 200, "[1,2]", std::nullopt, "服务返回错误"},
      {"plain text error", 503, "busy", std::nullopt, "服务返回错误（503）"},
      {"an envelope behind spaces speaks", 503, R"(   {"code":503,"msg":"维护中"})", std::nullopt,
       "维护中"},
      {"401 whatever the body", 401, R"({"code":401,"msg":"x"})", std::nullopt,
       "AUTH_UNAUTHORIZED：登录已失效（401）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(ConnectionScript::respond(c.status, c.body));
    auto wallet = fetch_wallet("jwt-1", clock, cancel);
    if (c.failure) {
      ASSERT_FALSE(wallet);
      EXPECT_EQ(wallet.error(), *c.failure);
      continue;
    }
    ASSERT_TRUE(wallet) << wallet.error();
    EXPECT_EQ(*wallet ? std::optional<double>((*wallet)->total) : std::nullopt, c.total);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/user/wallet");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer jwt-1");
  EXPECT_EQ(requests[0].header("x-kelvane-sb-request-id").value_or("").size(), 36U);
  EXPECT_NE(requests[0].header("x-kelvane-sb-request-id"),
            requests[1].header("x-kelvane-sb-request-id"));

  server.push(ConnectionScript::respond(200, "{not json"));
  auto broken = fetch_wallet("jwt-1", clock, cancel);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("响应解析失败：")) << broken.error();
}

TEST_F(AccountViewsTest, AnUnreachableServiceAndACutBodyHaveTheirTexts) {
  server.push(ConnectionScript().read_request().write(
      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{\"co"));
  auto cut = fetch_wallet("jwt-1", clock, cancel);
  ASSERT_FALSE(cut);
  // A body that cannot be read is reported before the status is looked at.
  EXPECT_TRUE(cut.error().starts_with("读取响应失败：")) << cut.error();

  origin.move_to("http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()));
  auto refused = fetch_team_overview("jwt-1", clock, cancel);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("无法连接服务：")) << refused.error();
  EXPECT_EQ(refused.error().find("jwt-1"), std::string::npos);
}

// The account page shows these failures as they come, so on the English page they are English.
TEST_F(AccountViewsTest, FailuresReadInEnglishOnTheEnglishPage) {
  kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  struct Case {
    std::string_view name;
    ConnectionScript script;
    std::string_view starts;
  };
  const Case cases[] = {
      {"a busy service", ConnectionScript::respond(500, "<html>busy</html>"),
       "The service returned an error (500)"},
      {"a limit on requests", ConnectionScript::respond(429, "slow down"),
       "The service returned an error (429)"},
      {"a reply cut short", ConnectionScript::respond(200, R"({"code":200,"data":)"),
       "The service's answer is not valid JSON: "},
      {"an envelope without data", ConnectionScript::respond(200, R"({"code":200})"),
       "The service's answer has no data"},
      {"a failed envelope without msg", ConnectionScript::respond(200, R"({"code":500})"),
       "The service returned an error"},
      {"a body cut off",
       ConnectionScript().read_request().write(
           "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"co"),
       "The service's answer could not be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(c.script);
    auto wallet = fetch_wallet("jwt-1", clock, cancel);
    ASSERT_FALSE(wallet);
    EXPECT_TRUE(wallet.error().starts_with(c.starts)) << wallet.error();
  }
  origin.move_to("http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()));
  auto refused = fetch_team_overview("jwt-1", clock, cancel);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Cannot connect to the service: ")) << refused.error();
}

TEST_F(AccountViewsTest, EachViewAsksItsOwnPathAndAnswersItsForm) {
  using Fetch = std::function<std::optional<Json>(std::string_view)>;
  struct Case {
    std::string_view name;
    Fetch fetch;
    std::string path;
    Json data;
    std::optional<Json> answer;  // none: no record
  };
  const auto wrap = [this](auto fetch) -> Fetch {
    return [this, fetch](std::string_view token) -> std::optional<Json> {
      auto fetched = fetch(token, clock, cancel);
      if (!fetched) return Json(fetched.error());
      if (!*fetched) return std::nullopt;
      return to_json(**fetched);
    };
  };
  const Fetch plan = wrap(fetch_token_plan);
  const Fetch team = wrap(fetch_team_overview);
  const Fetch quota = wrap(fetch_member_quota);
  const Json main_second{
      {"subscriptions", Json::array({Json{{"planKind", "extra"}, {"planTier", "A"}},
                                     Json{{"planKind", "main"},
                                          {"showPlanTier", ""},
                                          {"planTier", "B"},
                                          {"periodEnd", "2027-01-01"}}})},
      {"periodEnd", ""},
      {"buckets",
       Json::array({Json{{"quotaCode", ""}}, Json{{"used", 1}}, 7, Json{{"quotaCode", "q"}},
                    Json{{"quotaCode", "w"},
                         {"used", 1},
                         {"quotaLimit", 10},
                         {"remainingCredits", 9.5},
                         {"endTime", "soon"}}})}};
  const Case cases[] = {
      {"the main subscription's tier and the period it ends", plan, "/v1/plan/overview",
       main_second,
       Json::parse(
           R"({"plan_tier":"B","period_end":"2027-01-01","buckets":[)"
           R"({"quota_code":"q","used":0.0,"limit":0.0,"remaining":0.0,"end_time":""},)"
           R"({"quota_code":"w","used":1.0,"limit":10.0,"remaining":9.5,"end_time":"soon"}]})")},
      {"without a main subscription the first is used", plan, "/v1/plan/overview",
       Json{{"subscriptions", Json::array({7, Json{{"showPlanTier", "Pro"}}})}, {"periodEnd", "p"}},
       Json::parse(R"({"plan_tier":"","period_end":"p","buckets":[]})")},
      {"buckets without subscriptions are no plan", plan, "/v1/plan/overview",
       Json{{"subscriptions", Json::array()}, {"buckets", Json::array({Json{{"quotaCode", "q"}}})}},
       std::nullopt},
      {"a team named by its fallback name", team, "/v1/team/mine",
       Json{{"teamId", "t-1"},
            {"teamName", ""},
            {"name", "Alpha"},
            {"teamRole", "member"},
            {"allowedModels", Json::array({"m1", "", 3, "m2"})},
            {"accountDisabled", 1}},
       Json::parse(R"({"team_id":"t-1","team_name":"Alpha","team_role":"member",)"
                   R"("allowed_models":["m1","m2"],"account_disabled":true})")},
      {"a numeric team id is empty", team, "/v1/team/mine",
       Json{{"teamId", 5}, {"accountDisabled", true}},
       Json::parse(R"({"team_id":"","team_name":"","team_role":"","allowed_models":[],)"
                   R"("account_disabled":false})")},
      {"no team", team, "/v1/team/mine", Json(nullptr), std::nullopt},
      {"a quota with its amounts", quota, "/v1/team/member_dashboard",
       Json{{"unlimited", 1},
            {"accountDisabled", 1.0},
            {"quotaMonthly", Json{{"periodLimitYuan", 100},
                                  {"spentYuan", 12.5},
                                  {"remainingYuan", "x"},
                                  {"periodEnd", "2027-02-01"}}}},
       Json::parse(R"({"unlimited":true,"account_disabled":false,"period_limit_yuan":100.0,)"
                   R"("spent_yuan":12.5,"remaining_yuan":null,"period_end":"2027-02-01"})")},
      {"a quota without its monthly part", quota, "/v1/team/member_dashboard",
       Json{{"unlimited", true}},
       Json::parse(R"({"unlimited":false,"account_disabled":false,"period_limit_yuan":null,)"
                   R"("spent_yuan":null,"remaining_yuan":null,"period_end":""})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    server.push(ConnectionScript::respond(200, account_envelope(c.data)));
    const std::optional<Json> answer = c.fetch("jwt-9");
    EXPECT_EQ(answer, c.answer);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, c.path);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().header("authorization"), "Bearer jwt-9");
  }
}

}  // namespace
}  // namespace kelvane::sorbel_account
