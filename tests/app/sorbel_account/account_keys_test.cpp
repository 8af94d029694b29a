// The account's API keys against a loopback account service: the paged listing and its scopes,
// creation, payment methods, and the three rules that choose a key to reuse.
#include "app/sorbel_account/account_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/loopback_account_service.h"

namespace kelvane::sorbel_account {
namespace {

using kelvane::testing::account_envelope;
using kelvane::testing::ConnectionScript;
using vintrel::json::Json;

// An alive, active key with the attributes given (in "ext").
Json key_object(std::string id, Json ext = Json::object(), std::string created = "") {
  ext["sdkKeyStatus"] = "ACTIVE";
  return Json{{"id", std::move(id)},
              {"name", "n"},
              {"createdTime", std::move(created)},
              {"dataStatus", 0},
              {"ext", std::move(ext)}};
}

Json page(std::optional<int> num, int count, Json content = Json::array()) {
  Json data{{"pageCount", count}, {"content", std::move(content)}};
  if (num) data["pageNum"] = *num;
  return data;
}

class AccountKeysTest : public ::testing::Test,
                        protected kelvane::testing::LoopbackAccountService {};

TEST(AccountKeyRulesTest, FlagsIdsAndMasks) {
  struct Case {
    std::string_view name;
    Json attributes;
    bool allowed;
  };
  const Case cases[] = {
      {"missing", Json::object(), true},          {"JSON false", Json{{"f", false}}, false},
      {"JSON true", Json{{"f", true}}, true},     {"the number 0", Json{{"f", 0}}, true},
      {"null", Json{{"f", nullptr}}, true},       {"an array", Json{{"f", Json::array()}}, true},
      {"\" No \"", Json{{"f", " No "}}, false},   {"\"OFF\"", Json{{"f", "OFF"}}, false},
      {"\"0\"", Json{{"f", "0"}}, false},         {"\"n\"", Json{{"f", "n"}}, false},
      {"\"false\"", Json{{"f", "False"}}, false}, {"the empty text", Json{{"f", ""}}, true},
      {"\"y\"", Json{{"f", "y"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allow_flag(c.attributes, "f"), c.allowed);
  }
  // The first 8 digits of SHA-256("abc").
  EXPECT_EQ(api_key_id("abc"), "ba7816bf");
  EXPECT_EQ(mask_key("12345678"), "***");
  EXPECT_EQ(mask_key(" sk-123456 "), "sk-...3456");
}

TEST(AccountKeyRulesTest, APageKeepsTheScopesAliveActiveKeys) {
  const Json content = Json::array({
      key_object("sk-team", Json{{"isTeamSdkKey", true}}),
      key_object("sk-team-text", Json{{"isTeamSdkKey", "true"}}),
      key_object("sk-system", Json{{"createType", " sorbel_ruroz "}}, "2026-01-01"),
      key_object("sk-balance", Json{{"allowCodingPlan", "n"}, {"allowBalance", " No "}}),
      key_object("sk-plan", Json{{"allowCodingPlan", "y"}}),
      Json{{"id", "sk-dead"}, {"dataStatus", 1}, {"ext", Json{{"sdkKeyStatus", "ACTIVE"}}}},
      Json{{"id", "sk-float"}, {"dataStatus", 0.0}, {"ext", Json{{"sdkKeyStatus", "ACTIVE"}}}},
      Json{{"id", "sk-nostatus"}, {"ext", Json{{"sdkKeyStatus", "ACTIVE"}}}},
      Json{{"id", "sk-lower"},
           {"dataStatus", 0},
           {"externalDatas", Json{{"sdkKeyStatus", "active"}, {"createType", "sorbel_ruroz"}}},
           {"ext", Json{{"createType", "user"}}}},
      Json{{"id", "sk-inactive"}, {"dataStatus", 0}, {"ext", Json{{"sdkKeyStatus", "OFF"}}}},
      key_object(""),
      7,
  });
  struct Case {
    KeyScope scope;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {KeyScope::Team, {"sk-team"}},
      {KeyScope::PersonalBalance, {"sk-balance"}},
      {KeyScope::Personal, {"sk-team-text", "sk-balance", "sk-plan", "sk-lower"}},
      {KeyScope::SystemCodingPlan, {"sk-system"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scope));
    auto parsed = parse_account_keys(account_envelope(page(2, 3, content)), c.scope);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->page_num, 2U);
    EXPECT_EQ(parsed->page_count, 3U);
    std::vector<std::string> kept;
    for (const TeamKey& key : parsed->keys) kept.push_back(key.key);
    EXPECT_EQ(kept, c.kept);
  }
  auto balance =
      parse_account_keys(account_envelope(page(1, 1, content)), KeyScope::PersonalBalance);
  ASSERT_TRUE(balance);
  const TeamKey& key = balance->keys.at(0);
  EXPECT_EQ(key.id, api_key_id("sk-balance"));
  EXPECT_EQ(key.mask, "sk-...ance");
  EXPECT_EQ(key.billing, (sorbel::KeyBilling{false, false, false, true, false}));

  auto empty = parse_account_keys(account_envelope(Json(nullptr)), KeyScope::Team);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys.empty());
  EXPECT_EQ(empty->page_count, 1U);
  auto refused = parse_account_keys(R"({"code":403,"msg":"拒绝"})", KeyScope::Team);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "拒绝");
}

TEST_F(AccountKeysTest, AListingAsksPageAfterPageUpToTwenty) {
  struct Case {
    std::string_view name;
    std::vector<Json> replies;
    std::size_t requests;
    bool complete;
  };
  const auto pages = [](std::size_t n, int count, bool numbered) {
    std::vector<Json> out;
    for (std::size_t i = 1; i <= n; ++i) {
      out.push_back(page(
          numbered ? std::optional<int>(static_cast<int>(i)) : std::nullopt, count,
          Json::array({key_object("sk-t" + std::to_string(i), Json{{"isTeamSdkKey", true}})})));
    }
    return out;
  };
  const Case cases[] = {
      {"three pages", pages(3, 3, true), 3, true},
      {"more than twenty pages", pages(20, 25, true), 20, false},
      {"a page count of 0", pages(1, 0, true), 1, true},
      {"pages that never say their number", pages(3, 3, false), 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    for (const Json& reply : c.replies)
      server.push(ConnectionScript::respond(200, account_envelope(reply)));
    auto listed = fetch_key_pages("jwt-1", KeyScope::Team, clock, cancel);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->complete, c.complete);
    EXPECT_EQ(listed->keys.size(), c.requests);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + c.requests);
    for (std::size_t i = 0; i < c.requests; ++i) {
      const auto& request = requests[before + i];
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, "/v1/resource/pagekey/api_key/self");
      EXPECT_EQ(request.body, R"({"pageNum":)" + std::to_string(i + 1) + R"(,"pageSize":100})");
    }
  }

  // A failed page fails the whole listing.
  server.push(ConnectionScript::respond(200, account_envelope(page(1, 2))));
  server.push(ConnectionScript::respond(500, "down"));
  auto failed = list_keys("jwt-1", clock, cancel);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "服务返回错误（500）");
}

