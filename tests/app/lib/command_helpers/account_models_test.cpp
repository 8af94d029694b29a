// The plan filter and the team slot's model reload over the stored login and the stored slots in
// a temporary folder, with the account and model services on one loopback server.
#include "app/lib/command_helpers/account_models.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/sorbel/slot_ops.h"
#include "engine/toolkit/json.h"
#include "tests/app/auth/login_values.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_account_service.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

using kelvane::testing::account_envelope;
using kelvane::testing::ConnectionScript;
using kelvane::testing::kNowMs;
using vintrel::json::Json;

class AccountModelsTest : public ::testing::Test,
                          protected kelvane::testing::LoopbackAccountService {
 protected:
  kelvane::testing::TempDir dir;
  auth::StoredAuthService auth{dir.path() / "auth.json", {}, clock, {}};
  std::shared_ptr<sorbel::StoredSorbelService> slots =
      sorbel::StoredSorbelService::open(dir.path() / "sorbel.json", clock).value();
  kelvane::testing::LogCapture logs;
};

TEST_F(AccountModelsTest, ThePlanFilterNeverFailsAndAsksNothingSignedOut) {
  EXPECT_TRUE(plan_support_models(auth, clock).empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(logs.lines().empty());

  ASSERT_TRUE(auth.persist_login_success("jwt-1", kNowMs + 3'600'000, {"ann", "Ann"}));
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::vector<std::string> models;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"no plan", 200, account_envelope(nullptr), {}, {}},
      {"the plan's models",
       200,
       account_envelope(Json{{"supportModels", {"glm-5"}}}),
       {"glm-5"},
       {}},
      {"an unreadable plan",
       502,
       "<html/>",
       {},
       {"[sorbel] 取套餐模型清单失败，本次不按套餐过滤：服务返回错误（502）"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    server.push(ConnectionScript::respond(c.status, c.body));
    EXPECT_EQ(plan_support_models(auth, clock), c.models);
    EXPECT_EQ(logs.lines(), c.logged);
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer jwt-1");
  }
}

TEST_F(AccountModelsTest, TheTeamKeysChatModelsAreEnabledWithinTheAllowedOnes) {
  ASSERT_TRUE(
      sorbel::save_team(*slots->slot_store(), {"ann", "t-1", "k-1", "sk-team-0001"}, "T", {}));
  const std::string models =
      R"({"data":[{"id":"glm-5"},{"id":"kimi"},{"id":"bge","type":"embedding"}]})";
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::vector<std::string> allowed;
    std::optional<Json> enabled;  // none: failed with `failure`
    std::string failure{};
  };
  const Case cases[] = {
      {"within the allowed ones", 200, models, {"kimi", "other"}, Json::array({"kimi"})},
      {"every chat model when nothing is said", 200, models, {}, Json::array({"glm-5", "kimi"})},
      {"the fetch's own failure",
       401,
       R"({"error":{"code":"invalid_api_key"}})",
       {},
       std::nullopt,
       "API Key 无效，请检查后重新填写"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(ConnectionScript::respond(c.status, c.body));
    auto status = refresh_team_models(*slots, "sk-team-0001", c.allowed);
    EXPECT_EQ(server.requests().back().target, "/v1/models");
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-team-0001");
    if (!c.enabled) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.failure);
      continue;
    }
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["team"]["enabled_models"], *c.enabled);
    EXPECT_EQ(slots->snapshot().team.binding.model_meta.size(), 3U);
  }
}

}  // namespace
}  // namespace kelvane::gui
