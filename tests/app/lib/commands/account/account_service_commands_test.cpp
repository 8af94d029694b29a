// The commands that call the account service, through the real dispatcher, over the stored login
// and the stored slots in a temporary folder, with the account and model services on one
// loopback server.
#include "app/lib/commands/account/account_service_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/kernel_host/events/event_emitter.h"
#include "app/lib/commands/account/account_commands.h"
#include "app/lib/commands/built_handlers.h"
#include "app/sorbel/sorbel_service.h"
#include "app/sorbel_account/account_keys.h"
#include "engine/toolkit/json.h"
#include "tests/app/auth/login_values.h"
#include "tests/app/lib/commands/account/test_account_state.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_account_service.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_sorbel_origin.h"
#include "tests/support/temp_dir.h"

namespace kelvane::account_commands {
namespace {

using kelvane::testing::account_envelope;
using kelvane::testing::ConnectionScript;
using kelvane::testing::kNowMs;
using vintrel::json::Json;

// All ten commands in the expired-login test must answer exactly this text, so the caller sees the
// same sentence whichever command met the refusal.
constexpr std::string_view kExpired = "登录已过期，请重新登录";
// Of these three models only bge carries a type, embedding, and it must not reach a slot: a plan
// naming kimi and bge enables kimi alone, and a team without a model list gets glm-5 and kimi.
constexpr std::string_view kModels =
    R"({"data":[{"id":"glm-5"},{"id":"kimi"},{"id":"bge","type":"embedding"}]})";

// Builds one entry of a key listing, where the id field holds the full key text. The ext argument
// is a copy, so adding the ACTIVE status leaves the shared constants below unchanged.
Json key(std::string text, Json ext, std::string created = "", std::string name = "n") {
  ext["sdkKeyStatus"] = "ACTIVE";
  return Json{{"id", std::move(text)},
              {"name", std::move(name)},
              {"createdTime", std::move(created)},
              {"dataStatus", 0},
              {"ext", std::move(ext)}};
}

// Wraps the entries as page 1 of page_count. The page number is fixed, so a test that needs real
// numbering, such as the 21-page listing, builds its own envelope.
std::string keys_page(Json content, int page_count = 1) {
  return account_envelope(
      Json{{"pageNum", 1}, {"pageCount", page_count}, {"content", std::move(content)}});
}

// This flag alone sets team entries apart from the personal ones; the free slot's search has to
// pass over an entry that carries it.
const Json kTeamFlag{{"isTeamSdkKey", true}};
// Leaves allowBalance out on purpose of the expectations below: a key with these fields is still
// reported with balance true and coding_plan false.
const Json kBalance{{"allowCodingPlan", "n"}};

// The application handle: every window's events, recorded (from any thread).
class Windows final : public ipc::AppHandle, public events::EventEmitter {
 public:
  // Keeps only the event name and drops the payload, so tests can check which events went out and
  // how many, not what they carried. Returning true reports the event as delivered.
  bool emit_to_all(std::string_view name, const Json&) override {
    std::lock_guard guard(mutex_);
    names_.emplace_back(name);
    return true;
  }
  // Returns a copy made under the lock, so the caller can walk the list while another thread is
  // still emitting.
  std::vector<std::string> names() const {
    std::lock_guard guard(mutex_);
    return names_;
  }

 private:
  // Mutable because the const reader names() has to lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

using State = testing::TestAccountState;

// GoogleTest builds a new fixture for each test, so login, slots, events and requests start empty
// there. Inside one test they persist, also across the cases of a loop, which is why the loops
// count from a remembered position or reset a slot first.
class AccountServiceCommandsTest : public ::testing::Test {
 protected:
  // The registry is a member and therefore already built when this body runs.
  AccountServiceCommandsTest() { commands::register_built_handlers(handlers_); }

