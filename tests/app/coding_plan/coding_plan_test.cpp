// The coding plan's two views against a loopback account service, and their readers' rules.
#include "app/coding_plan/coding_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/toolkit/json.h"
#include "tests/support/loopback_account_service.h"

namespace kelvane::coding_plan {
namespace {

using kelvane::testing::account_envelope;
using kelvane::testing::ConnectionScript;
using vintrel::json::Json;

// Protected inheritance is enough, because `TEST_F` turns each test into a class derived from this
// one. GoogleTest builds a new fixture object for each test, so one test's fixture state does not
// pass to the next.
class CodingPlanTest : public ::testing::Test,
                       protected kelvane::testing::LoopbackAccountService {};

// A token that is empty or just spaces is refused before anything is sent, which the empty request
// list proves. Otherwise the token is trimmed before it goes into the header: " jwt-1 " becomes
// "Bearer jwt-1".
TEST_F(CodingPlanTest, RequestsCarryTheTrimmedTokenAndClampedPage) {
  EXPECT_EQ(fetch_overview("   ", clock, cancel).error(), "未登录");
  EXPECT_EQ(fetch_subscriptions("", 1, 20, clock, cancel).error(), "未登录");
  EXPECT_TRUE(server.requests().empty());

  struct Case {
    std::uint32_t page, size;
    std::string target;
  };
  // Out-of-range paging is corrected rather than refused: page 0 becomes 1, size 0 becomes 1 and
  // size 500 becomes 100.
  const Case cases[] = {
      {1, 20, "/v1/ruroz/coding_plan/subscriptions?page=1&pageSize=20"},
      {0, 0, "/v1/ruroz/coding_plan/subscriptions?page=1&pageSize=1"},
      {3, 500, "/v1/ruroz/coding_plan/subscriptions?page=3&pageSize=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The answer is queued before the fetch, since the call runs on this thread and returns with
    // its result, leaving no later moment to supply one.
    server.push(ConnectionScript::respond(200, account_envelope(Json::object())));
    ASSERT_TRUE(fetch_subscriptions(" jwt-1 ", c.page, c.size, clock, cancel));
    EXPECT_EQ(server.requests().back().target, c.target);
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer jwt-1");
  }
  // A null `data` is a success without a plan: the outer result holds a value, and the optional
  // inside it is empty. Both levels have to be checked before the overview is used.
  server.push(ConnectionScript::respond(200, account_envelope(nullptr)));
  auto none = fetch_overview("jwt-1", clock, cancel);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(server.requests().back().target, "/v1/ruroz/coding_plan/overview");
  // A missing header turns into an empty text here, so it fails the length check instead of
  // reading an empty optional.
  EXPECT_EQ(server.requests().back().header("x-kelvane-sb-request-id").value_or("").size(), 36U);
}

// The three queued answers are used by the three calls in order. No plan gives an empty list, not
// an error; a plan gives its names without the empty one; a 401 is passed on as an error, so a
// caller can tell "no models" from "not logged in".
TEST_F(CodingPlanTest, ThePlansModelsAreTheOverviewsList) {
  server.push(ConnectionScript::respond(200, account_envelope(nullptr)));
  server.push(ConnectionScript::respond(
      200, account_envelope(Json{{"supportModels", Json::array({"glm-5", "", "kimi"})}})));
  server.push(ConnectionScript::respond(401, ""));
  EXPECT_EQ(support_models("jwt-1", clock).value(), std::vector<std::string>{});
  EXPECT_EQ(support_models("jwt-1", clock).value(), (std::vector<std::string>{"glm-5", "kimi"}));
  EXPECT_EQ(support_models("jwt-1", clock).error(), "AUTH_UNAUTHORIZED：登录已失效（401）");
}

TEST_F(CodingPlanTest, StatusesAndEnvelopesGiveTheirTexts) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    // The two views have separate expected texts because they treat `err` differently: for `msg`
    // "m" and `err` "detail" the overview says "m:detail" and the subscriptions say "m". They also
    // differ when `data` is a list.
    std::string overview_failure;
    std::string subscriptions_failure;
  };
  // The 401 text wins over the body's own `msg`, while a 500 shows its `msg` if the body can be
  // read and the status number if not. With status 200 the envelope's `code` decides, and it must
  // be an integer: 200.0 is an error. An absent `msg` gets the general text, but an empty one
  // stays empty.
  const Case cases[] = {
      {"401 with a JSON error", 401, R"({"code":401,"msg":"x"})",
       "AUTH_UNAUTHORIZED：登录已失效（401）", "AUTH_UNAUTHORIZED：登录已失效（401）"},
      {"500 with an envelope", 500, R"({"code":500,"msg":"内部错误"})", "内部错误", "内部错误"},
      {"502 with HTML", 502, "<html>bad</html>", "服务返回错误（502）", "服务返回错误（502）"},
      {"the same err once", 200, R"({"code":1,"msg":"m","err":"m"})", "m", "m"},
      {"another err after a colon", 200, R"({"code":1,"msg":"m","err":"detail"})", "m:detail", "m"},
      {"no msg", 200, R"({"code":1,"err":"e"})", "服务返回错误:e", "服务返回错误"},
      {"an empty msg", 200, R"({"code":1,"msg":""})", "", ""},
      {"a fractional code", 200, R"({"code":200.0,"data":{}})", "服务返回错误", "服务返回错误"},
      {"no data", 200, R"({"code":200})", "响应缺少 data", "响应缺少 data"},
      {"data a list", 200, R"({"code":200,"data":[]})", "响应 data 不是对象", "响应缺少 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued twice because each of the two fetches below uses up one answer.
    server.push(ConnectionScript::respond(c.status, c.body));
    server.push(ConnectionScript::respond(c.status, c.body));
    auto overview = fetch_overview("jwt-1", clock, cancel);
    auto subscriptions = fetch_subscriptions("jwt-1", 1, 20, clock, cancel);
    ASSERT_FALSE(overview);
    ASSERT_FALSE(subscriptions);
    EXPECT_EQ(overview.error(), c.overview_failure);
    EXPECT_EQ(subscriptions.error(), c.subscriptions_failure);
  }
  EXPECT_TRUE(parse_overview("{").error().starts_with("响应解析失败："));

  // Points the origin at a closed port, so the connection itself fails and no status or envelope
  // is read. This comes last because the cases above need the origin to lead to `server`.
  origin.move_to("http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()));
  auto refused = fetch_overview("jwt-1", clock, cancel);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("无法连接服务：")) << refused.error();
  EXPECT_EQ(connect_failure("refused"), "无法连接服务：refused");
}

// In the full plan, `supportModels` loses the empty name and the number 3. A bucket needs a text
// `quotaCode`, which may be empty, so the bucket without one and the bare 9 are dropped. A
// percentage written as the text "50" is not converted but becomes 0.0. An empty `goodsName` is
// replaced by the tier.
TEST(CodingPlanParseTest, TheOverviewKeepsWhatItsRulesAllow) {
  struct Case {
    std::string_view name;
    Json data;
    std::string answer;
  };
  const Case cases[] = {
      {"a full plan",
       Json{{"goodsName", "Lite"},
            {"showPlanTier", "L1"},
            {"periodEnd", "2027-01-01"},
            {"supportModels", Json::array({"glm-5", "", 3, "kimi"})},
            {"buckets",
             Json::array({Json{{"quotaCode", "5h"}, {"usagePercent", 12.5}, {"endTime", "t"}},
                          Json{{"quotaCode", "w"}, {"usagePercent", "50"}},
                          Json{{"quotaCode", ""}, {"usagePercent", 3}}, Json{{"usagePercent", 1}},
                          9})}},
       R"({"plan_name":"Lite","plan_tier":"L1","period_end":"2027-01-01",)"
       R"("support_models":["glm-5","kimi"],"buckets":[)"
       R"({"quota_code":"5h","usage_percent":12.5,"end_time":"t"},)"
       R"({"quota_code":"w","usage_percent":0.0,"end_time":""},)"
       R"({"quota_code":"","usage_percent":3.0,"end_time":""}]})"},
      {"the name from the tier", Json{{"goodsName", ""}, {"showPlanTier", "Pro"}},
       R"({"plan_name":"Pro","plan_tier":"Pro","period_end":"","support_models":[],"buckets":[]})"},
      {"neither", Json::object(),
       R"({"plan_name":"","plan_tier":"","period_end":"","support_models":[],"buckets":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto overview = parse_overview(account_envelope(c.data));
    ASSERT_TRUE(overview) << overview.error();
    ASSERT_TRUE(overview->has_value());
    // Comparing the dumped text also fixes the order of the fields and the form of the numbers,
    // such as 0.0 instead of 0.
    EXPECT_EQ(vintrel::json::dump(to_json(**overview)), c.answer);
  }
}

// An entry is kept when its `id` is an integer: 7 stays, while "8", 9.5, a missing id and the bare
// 3 are dropped without failing the list. Within the kept entry, the text "19.9" is read as a
// price, but " 29" has a leading space and gives null. `used` is cut from 3.9 to 3, whereas
// `status` 1.5 falls back to 0. An empty `goodsName` becomes null, an empty `uniqueId` stays
// empty, and the negative page count becomes 0.
TEST(CodingPlanParseTest, SubscriptionsKeepTheirFieldsByTheirRules) {
  const Json data{
      {"pageNum", 2},
      {"pageSize", 10},
      {"total", 11},
      {"pageCount", -1},
      {"content", Json::array({Json{{"id", 7},
                                    {"uniqueId", ""},
                                    {"goodsName", ""},
                                    {"planTier", "L"},
                                    {"showPlanTier", "Lite"},
                                    {"status", 1.5},
                                    {"active", true},
                                    {"supportModels", Json::array({"m", ""})},
                                    {"price", "19.9"},
                                    {"originPrice", " 29"},
                                    {"used", 3.9},
                                    {"quotaLimit", "100"},
                                    {"periodEnd", "e"}},
                               Json{{"id", "8"}}, Json{{"id", 9.5}}, Json{{"goodsId", "g"}}, 3})}};
  auto parsed = parse_subscriptions(account_envelope(data));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(
      vintrel::json::dump(to_json(*parsed)),
      R"({"page_num":2,"page_size":10,"total":11,"page_count":0,"content":[{"id":7,)"
      R"("unique_id":"","goods_id":"","goods_name":null,"plan_type":"","plan_type_text":null,)"
      R"("plan_tier":"L","show_plan_tier":"Lite","trigger":"","status":0,"active":true,)"
      R"("status_text":null,"support_models":["m"],"price":19.9,"origin_price":null,"used":3,)"
      R"("quota_limit":100,"order_no":null,"period_start":null,"period_end":"e",)"
      R"("created_time":null}]})");
  // An empty object is a valid answer: paging falls back to page 1 of size 20 with no entries.
  auto empty = parse_subscriptions(account_envelope(Json::object()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(vintrel::json::dump(to_json(*empty)),
            R"({"page_num":1,"page_size":20,"total":0,"page_count":0,"content":[]})");
}

TEST(CodingPlanParseTest, NumbersAndIntegersReadTheirSpelledForms) {
  struct Case {
    Json value;
    std::optional<double> number;
    std::optional<std::int64_t> integer;
  };
  const Case cases[] = {
      {Json(2), 2.0, 2},
      {Json(-2.7), -2.7, -2},
      {Json("1e3"), 1000.0, std::nullopt},
      {Json("-0.5"), -0.5, std::nullopt},
      {Json("+12"), 12.0, 12},
      {Json("-12"), -12.0, -12},
      {Json(" 12"), std::nullopt, std::nullopt},
      {Json("12 "), std::nullopt, std::nullopt},
      {Json("+-1"), std::nullopt, std::nullopt},
      {Json("99999999999999999999"), 1e20, std::nullopt},
      {Json(1e30), 1e30, std::numeric_limits<std::int64_t>::max()},
      {Json(true), std::nullopt, std::nullopt},
      {Json(nullptr), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vintrel::json::dump(c.value));
    EXPECT_EQ(plan_number(c.value), c.number);
    EXPECT_EQ(plan_integer(c.value), c.integer);
  }
}

}  // namespace
}  // namespace kelvane::coding_plan