TEST_F(AccountKeysTest, CreatedKeysAndPaymentMethods) {
  struct Case {
    std::string_view name;
    bool team;
    std::string reply;
    std::optional<std::string> failure;
    std::string key_name{};
    std::string created{};
  };
  const Case cases[] = {
      {"a team key", true, account_envelope(Json{{"id", "sk-new-team"}, {"createdTime", "t1"}}),
       std::nullopt, "Kelvane Desktop", "t1"},
      {"a personal key keeps the reply's empty name", false,
       account_envelope(Json{{"id", "sk-new-own"}, {"name", ""}}), std::nullopt, ""},
      {"null data", true, account_envelope(Json(nullptr)), "创建返回为空"},
      {"an empty key", true, account_envelope(Json{{"id", ""}}), "创建成功但未返回密钥"},
      {"a key without the prefix", false, account_envelope(Json{{"id", "pk-1"}}),
       "创建成功但未返回密钥"},
      {"data not an object", false, account_envelope(Json::array()), "创建成功但未返回密钥"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(ConnectionScript::respond(200, c.reply));
    auto created = c.team ? create_team_key("jwt-1", clock, cancel)
                          : create_personal_key("jwt-1", clock, cancel);
    const auto request = server.requests().back();
    EXPECT_EQ(request.target, "/v1/resource/create/api_key");
    EXPECT_EQ(request.body,
              c.team ? R"({"ext":{"allowBalance":"y","allowCodingPlan":"y","allowTokenPlan":"y",)"
                       R"("billingScope":"team"},"name":"Kelvane Desktop"})"
                     : R"({"ext":{"allowBalance":"y","allowCodingPlan":"n","allowTokenPlan":"y",)"
                       R"("billingScope":"PERSONAL"},"name":"Kelvane 个人余额"})");
    if (c.failure) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), *c.failure);
      continue;
    }
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->name, c.key_name);
    EXPECT_EQ(created->created_at, c.created);
    EXPECT_EQ(created->id, api_key_id(created->key));
    const sorbel::KeyBilling team_billing{false, true, true, true, true};
    EXPECT_EQ(created->billing, c.team ? team_billing : personal_balance_billing());
  }

  server.push(ConnectionScript::respond(200, account_envelope(Json(nullptr))));
  EXPECT_TRUE(update_payment_methods("jwt-1", "sk-own", clock, cancel));
  EXPECT_EQ(server.requests().back().target, "/v1/apikey/update-payment-methods");
  EXPECT_EQ(server.requests().back().body,
            R"({"allowBalance":"y","allowCodingPlan":"n","allowTokenPlan":"y","apikey":"sk-own"})");
  server.push(ConnectionScript::respond(200, R"({"code":400,"msg":"不可修改"})"));
  auto refused = update_payment_methods("jwt-1", "sk-own", clock, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "不可修改");
}