  // Runs one command to its answer. The managed state and the context live only for this call and
  // point at the fixture's members, so whatever one command leaves for the next is held in the
  // login, the slots and the recorded events.
  ipc::Answer call(std::string_view command, Json payload = Json::object()) {
    ipc::testing::GivenManagedState managed(&state_, &windows_);
    ipc::DispatchContext context{handlers_, managed, runtime_};
    return ipc::testing::answer_of(context, runtime_, command, std::move(payload));
  }
  // The expiry counts from the fixed kNowMs, not from the machine's time; the default of 3,600,000
  // ms is one hour. ASSERT_TRUE needs a function returning void, and on failure it leaves this
  // helper, not the calling test.
  void sign_in(std::int64_t expires_in_ms = 3'600'000) {
    ASSERT_TRUE(auth_.persist_login_success("jwt-1", kNowMs + expires_in_ms, {"ann", "Ann"}));
  }
  // Queues one reply. Replies are handed out in the order they were pushed, so a test has to push
  // them in the order in which the command will send its requests.
  void reply(int status, std::string body) {
    server_.push(ConnectionScript::respond(status, body));
  }
  // Lists the request targets from position from onward. Passing the request count taken before a
  // call gives just that call's requests; a position at or past the end gives an empty list.
  std::vector<std::string> targets(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) out.push_back(requests[i].target);
    return out;
  }
  bool signed_in() { return auth_.status().value().logged_in; }

  // The declaration order of these members matters, since C++ builds them from top to bottom and
  // destroys them in reverse. The clock and the folder come before the login and slots that use
  // them, and those before the state that refers to both.
  vintrel::ManualClock clock_;
  kelvane::testing::TempDir dir_;
  auth::StoredAuthService auth_{dir_.path() / "auth.json", {}, clock_, {}};
  std::shared_ptr<sorbel::StoredSorbelService> slots_ =
      sorbel::StoredSorbelService::open(dir_.path() / "sorbel.json", clock_).value();
  State state_{auth_, *slots_, clock_};
  Windows windows_;
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
  kelvane::testing::LoopbackHttpServer server_;
  // Needs the running server's address, so it must stay below server_. Being destroyed first, it
  // also ends the override before the server goes away.
  kelvane::testing::ScopedSorbelOrigin origin_{server_.url("")};
  kelvane::testing::LogCapture logs_;
};

TEST_F(AccountServiceCommandsTest, AnExpiredLoginSignsOutOnceAndAnswersItsText) {
  struct Case {
    std::string_view command;
    Json payload;
    std::string first_target;
  };
  // The target is the command's first request, the one that gets refused. The team commands differ
  // here: listing keys goes straight to the key list, while selecting and creating ask for the
  // team first.
  const Case cases[] = {
      {"coding_plan_overview", Json::object(), "/v1/ruroz/coding_plan/overview"},
      {"coding_plan_subscriptions", Json{{"page", 2}},
       "/v1/ruroz/coding_plan/subscriptions?page=2&pageSize=20"},
      {"sorbel_refresh_free_models", Json::object(), "/v1/ruroz/coding_plan/overview"},
      {"sorbel_personal_keys", Json::object(), "/v1/resource/pagekey/api_key/self"},
      {"sorbel_personal_select_key", Json{{"keyId", "abcd1234"}},
       "/v1/resource/pagekey/api_key/self"},
      {"sorbel_personal_ensure_key", Json::object(), "/v1/resource/pagekey/api_key/self"},
      {"sorbel_team_overview", Json::object(), "/v1/team/mine"},
      {"sorbel_team_keys", Json::object(), "/v1/resource/pagekey/api_key/self"},
      {"sorbel_team_select_key", Json{{"keyId", "abcd1234"}}, "/v1/team/mine"},
      {"sorbel_team_create_key", Json::object(), "/v1/team/mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The case before ended signed out with an empty free slot, so both are filled again. Without
    // the stored key the last check of the loop would pass for no reason.
    sign_in();
    ASSERT_TRUE(slots_->save_free("sk-free-0001", {"glm-5"}, std::nullopt));
    // Server and windows keep their records over the whole loop; these two counts mark where this
    // case begins.
    const std::size_t before = server_.requests().size();
    const std::size_t events = windows_.names().size();
    // The token is refused, and so is its renewal while it still had an hour left.
    reply(401, R"({"code":401})");
    reply(401, "");
    const ipc::Answer answer = call(c.command, c.payload);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, kExpired);
    // Exactly two requests: the refused one and the renewal. A third would mean that the command
    // repeated its request, or went on to its next step, although the renewal had failed.
    EXPECT_EQ(targets(before), (std::vector<std::string>{
                                   c.first_target, "/v1/ruroz/auth/token/refresh?deviceId=dev-1"}));
    // Only the events after the remembered count are compared, and the list must hold a single
    // entry, so a second announcement of the same expiry fails the case.
    const std::vector<std::string> emitted = windows_.names();
    EXPECT_EQ(std::vector<std::string>(emitted.begin() + static_cast<std::ptrdiff_t>(events),
                                       emitted.end()),
              std::vector<std::string>{"auth-session-expired"});
    EXPECT_FALSE(signed_in());
    // Signing out because of expiry also empties the free slot, so the key does not outlive the
    // login.
    EXPECT_FALSE(slots_->snapshot().free.api_key.has_value());
  }
}

TEST_F(AccountServiceCommandsTest, ARenewedTokenRepeatsTheRequestOnce) {
  sign_in();
  reply(401, "");
  // The renewal reply is a bare object, without the envelope that the other account replies are
  // wrapped in.
  reply(200, vintrel::json::dump(
                 Json{{"access_token", "jwt-2"}, {"user", Json{{"id", "ann"}, {"name", "Ann"}}}}));
  reply(200, account_envelope(Json{{"goodsName", "Lite"}, {"supportModels", {"glm-5"}}}));
  const ipc::Answer answer = call("coding_plan_overview");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["plan_name"], "Lite");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3U);
  // Request 0 carries the old token, request 1 is the renewal, and request 2 is the repeat, which
  // must carry the new token rather than the one read at the start.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer jwt-1");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer jwt-2");
  // A renewal that succeeds is invisible to the windows; the expiry event belongs to a failed one.
  EXPECT_TRUE(windows_.names().empty());
}

// No sign_in() here: the fixture starts without a login, and no reply is queued, since none of
// these commands may reach the server.
TEST_F(AccountServiceCommandsTest, SignedOutTheCommandsAskNothing) {
  struct Case {
    std::string_view command;
    Json payload;
    Json answer;
  };
  // Billing reports the missing login inside each half and still succeeds as a command, unlike the
  // commands in the table below, which fail as a whole.
  const Json both_signed_out{{"balance", nullptr},
                             {"balance_error", "未登录"},
                             {"plan", nullptr},
                             {"plan_error", "未登录"}};
  // The text depends on the command: the reading ones say 未登录, selecting and creating a team key
  // say 请先登录, and refreshing the team's models complains about the missing key instead of the
  // login.
  const Case cases[] = {
      {"coding_plan_overview", Json::object(), "未登录"},
      {"sorbel_refresh_free_models", Json::object(), "未登录"},
      {"sorbel_team_overview", Json::object(), "未登录"},
      {"sorbel_team_keys", Json::object(), "未登录"},
      {"sorbel_personal_keys", Json::object(), "未登录"},
      {"sorbel_team_select_key", Json{{"keyId", "k"}}, "请先登录"},
      {"sorbel_team_create_key", Json::object(), "请先登录"},
      {"sorbel_team_refresh_models", Json::object(), "尚未选择团队密钥"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ipc::Answer answer = call(c.command, c.payload);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
  const ipc::Answer billing = call("sorbel_account_billing");
  ASSERT_TRUE(billing.ok) << billing.value;
  EXPECT_EQ(billing.value, both_signed_out);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(windows_.names().empty());
}

TEST_F(AccountServiceCommandsTest, CodingPlanBillingAndBaseUrls) {
  sign_in();
  // An empty envelope means the account has no plan. That is a successful answer of null, not an
  // error.
  reply(200, account_envelope(nullptr));
  const ipc::Answer none = call("coding_plan_overview");
  ASSERT_TRUE(none.ok) << none.value;
  EXPECT_EQ(none.value, nullptr);

  struct Case {
    Json payload;
    std::string target;
  };
  // Missing or null values take the defaults, page 1 and size 20; given values are brought into
  // range. Page 0 becomes 1, size 500 becomes 100, and size 0 becomes 1 rather than the default
  // 20.
  const Case cases[] = {
      {Json::object(), "/v1/ruroz/coding_plan/subscriptions?page=1&pageSize=20"},
      {Json{{"page", 0}, {"pageSize", 500}},
       "/v1/ruroz/coding_plan/subscriptions?page=1&pageSize=100"},
      {Json{{"page", nullptr}, {"pageSize", 0}},
       "/v1/ruroz/coding_plan/subscriptions?page=1&pageSize=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    reply(200, account_envelope(Json{{"total", 1}, {"content", Json::array({Json{{"id", 3}}})}}));
    const ipc::Answer page = call("coding_plan_subscriptions", c.payload);
    ASSERT_TRUE(page.ok) << page.value;
    EXPECT_EQ(page.value["content"][0]["id"], 3);
    EXPECT_EQ(server_.requests().back().target, c.target);
  }

  // The two halves run side by side; one reply serves either.
  const std::size_t before = server_.requests().size();
  // Holds the fields of both answers at once: total for the balance, subscriptions and periodEnd
  // for the plan. Either request may arrive first, so both replies have to be the same.
  const Json both{{"total", 5},
                  {"subscriptions", Json::array({Json{{"planKind", "main"}, {"planTier", "T"}}})},
                  {"periodEnd", "e"}};
  reply(200, account_envelope(both));
  reply(200, account_envelope(both));
  const ipc::Answer billing = call("sorbel_account_billing");
  ASSERT_TRUE(billing.ok) << billing.value;
  // Comparing the dumped text also fixes the order of the fields and the number form: the whole
  // number 5 comes back as 5.0. With no buckets in the reply, the plan still has an empty list.
  EXPECT_EQ(vintrel::json::dump(billing.value),
            R"({"balance":{"total":5.0},"balance_error":null,)"
            R"("plan":{"plan_tier":"T","period_end":"e","buckets":[]},"plan_error":null})");
  std::vector<std::string> asked = targets(before);
  // Sorted because the arrival order of two parallel requests is not fixed.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/v1/plan/overview", "/v1/user/wallet"}));
  // One failure for each half. The command still succeeds, and each half carries its own error
  // text beside a null value.
  reply(503, "busy");
  reply(503, "busy");
  const ipc::Answer failed = call("sorbel_account_billing");
  ASSERT_TRUE(failed.ok) << failed.value;
  EXPECT_EQ(failed.value["balance_error"], "服务返回错误（503）");
  EXPECT_EQ(failed.value["plan_error"], "服务返回错误（503）");
  EXPECT_EQ(failed.value["plan"], nullptr);

  const ipc::Answer urls = call("sorbel_base_urls");
  ASSERT_TRUE(urls.ok) << urls.value;
  EXPECT_EQ(vintrel::json::dump(urls.value), R"({"api":")" + server_.url("") +
                                                 R"(/v1","coding":")" + server_.url("") +
                                                 R"(/coding/v1"})");
}

TEST_F(AccountServiceCommandsTest, TheFreeSlotFollowsThePlanAndFindsItsKeyAgain) {
  sign_in();
  // No key and no plan: the status at once.
  reply(200, account_envelope(nullptr));
  // With neither key nor plan the command stops after the overview, so a single request is
  // expected and the key list is not read.
  const ipc::Answer idle = call("sorbel_refresh_free_models");
  ASSERT_TRUE(idle.ok) << idle.value;
  EXPECT_EQ(idle.value["overview"], nullptr);
  EXPECT_EQ(server_.requests().size(), 1U);

  // No key but a plan: the newest system key is bound with the plan's chat models.
  const Json plan{{"goodsName", "Lite"}, {"supportModels", {"kimi", "bge"}}};
  // Marks the keys that may be bound to the free slot. Among the entries below, the team key has
  // the latest date, 2027-01-01, but lacks this mark, so the one from 2026-03-01 wins.
  const Json system{{"createType", "sorbel_ruroz"}};
  // The order of the replies follows the command: plan, key list, then the models.
  reply(200, account_envelope(plan));
  reply(200, keys_page(Json::array({key("sk-old-000001", system, "2026-01-01"),
                                    key("sk-new-000002", system, "2026-03-01"),
                                    key("sk-team-00003", kTeamFlag, "2027-01-01")})));
  reply(200, std::string(kModels));
  const ipc::Answer found = call("sorbel_refresh_free_models");
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.value["overview"]["plan_name"], "Lite");
  EXPECT_EQ(found.value["status"]["free"]["enabled_models"], Json::array({"kimi"}));
  EXPECT_EQ(slots_->snapshot().free.api_key, "sk-new-000002");
  // The models are asked for under the coding path and with the key just found, not with the login
  // token.
  EXPECT_EQ(server_.requests().back().target, "/coding/v1/models");
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer sk-new-000002");
  EXPECT_EQ(logs_.count("本地缺免费档密钥，已按账号找回系统专用密钥"), 1U);

  // The key is gone and the account has none to give.
  ASSERT_TRUE(slots_->clear_free());
  reply(200, account_envelope(plan));
  reply(200, keys_page(Json::array()));
  const ipc::Answer missing = call("sorbel_refresh_free_models");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "套餐密钥缺失，重新登录后即可使用。");
}