TeamKey listed(std::string name, sorbel::KeyBilling billing, std::string created = "") {
  return TeamKey{api_key_id(name), name, mask_key(name), std::move(created), name, billing};
}

TEST(AccountKeyPickersTest, EachRuleChoosesItsKey) {
  const sorbel::KeyBilling system{true, false, true, true, true};
  const KeyListing teams{
      {listed("a", {false, true, true, true, true}), listed("b", {false, true, true, true, true})},
      true};
  auto reuse = pick_reusable_team_key(teams);
  ASSERT_TRUE(reuse);
  EXPECT_EQ((*reuse)->key, "a");
  auto none = pick_reusable_team_key(KeyListing{{}, true});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto partial = pick_reusable_team_key(KeyListing{teams.keys, false});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "暂时拿不到完整的团队密钥列表，请稍后重试");

  const std::vector<TeamKey> systems{
      listed("old", system, "2026-01-01"), listed("first", system, "2026-02-01"),
      listed("team", {true, true, true, true, true}, "2027"),
      listed("second", system, "2026-02-01"), listed("prefix", system, "2026-02")};
  ASSERT_NE(pick_system_coding_plan_key(systems), nullptr);
  EXPECT_EQ(pick_system_coding_plan_key(systems)->key, "second");
  EXPECT_EQ(pick_system_coding_plan_key({listed("x", {})}), nullptr);

  using Kind = PersonalKeyPick::Kind;
  struct Case {
    std::string_view name;
    KeyListing listing;
    Kind kind;
    std::string key;
  };
  const sorbel::KeyBilling plan_only{false, false, true, false, false};
  const sorbel::KeyBilling balance_only{false, false, false, false, true};
  const Case cases[] = {
      {"a suitable key after the desktop's own",
       {{listed("Kelvane 个人余额", plan_only), listed("own", balance_only)}, true},
       Kind::Ready,
       "own"},
      {"the desktop's own key needs its payment methods",
       {{listed("other", plan_only), listed("Kelvane 个人余额", plan_only)}, true},
       Kind::NeedsPaymentMethods,
       "Kelvane 个人余额"},
      {"nothing usable", {{listed("other", plan_only)}, true}, Kind::Missing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pick = pick_personal_key_for_balance_tier(c.listing);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->kind, c.kind);
    EXPECT_EQ(pick->key == nullptr ? "" : pick->key->key, c.key);
  }
  auto incomplete = pick_personal_key_for_balance_tier(KeyListing{{}, false});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "暂时拿不到完整的 API密钥列表，请稍后重试");
}

TEST(AccountKeyPickersTest, MergingPagesSaysWhetherEveryPageCame) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pages;  // number, count
    bool complete;
  };
  const Case cases[] = {
      {"no pages", {}, false},
      {"all of them", {{1, 2}, {2, 2}}, true},
      {"one twice", {{1, 2}, {1, 2}}, false},
      {"a count of 0", {{1, 0}}, true},
      {"more than twenty", {{1, 21}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeyPage> pages;
    for (auto [number, count] : c.pages) pages.push_back(KeyPage{{listed("k", {})}, number, count});
    const KeyListing merged = merge_key_pages(pages);
    EXPECT_EQ(merged.complete, c.complete);
    EXPECT_EQ(merged.keys.size(), c.pages.size());
  }
}

}  // namespace
}  // namespace kelvane::sorbel_account