TEST_F(AccountServiceCommandsTest, PersonalKeysAreListedEnsuredAndSelected) {
  sign_in();
  const std::string own = "sk-own-balance-1";
  const std::string other = "sk-other-key-22";
  ASSERT_TRUE(call("sorbel_bind_key", Json{{"apiKey", own}}).ok);
  reply(200, keys_page(Json::array({key(own, kBalance), key(other, kBalance)}), 1));
  const ipc::Answer listed = call("sorbel_personal_keys");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value["complete"], true);
  ASSERT_EQ(listed.value["keys"].size(), 2U);
  EXPECT_EQ(listed.value["keys"][0]["key_id"], sorbel_account::api_key_id(own));
  EXPECT_EQ(listed.value["keys"][0]["selected"], true);
  EXPECT_EQ(listed.value["keys"][1]["selected"], false);
  // The mask keeps the first three and the last four characters: sk-other-key-22 becomes
  // sk-...y-22.
  EXPECT_EQ(listed.value["keys"][1]["mask"], "sk-...y-22");
  // The answer identifies a key by its id and mask; the full text must not appear in any field.
  EXPECT_EQ(vintrel::json::dump(listed.value).find(other), std::string::npos);

  // Selecting binds the key with its models into the first pro slot.
  reply(200, keys_page(Json::array({key(other, kBalance)})));
  reply(200, std::string(kModels));
  // The caller sends only the id, so the command reads the list again to get the full key, and
  // then uses that key to ask for its models.
  const ipc::Answer selected =
      call("sorbel_personal_select_key", Json{{"keyId", sorbel_account::api_key_id(other)}});
  ASSERT_TRUE(selected.ok) << selected.value;
  EXPECT_EQ(selected.value["pros"][0]["label"], "sk-...y-22");
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer " + other);
  reply(200, keys_page(Json::array({key(other, kBalance)})));
  // Replacing the first character gives an id that matches no listed key, as if the key had been
  // removed since the caller last looked.
  const ipc::Answer gone = call("sorbel_personal_select_key",
                                Json{{"keyId", "X" + sorbel_account::api_key_id(other).substr(1)}});
  EXPECT_EQ(gone.value, "该 API Key 已不可用，请刷新后重新选择");

  struct Case {
    std::string_view name;
    std::vector<std::string> replies;
    std::vector<std::string> asked;
    std::string answered_key;
    bool coding_plan;
  };
  // A key that pays from the coding plan alone, which makes it unsuitable for balance use until
  // its payment methods are changed.
  const Json plan_only{{"allowCodingPlan", "y"}, {"allowBalance", "n"}, {"allowTokenPlan", "n"}};
  // The order of preference: a key that already fits is taken even when the desktop's own key is
  // listed before it; then the desktop's own key is adjusted; a new key is created only when
  // nothing is listed. Both of the latter end with a payment-methods request, after which the
  // answer reports balance true.
  const Case cases[] = {
      {"a suitable key is answered as it is",
       {keys_page(Json::array(
           {key("sk-desk-000001", plan_only, "", "Kelvane 个人余额"), key(other, kBalance)}))},
       {"/v1/resource/pagekey/api_key/self"},
       other,
       false},
      {"the desktop's own key gets its payment methods",
       {keys_page(Json::array({key("sk-desk-000001", plan_only, "", "Kelvane 个人余额")})),
        account_envelope(nullptr)},
       {"/v1/resource/pagekey/api_key/self", "/v1/apikey/update-payment-methods"},
       "sk-desk-000001",
       false},
      {"no key at all: one is created, then set",
       {keys_page(Json::array()), account_envelope(Json{{"id", "sk-created-0001"}}),
        account_envelope(nullptr)},
       {"/v1/resource/pagekey/api_key/self", "/v1/resource/create/api_key",
        "/v1/apikey/update-payment-methods"},
       "sk-created-0001",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    for (const std::string& body : c.replies) reply(200, body);
    const ipc::Answer ensured = call("sorbel_personal_ensure_key");
    ASSERT_TRUE(ensured.ok) << ensured.value;
    EXPECT_EQ(ensured.value["key_id"], sorbel_account::api_key_id(c.answered_key));
    EXPECT_EQ(ensured.value["selected"], false);
    EXPECT_EQ(ensured.value["billing"]["coding_plan"], c.coding_plan);
    EXPECT_EQ(ensured.value["billing"]["balance"], true);
    EXPECT_EQ(targets(before), c.asked);
  }
  // 21 pages: twenty are read, and the listing is still not whole.
  for (int page = 1; page <= 20; ++page) {
    reply(200,
          account_envelope(Json{{"pageNum", page}, {"pageCount", 21}, {"content", Json::array()}}));
  }
  const std::size_t before = server_.requests().size();
  EXPECT_EQ(call("sorbel_personal_ensure_key").value, "暂时拿不到完整的 API密钥列表，请稍后重试");
  // Exactly twenty: page 21 is not read, and no key is created, because a suitable one might be on
  // the page that was not seen.
  EXPECT_EQ(server_.requests().size() - before, 20U);
}

TEST_F(AccountServiceCommandsTest, TheTeamSlotIsBoundCheckedAndReloaded) {
  sign_in();
  const std::string team_key = "sk-team-key-0001";
  const std::string team =
      account_envelope(Json{{"teamId", "t-1"}, {"teamName", "Alpha"}, {"allowedModels", {"kimi"}}});
  // Select: the team, its keys, then the key's models.
  reply(200, team);
  reply(200, keys_page(Json::array({key(team_key, kTeamFlag)})));
  reply(200, std::string(kModels));
  const ipc::Answer selected =
      call("sorbel_team_select_key", Json{{"keyId", sorbel_account::api_key_id(team_key)}});
  ASSERT_TRUE(selected.ok) << selected.value;
  // The key's models are glm-5, kimi and bge, the team allows kimi, and the slot gets what is in
  // both.
  EXPECT_EQ(selected.value["team"]["enabled_models"], Json::array({"kimi"}));
  // The binding remembers the account and the team it was made for. The later checks compare these
  // two with the present login and team.
  EXPECT_EQ(slots_->snapshot().team.owner_account_id, "ann");
  EXPECT_EQ(slots_->snapshot().team.team_id, "t-1");

  // The bound key is placed second, so the selected mark has to follow the key and not its
  // position.
  reply(200,
        keys_page(Json::array({key("sk-team-key-0002", kTeamFlag), key(team_key, kTeamFlag)})));
  const ipc::Answer listed = call("sorbel_team_keys");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value["keys"][0]["selected"], false);
  EXPECT_EQ(listed.value["keys"][1]["selected"], true);

  // Refresh: the team now allows every model.
  reply(200, account_envelope(Json{{"teamId", "t-1"}}));
  reply(200, std::string(kModels));
  const ipc::Answer refreshed = call("sorbel_team_refresh_models");
  ASSERT_TRUE(refreshed.ok) << refreshed.value;
  EXPECT_EQ(refreshed.value["status"]["team"]["enabled_models"], Json::array({"glm-5", "kimi"}));
  EXPECT_EQ(refreshed.value["team"]["team_id"], "t-1");

  // The overview of a user now in another team clears the binding; the quota fails inside.
  reply(200, account_envelope(Json{{"teamId", "t-2"}}));
  reply(500, "down");
  const ipc::Answer moved = call("sorbel_team_overview");
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(moved.value["team"]["team_id"], "t-2");
  EXPECT_EQ(moved.value["quota"], nullptr);
  EXPECT_EQ(moved.value["quota_error"], "服务返回错误（500）");
  EXPECT_FALSE(slots_->snapshot().team.binding.api_key.has_value());
  EXPECT_EQ(call("sorbel_team_refresh_models").value, "尚未选择团队密钥");

  struct Case {
    std::string_view name;
    std::vector<std::string> replies;
    std::optional<std::string> bound;  // none: the command fails with `failure`
    std::string failure{};
    std::size_t requests = 0;
  };
  // The first case lists a usable key on page 1 of 2, yet the second reply again calls itself page
  // 1 of 2, so the list stays incomplete and the key is neither reused nor bound. A disabled
  // member or a missing team ends the command after one request.
  const Case cases[] = {
      {"an incomplete list creates nothing",
       {team, keys_page(Json::array({key(team_key, kTeamFlag)}), 2), keys_page(Json::array(), 2)},
       std::nullopt,
       "暂时拿不到完整的团队密钥列表，请稍后重试",
       3},
      {"a disabled member",
       {account_envelope(Json{{"teamId", "t-1"}, {"accountDisabled", 1}})},
       std::nullopt,
       "团队已停用你的账号，无法创建团队密钥",
       1},
      {"no team", {account_envelope(nullptr)}, std::nullopt, "当前账号未加入团队", 1},
      {"the first listed key is reused",
       {team,
        keys_page(Json::array({key("sk-team-key-0002", kTeamFlag), key(team_key, kTeamFlag)}))},
       "sk-team-key-0002",
       "",
       2},
      {"none listed: the desktop's key is created",
       {team, keys_page(Json::array()), account_envelope(Json{{"id", "sk-desk-team-01"}})},
       "sk-desk-team-01",
       "",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts unbound, so a key left by an earlier case cannot pass for this one's
    // result. The binding of the last case is left in place, and the account change at the end
    // relies on it.
    ASSERT_TRUE(slots_->clear_team());
    const std::size_t before = server_.requests().size();
    for (const std::string& body : c.replies) reply(200, body);
    const ipc::Answer created = call("sorbel_team_create_key");
    EXPECT_EQ(server_.requests().size() - before, c.requests);
    if (!c.bound) {
      EXPECT_FALSE(created.ok);
      EXPECT_EQ(created.value, c.failure);
      EXPECT_FALSE(slots_->snapshot().team.binding.api_key.has_value());
      // The checks below read c.bound, which is empty for a failing case.
      continue;
    }
    ASSERT_TRUE(created.ok) << created.value;
    EXPECT_EQ(created.value["selected"], true);
    EXPECT_EQ(created.value["key_id"], sorbel_account::api_key_id(*c.bound));
    EXPECT_EQ(slots_->snapshot().team.binding.api_key, c.bound);
    // Creating binds the key alone and, unlike selecting, does not ask for models, so the list
    // stays empty until a refresh.
    EXPECT_TRUE(slots_->snapshot().team.binding.enabled_models.empty());
  }

  // Another account signed in on this machine: the binding is dropped.
  ASSERT_TRUE(auth_.persist_login_success("jwt-9", kNowMs + 3'600'000, {"bob", "Bob"}));
  const ipc::Answer other = call("sorbel_team_refresh_models");
  EXPECT_EQ(other.value, "团队密钥属于其他账号，已清除，请重新选择");
  EXPECT_FALSE(slots_->snapshot().team.binding.api_key.has_value());
}

}  // namespace
}  // namespace kelvane::account_commands
