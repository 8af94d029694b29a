// The account commands through the real dispatcher: over services that record what they were
// asked, and over the stored login in a temporary folder with a loopback account service.
#include "app/lib/commands/account/account_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/commands/built_handlers.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/json.h"
#include "tests/app/auth/login_values.h"
#include "tests/app/lib/commands/account/test_account_state.h"
#include "tests/support/fake_sorbel.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_sorbel_origin.h"
#include "tests/support/temp_dir.h"

namespace kelvane::account_commands {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::kNowMs;
using kelvane::testing::kSid;
using vintrel::Err;
using vintrel::json::Json;

using Done = vintrel::Result<void, std::string>;

// Each call appends its name; a failure set for a step is its answer.
struct Log {
  // One list for both services, which makes the order of calls across them visible.
  std::vector<std::string> calls;
  // An unset value lets that step succeed.
  std::optional<std::string> fail_logout, fail_free, fail_team;
};

// The name is noted before the failure is answered, so a step that fails still counts as having
// run.
Done step(Log& log, const std::string& name, const std::optional<std::string>& failure) {
  log.calls.push_back(name);
  if (failure) return Err(*failure);
  return {};
}

// Logs the calls these tests look at and answers the other members of the interface with fixed
// values. A call to one of those leaves no trace in the log.
class RecordingAuth final : public auth::AuthService {
 public:
  explicit RecordingAuth(Log& log) : log_(log) {}
  vintrel::Result<auth::AuthStatus, std::string> status() override {
    log_.calls.push_back("status");
    // Checked after the call was logged, so a failed status request still appears in the list.
    if (poisoned) return Err(std::string("auth lock"));
    return auth::AuthStatus{true, auth::UserProfile{"u-1", "Ann", "https://a/ann.png"}};
  }
  std::optional<std::string> peek_access_token() override { return std::nullopt; }
  vintrel::Result<bool, std::string> is_locally_expired() override { return false; }
  vintrel::Result<std::string, auth::TokenError> access_token() override {
    return Err(auth::TokenError{"未登录"});
  }
  vintrel::Result<auth::RefreshPayload, std::string>
  request_token_refresh(std::string_view, std::string_view) override {
    return Err(std::string("unused"));
  }
  Done persist_refresh_payload(const auth::RefreshPayload&) override { return {}; }
  Done logout() override { return step(log_, "logout", log_.fail_logout); }
  vintrel::Result<auth::AuthStatus, std::string> mock_login_complete() override {
    log_.calls.push_back("mock_login");
    return auth::AuthStatus{true, auth::UserProfile{"mock", "Mock"}};
  }
  void register_login(std::string_view sid) override {
    log_.calls.push_back("register " + std::string(sid));
  }
  vintrel::Result<auth::AuthStatus, std::string>
  persist_login_success(std::string, std::optional<std::int64_t>, auth::UserProfile) override {
    return Err(std::string("unused"));
  }
  bool is_local_login_sid(std::string_view) override { return false; }
  void clear_pending() override {}
  vintrel::Result<auth::AuthStatus, std::string> handle_deep_link(std::string_view url) override {
    log_.calls.push_back("link " + std::string(url));
    // The link is repeated in the error, which lets a test see that the command handed it over
    // unaltered.
    return Err("无法解析登录回调：" + std::string(url));
  }
  // Hands out a reference, so the lock stays owned here and must not be used after this object is
  // gone.
  std::mutex& refresh_lock() override { return lock_; }

  // Switched on in the middle of a test to make the next status() fail.
  bool poisoned = false;

 private:
  Log& log_;
  std::mutex lock_;
};

// The shared fake, with the two clears recorded in the log.
class RecordingSorbel final : public kelvane::testing::FakeSorbelService {
 public:
  // Writes to the same log as RecordingAuth, so the clears can be checked to come after the
  // logout.
  explicit RecordingSorbel(Log& log) : log_(log) {}
  Done clear_free() override { return step(log_, "clear_free", log_.fail_free); }
  Done clear_team() override { return step(log_, "clear_team", log_.fail_team); }

 private:
  Log& log_;
};

using TestState = testing::TestAccountState;

class AccountCommandsTest : public ::testing::Test {
 protected:
  // The registry is filled anew for each test, because gtest builds a new fixture for each one.
  AccountCommandsTest() { commands::register_built_handlers(handlers_); }

  // Goes through argument decoding and state lookup as a real call would. Taking the state as a
  // parameter lets the derived fixtures use the same path with their stored login.
  ipc::Answer call(std::string_view command, Json payload, TestState& state) {
    ipc::testing::GivenManagedState managed(&state);
    ipc::DispatchContext context{handlers_, managed, runtime_};
    return ipc::testing::answer_of(context, runtime_, command, std::move(payload));
  }
  ipc::Answer call(std::string_view command, Json payload = Json::object()) {
    return call(command, std::move(payload), recording_);
  }

  vintrel::ManualClock clock_;
  // Declared above auth_ and sorbel_, which keep references to it.
  Log log_;
  RecordingAuth auth_{log_};
  RecordingSorbel sorbel_{log_};
  // Joins the two recording services and the clock into the state that call() uses when none is
  // given.
  TestState recording_{auth_, sorbel_, clock_};
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
};

// The answers are compared as dumped text, so the order of the fields counts, and so does an
// avatar that must be written as null when the profile has none.
TEST_F(AccountCommandsTest, StatusAndMockLoginAnswerTheServicesStatus) {
  const ipc::Answer status = call("auth_status");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(vintrel::json::dump(status.value),
            R"({"logged_in":true,"user":{"id":"u-1","name":"Ann","avatar":"https://a/ann.png"}})");
  // Only a development build signs in the mock user; any other refuses before the service.
  const ipc::Answer mock = call("auth_mock_login");
  // The expectation follows the build: the same test checks the sign-in where it is available and
  // the refusal where it is not.
  EXPECT_EQ(mock.ok, mock_login_available());
  if (mock_login_available()) {
    EXPECT_EQ(vintrel::json::dump(mock.value),
              R"({"logged_in":true,"user":{"id":"mock","name":"Mock","avatar":null}})");
  } else {
    EXPECT_EQ(mock.value, "模拟登录仅在开发版本中可用");
  }

  auth_.poisoned = true;
  const ipc::Answer poisoned = call("auth_status");
  EXPECT_FALSE(poisoned.ok);
  EXPECT_EQ(poisoned.value, "auth lock");
  // A refused mock login must not reach the service, so its entry is missing from the list where
  // the build has no mock login.
  const std::vector<std::string> asked =
      mock_login_available() ? std::vector<std::string>{"status", "mock_login", "status"}
                             : std::vector<std::string>{"status", "status"};
  EXPECT_EQ(log_.calls, asked);
}

// A failing step does not stop the ones after it, and the answer is the earliest failure in step
// order. In the second row both the logout and the free slot fail, and "auth lock" is reported.
TEST_F(AccountCommandsTest, LogoutRunsAllThreeStepsAndAnswersTheFirstFailure) {
  struct Case {
    std::string_view name;
    std::optional<std::string> logout, free, team;
    // Null stands for success, which is also the value a successful logout answers with.
    Json answer;
  };
  const Case cases[] = {
      {"all succeed", std::nullopt, std::nullopt, std::nullopt, Json(nullptr)},
      {"logout fails", "auth lock", "free failed", std::nullopt, Json("auth lock")},
      {"free and team fail", std::nullopt, "free failed", "team failed", Json("free failed")},
      {"team fails", std::nullopt, std::nullopt, "team failed", Json("team failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, not replaced by a new object, because both services refer to this one. It
    // empties the call list and sets the failures of the row.
    log_ = Log{{}, c.logout, c.free, c.team};
    const ipc::Answer answer = call("auth_logout");
    EXPECT_EQ(answer.ok, c.answer.is_null());
    EXPECT_EQ(answer.value, c.answer);
    // The same three names in the same order for each row, failures included.
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"logout", "clear_free", "clear_team"}));
  }
}

TEST_F(AccountCommandsTest, RegisterAndDeepLinkPassTheirTextOnAndNeedIt) {
  // The command does not judge the text: a sid that is no UUID is passed on as it is and the call
  // succeeds.
  const ipc::Answer registered = call("auth_register_login", Json{{"sid", "not-a-uuid"}});
  ASSERT_TRUE(registered.ok) << registered.value;
  EXPECT_EQ(registered.value, nullptr);
  const ipc::Answer link = call("auth_handle_deep_link", Json{{"url", "kelvane://open?path=/x"}});
  EXPECT_FALSE(link.ok);
  EXPECT_EQ(link.value, "无法解析登录回调：kelvane://open?path=/x");
  EXPECT_EQ(log_.calls,
            (std::vector<std::string>{"register not-a-uuid", "link kelvane://open?path=/x"}));

  struct Case {
    std::string_view command;
    std::string_view key;
    Json payload;
  };
  // A missing key, a number and a null are all refused while the arguments are decoded, before the
  // command runs.
  const Case cases[] = {
      {"auth_register_login", "sid", Json::object()},
      {"auth_register_login", "sid", Json{{"sid", 1}}},
      {"auth_handle_deep_link", "url", Json::object()},
      {"auth_handle_deep_link", "url", Json{{"url", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + vintrel::json::dump(c.payload));
    const ipc::Answer answer = call(c.command, c.payload);
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string());
    // Compares the start of the message only, up to the colon. The detail after it comes from the
    // decoding and is left open.
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(
        "invalid args `" + std::string(c.key) + "` for command `" + std::string(c.command) + "`: "))
        << answer.value;
  }
  EXPECT_EQ(log_.calls.size(), 2U);  // the service saw none of the refused calls
}

// What the free slot's provisioning is given and asked: a scripted model list.
class ProvisioningSorbel final : public kelvane::testing::FakeSorbelService {
 public:
  // Notes address and key in one string, so a test can check that the right key went to the right
  // place.
  sorbel::FetchModelsResult fetch_models_at(std::string_view base, std::string_view key) override {
    fetched.push_back(std::string(base) + " " + std::string(key));
    return fetch;
  }
  // Keeps the tier and the number of models. It is noted before the scripted failure is answered,
  // so a failed attempt is visible too.
  Done record_model_meta(std::uint8_t tier, const std::vector<sorbel::ModelInfo>& models) override {
    recorded.push_back({tier, models.size()});
    if (meta_failure) return Err(*meta_failure);
    return {};
  }
  Done clear_free() override {
    ++free_clears;
    return {};
  }

  // A refused key by default: asked once, never again.
  sorbel::FetchModelsResult fetch{false, 401, {}, "refused"};
  // When set, record_model_meta fails with this text.
  std::optional<std::string> meta_failure;
  std::vector<std::string> fetched;
  std::vector<std::pair<std::uint8_t, std::size_t>> recorded;
  int free_clears = 0;
};

// The envelope of an account service reply. Its code is part of the body and separate from the
// HTTP status, which the test sets on its own.
std::string completion(const Json& data) {
  return vintrel::json::dump(Json{{"code", 200}, {"msg", "ok"}, {"data", data}});
}

// The real stored login in a temporary folder; the account service is a loopback server.
class StoredAccountTest : public AccountCommandsTest {
 protected:
  ipc::Answer stored_call(std::string_view command, Json payload = Json::object()) {
    return call(command, std::move(payload), state_);
  }
  // The life is counted from kNowMs: sign_in(30'000) stores a token that expires 30 s after it.
  void sign_in(std::int64_t expires_in_ms) {
    ASSERT_TRUE(stored_.persist_login_success("jwt-1", kNowMs + expires_in_ms, {"ann", "Ann"}));
  }

  kelvane::testing::TempDir dir_;
  auth::StoredAuthService stored_{dir_.path() / "auth.json", {}, clock_, {}};
  ProvisioningSorbel slots_;
  TestState state_{stored_, slots_, clock_};
  kelvane::testing::LoopbackHttpServer server_;
  // Built from the address of server_, so it must be declared after it. From here on the account
  // requests of a test go to the loopback server.
  kelvane::testing::ScopedSorbelOrigin origin_{server_.url("")};
  kelvane::testing::LogCapture logs_;
};

// Walks one sign-in from start to end: the registered sid is polled twice, first waiting and then
// successful, after which the session is spent and the free key from the same reply is stored.
TEST_F(StoredAccountTest, ABrowserLoginPendsThenSucceedsAndTheFreeSlotFollows) {
  const Json signed_out{{"logged_in", false}, {"user", nullptr}};
  EXPECT_EQ(stored_call("auth_status").value, signed_out);
  ASSERT_TRUE(stored_call("auth_register_login", Json{{"sid", kSid}}).ok);

  // Each poll takes one scripted reply, so the reply is queued just before the poll that should
  // get it.
  server_.push(ConnectionScript::respond(200, completion(Json{{"status", "WAITING"}})));
  const ipc::Answer waiting = stored_call("auth_login_complete", Json{{"sid", kSid}});
  ASSERT_TRUE(waiting.ok) << waiting.value;
  EXPECT_EQ(vintrel::json::dump(waiting.value),
            R"({"status":"pending","auth":null,"message":null})");

  // The reply names the user only through "username", so both the id and the name of the stored
  // profile are expected to be "ann".
  server_.push(ConnectionScript::respond(
      200, completion(Json{{"status", "SUCCESS"},
                           {"token", "jwt-1"},
                           {"username", "ann"},
                           {"apiKey", "sk-free"},
                           {"signKey", Json{{"keyId", "k-1"}, {"signKey", "c2ln"}}}})));
  const ipc::Answer done = stored_call("auth_login_complete", Json{{"sid", kSid}});
  ASSERT_TRUE(done.ok) << done.value;
  const Json ann{{"logged_in", true},
                 {"user", Json{{"id", "ann"}, {"name", "ann"}, {"avatar", nullptr}}}};
  EXPECT_EQ(done.value, (Json{{"status", "success"}, {"auth", ann}, {"message", nullptr}}));
  EXPECT_EQ(stored_call("auth_status").value, ann);

  // The model list could not be fetched: the key is still bound, with no models.
  ASSERT_EQ(slots_.free_saves.size(), 1U);
  EXPECT_EQ(slots_.free_saves[0].key, "sk-free");
  EXPECT_TRUE(slots_.free_saves[0].models.empty());
  // The reply holds no expiry for the signing key, which leaves the third field empty.
  EXPECT_EQ(slots_.free_saves[0].sign_key, (sorbel::SorbelSignKey{"c2ln", "k-1", ""}));
  // A single entry: a key refused with 401 is not tried again.
  EXPECT_EQ(slots_.fetched, std::vector<std::string>{server_.url("") + "/coding/v1 sk-free"});
  EXPECT_EQ(logs_.matching("Coding Plan"),
            std::vector<std::string>{"[auth] Coding Plan 自动装配：拉取 失败（共 0 个）"});

  // The finished session cannot be polled again; a call-back link changes nothing.
  const ipc::Answer again = stored_call("auth_login_complete", Json{{"sid", kSid}});
  // The poll is answered, not failed: the reason is in the "message" field, and the page has to
  // look there.
  EXPECT_EQ(again.value["message"], "登录会话无效，请重新发起登录");
  const ipc::Answer link = stored_call(
      "auth_handle_deep_link", Json{{"url", "kelvane://auth/callback?sid=" + std::string(kSid)}});
  // With the login already stored, the link answers the current status.
  EXPECT_EQ(link.value, ann);
  // Two polls, two requests. The repeated poll and the link were settled without asking the
  // service.
  EXPECT_EQ(server_.requests().size(), 2U);

  ASSERT_TRUE(stored_call("auth_logout").ok);
  EXPECT_EQ(stored_call("auth_status").value, signed_out);
  EXPECT_EQ(slots_.free_clears, 1);
  // The free key may be written to the slot store but must not show up in a log line.
  for (const std::string& line : logs_.lines()) EXPECT_EQ(line.find("sk-free"), std::string::npos);
}

// Of the four listed models two are kept: "glm-5" without a type and "deepseek-v3.2" typed as
// chat. The embedding model is dropped for its type, and the VL model is dropped although it has
// no type.
TEST_F(StoredAccountTest, ProvisioningKeepsThePlansChatModelsAndNeverFailsTheLogin) {
  sign_in(3'600'000);
  // Leaves the type empty unless one is given, as in a list that does not state it.
  const auto model = [](std::string id, std::optional<std::string> type = std::nullopt) {
    sorbel::ModelInfo info;
    info.id = std::move(id);
    info.model_type = std::move(type);
    return info;
  };
  const std::vector<sorbel::ModelInfo> models = {model("glm-5"), model("deepseek-v3.2", "chat"),
                                                 model("Qwen/Qwen3-VL-8B-Instruct"),
                                                 model("bge", "embedding")};
  // The plan filter is the coding plan's overview, read from the loopback account service.
  struct Case {
    std::string_view name;
    // False makes the fetch answer 401. The plan is then not asked for, so the plan fields of that
    // row go unused.
    bool fetched;
    int plan_status;
    std::string plan_body;
    // The ids bound to the free slot, in the order of the fetched list.
    std::vector<std::string> saved;
    std::string line;
    std::vector<std::string> plan_failure;
  };
  // A plan can narrow the list but not extend it: {"deepseek-v3.2", "gpt-x"} leaves
  // "deepseek-v3.2" alone, because "gpt-x" was not fetched. No plan and an unreadable plan both
  // leave the two chat models, but the second prints why.
  const Case cases[] = {
      {"every chat model without a plan",
       true,
       200,
       completion(Json(nullptr)),
       {"glm-5", "deepseek-v3.2"},
       "成功（共 2 个）",
       {}},
      {"the plan's models only",
       true,
       200,
       completion(Json{{"supportModels", {"deepseek-v3.2", "gpt-x"}}}),
       {"deepseek-v3.2"},
       "成功（共 1 个）",
       {}},
      {"an unreadable plan filters nothing",
       true,
       502,
       "<html>down</html>",
       {"glm-5", "deepseek-v3.2"},
       "成功（共 2 个）",
       {"[sorbel] 取套餐模型清单失败，本次不按套餐过滤：服务返回错误（502）"}},
      {"a failed fetch binds the key alone", false, 0, "", {}, "失败（共 0 个）", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Starts from an empty result, so the models of an earlier row cannot leak into the failed
    // fetch.
    slots_.fetch = sorbel::FetchModelsResult{};
    slots_.fetch.ok = c.fetched;
    slots_.fetch.status = c.fetched ? 200 : 401;
    if (c.fetched) slots_.fetch.models = models;
    // Queued only when it will be used. A reply left over would be taken by a later request.
    if (c.fetched) server_.push(ConnectionScript::respond(c.plan_status, c.plan_body));
    slots_.free_saves.clear();
    slots_.recorded.clear();
    // The server keeps the requests of earlier rows, so the count is taken relative to this point.
    const std::size_t before = server_.requests().size();
    // Opened inside the loop to keep the lines of one row apart from those of the others.
    kelvane::testing::LogCapture logs;
    // Called directly and not through the login command, which leaves the sign-in itself out of
    // the picture.
    provision_free_slot(state_, "sk-free", std::nullopt);
    ASSERT_EQ(slots_.free_saves.size(), 1U);
    EXPECT_EQ(slots_.free_saves[0].models, c.saved);
    // Model details are recorded after a successful fetch only, while the key is saved in either
    // case.
    EXPECT_EQ(slots_.recorded.size(), c.fetched ? 1U : 0U);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + (c.fetched ? 1U : 0U));
    if (c.fetched) {
      EXPECT_EQ(requests.back().target, "/v1/ruroz/coding_plan/overview");
      // The plan belongs to the account, so the request carries the login token and not the free
      // key.
      EXPECT_EQ(requests.back().header("authorization"), "Bearer jwt-1");
    }
    EXPECT_EQ(logs.matching("Coding Plan").at(0), "[auth] Coding Plan 自动装配：拉取 " + c.line);
    EXPECT_EQ(logs.matching("取套餐模型清单失败"), c.plan_failure);
  }

  // Failures to record or to save are printed and go no further.
  slots_.fetch.ok = true;
  slots_.fetch.models = models;
  slots_.meta_failure = "meta down";
  slots_.free_save_failure = "disk full";
  server_.push(ConnectionScript::respond(200, completion(Json(nullptr))));
  kelvane::testing::LogCapture logs;
  // Both steps fail here and both are printed in order, which shows that a failure to record the
  // models does not keep the key from being saved.
  provision_free_slot(state_, "sk-free", std::nullopt);
  EXPECT_EQ(logs.matching("[auth_login_complete]"),
            (std::vector<std::string>{"[auth_login_complete] 记录免费档模型上下文失败：meta down",
                                      "[auth_login_complete] 装配 Coding Plan 失败：disk full"}));
}

// The command answers successfully in all four rows. What happened is told by the two flags:
// "refreshed" for a new token and "logged_out" for a sign-in that was ended.
TEST_F(StoredAccountTest, TryRefreshReportsTheOutcomeInItsFlags) {
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> expires_in_ms;  // none: not signed in
    int status;
    std::string body;
    std::string answer;
    // Counts saves of the signing key that a renewal may bring along.
    int key_saves;
    int free_clears;
  };
  const std::string renewed =
      vintrel::json::dump(Json{{"access_token", "jwt-2"},
                               {"user", Json{{"id", "ann"}, {"name", "Ann"}}},
                               {"signKey", Json{{"keyId", "k-2"}, {"signKey", "a2V5"}}}});
  // The last two rows get the same 401 and differ in the life of the token. With an hour left the
  // sign-in is kept and can be used further; with 30 s left it is ended and the free slot is
  // cleared once.
  const Case cases[] = {
      {"nobody signed in", std::nullopt, 200, "",
       R"({"auth":{"logged_in":false,"user":null},"refreshed":false,"logged_out":false})", 0, 0},
      {"renewed with a signing key", 3'600'000, 200, renewed,
       R"({"auth":{"logged_in":true,"user":{"id":"ann","name":"Ann","avatar":null}},)"
       R"("refreshed":true,"logged_out":false})",
       1, 0},
      {"refused while valid", 3'600'000, 401, "",
       R"({"auth":{"logged_in":true,"user":{"id":"ann","name":"Ann","avatar":null}},)"
       R"("refreshed":false,"logged_out":false})",
       0, 0},
      {"refused at expiry signs out", 30'000, 401, "",
       R"({"auth":{"logged_in":false,"user":null},"refreshed":false,"logged_out":true})", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Logs out on the service and not through the command, so preparing the row does not run the
    // command's own clearing of slots.
    ASSERT_TRUE(stored_.logout());
    if (c.expires_in_ms) sign_in(*c.expires_in_ms);
    // Without a login no request is made, and a queued reply would go to the next row.
    if (c.expires_in_ms) server_.push(ConnectionScript::respond(c.status, c.body));
    slots_.key_saves = 0;
    slots_.free_clears = 0;
    const ipc::Answer answer = stored_call("auth_try_refresh");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(vintrel::json::dump(answer.value), c.answer);
    EXPECT_EQ(slots_.key_saves, c.key_saves);
    EXPECT_EQ(slots_.free_clears, c.free_clears);
  }
}

// The rows run on one stored login, so their order matters. The sid registered in the third row
// has to survive the two bad links and the status call, which the last check confirms.
TEST_F(StoredAccountTest, TheStoredLoginAnswersTheDispatcherCommands) {
  struct Case {
    std::string_view command;
    Json payload;
    bool ok;
    Json answer;
  };
  // The first link has the right form but a sid that is not accepted, the second has another
  // scheme altogether. Both get the same error with the link repeated.
  const Case cases[] = {
      {"auth_status", Json::object(), true, Json{{"logged_in", false}, {"user", nullptr}}},
      {"auth_logout", Json::object(), true, Json(nullptr)},
      {"auth_register_login", Json{{"sid", kSid}}, true, Json(nullptr)},
      {"auth_handle_deep_link", Json{{"url", "kelvane://auth/callback?sid=abc"}}, false,
       Json("无法解析登录回调：kelvane://auth/callback?sid=abc")},
      {"auth_handle_deep_link", Json{{"url", "https://example.com/"}}, false,
       Json("无法解析登录回调：https://example.com/")},
      {"auth_status", Json::object(), true, Json{{"logged_in", false}, {"user", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ipc::Answer answer = stored_call(c.command, c.payload);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
  EXPECT_TRUE(stored_.is_local_login_sid(kSid));
}

// The real stored login and the real slot store, both in a temporary folder; the account service
// and the hosted models endpoint are the loopback server.
class LoginThenSlotTest : public AccountCommandsTest {
 protected:
  ipc::Answer stored_call(std::string_view command, Json payload = Json::object()) {
    return call(command, std::move(payload), state_);
  }

  kelvane::testing::TempDir dir_;
  auth::StoredAuthService stored_{dir_.path() / "auth.json", {}, clock_, {}};
  // Opened on a file in dir_, so it must be declared after it. A second store can later be opened
  // on the same file to stand for a restart.
  std::shared_ptr<sorbel::StoredSorbelService> slots_ =
      sorbel::StoredSorbelService::open(dir_.path() / "sorbel.json", clock_).value();
  // Holds the store by reference; slots_ keeps it alive.
  TestState state_{stored_, *slots_, clock_};
  kelvane::testing::LoopbackHttpServer server_;
  kelvane::testing::ScopedSorbelOrigin origin_{server_.url("")};
  kelvane::testing::LogCapture logs_;
};

// One successful poll sets off two more requests: the model list with the free key, then the plan
// overview with the login token. The replies are queued in that order, since the server hands them
// out as they were pushed.
TEST_F(LoginThenSlotTest, ASignedInUserGetsAWorkingFreeSlotAndModelList) {
  ASSERT_TRUE(stored_call("auth_register_login", Json{{"sid", kSid}}).ok);
  server_.push(ConnectionScript::respond(
      200, completion(Json{{"status", "SUCCESS"},
                           {"token", "jwt-1"},
                           {"username", "ann"},
                           {"apiKey", "sk-free-0001"},
                           {"signKey", Json{{"keyId", "k-1"},
                                            {"signKey", "c2ln"},
                                            {"expireAt", "2030-01-01 00:00:00"}}}})));
  // Four models with different gaps: one has a context length and its modalities, one has a type,
  // the VL model has neither, and the last is an embedding model.
  server_.push(ConnectionScript::respond(
      200, R"({"data":[{"id":"glm-5","contextLen":200000,"supported_modalities":["text"]},)"
           R"({"id":"deepseek-v3.2","type":"chat"},{"id":"Qwen/Qwen3-VL-8B-Instruct"},)"
           R"({"id":"bge","type":"embedding"}]})"));
  // A plan reply with null data, which must be read as "no plan" and not as a failure.
  server_.push(ConnectionScript::respond(200, completion(Json(nullptr))));
  const ipc::Answer done = stored_call("auth_login_complete", Json{{"sid", kSid}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value["status"], "success");
  ASSERT_TRUE(server_.wait_for_requests(3));
  const auto requests = server_.requests();
  EXPECT_EQ(requests[1].target, "/coding/v1/models");
  // The model list is fetched with the key from the login reply, not with the login token.
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-free-0001");
  // The account has no coding plan: nothing is filtered and no failure is printed.
  EXPECT_EQ(requests[2].target, "/v1/ruroz/coding_plan/overview");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer jwt-1");
  EXPECT_TRUE(logs_.matching("取套餐模型清单失败").empty());
  EXPECT_EQ(logs_.matching("Coding Plan"),
            std::vector<std::string>{"[auth] Coding Plan 自动装配：拉取 成功（共 2 个）"});
  EXPECT_TRUE(logs_.matching("装配 Coding Plan 失败").empty());

  // The slot survives a restart and serves a turn on its models.
  auto restarted = sorbel::StoredSorbelService::open(dir_.path() / "sorbel.json", clock_).value();
  // The first enabled model becomes the default.
  EXPECT_EQ(*restarted->default_model(), "glm-5");
  // Asks as the account that signed in and with the owner check on, so a key stored without its
  // owner would be noticed here if the free slot needed one.
  auto slot = restarted->resolve_slot("glm-5", std::nullopt, std::string("ann"), true);
  ASSERT_TRUE(slot) << slot.error();
  EXPECT_EQ(slot->tier, sorbel::kTierFree);
  EXPECT_EQ(slot->api_key, "sk-free-0001");
  EXPECT_EQ(slot->sign_key, (sorbel::SorbelSignKey{"c2ln", "k-1", "2030-01-01 00:00:00"}));
  EXPECT_EQ(slot->base_url, server_.url("") + "/coding/v1");
  EXPECT_EQ(slot->context_window, 200000U);
  // The list gave "text" as the only modality of "glm-5", which is read as a definite no and not
  // as unknown.
  EXPECT_EQ(slot->supports_vision, sorbel::VisionSupport::No);
  // The VL model is not enabled for chat, yet it is found as the helper for images, so it has to
  // remain among the recorded models.
  EXPECT_EQ(slot->vision_helper, "Qwen/Qwen3-VL-8B-Instruct");
  const sorbel::SorbelStore stored = restarted->snapshot();
  EXPECT_EQ(stored.free.enabled_models, (std::vector<std::string>{"glm-5", "deepseek-v3.2"}));
  // All four models are recorded, including the two that were not enabled.
  EXPECT_EQ(stored.free.model_meta.size(), 4U);

  for (const std::string& line : logs_.lines()) {
    EXPECT_EQ(line.find("sk-free-0001"), std::string::npos);
  }
  // The slot file holds the keys of the slots; the login token must not end up in it.
  EXPECT_EQ(kelvane::testing::read_file(dir_.path() / "sorbel.json").find("jwt-1"),
            std::string::npos);
}

// The rows build on each other: enabling models is refused until a key has been bound, and
// succeeds two rows later once it has.
TEST_F(LoginThenSlotTest, TheSlotCommandsReachTheStoredSlots) {
  ASSERT_TRUE(slots_->save_free("sk-free-0001", {"a", "b"}, std::nullopt));
  const ipc::Answer status = stored_call("sorbel_status");
  ASSERT_TRUE(status.ok) << status.value;
  // The mask shows the last four characters of the key and hides the middle.
  EXPECT_EQ(status.value["free"]["key_mask"], "sk-...0001");
  EXPECT_TRUE(status.value["bound"].get<bool>());

  struct Case {
    std::string_view command;
    Json payload;
    bool ok;
    Json expected;  // the failure text
  };
  // "z" is not a model of the free slot and is dropped, which leaves "b" as the one disabled
  // model. The key with a tab inside is refused, while the one with spaces around it is trimmed
  // and accepted.
  const Case cases[] = {
      {"sorbel_free_set_disabled_models", Json{{"disabledModels", {"b", "z"}}}, true, Json()},
      {"sorbel_bind_key", Json{{"apiKey", "bad\tkey"}}, false, "API Key 包含非法字符"},
      {"sorbel_set_enabled_models", Json{{"enabledModels", {"a"}}}, false, "请先绑定 Sorbel"},
      {"sorbel_bind_key", Json{{"apiKey", " sk-pro-123456 "}}, true, Json()},
      {"sorbel_set_enabled_models", Json{{"enabledModels", {"p1", "p2"}}}, true, Json()},
      {"sorbel_clear_pro", Json{{"slot", "nope"}}, false, "Sorbel 槽位不存在：nope"},
      {"sorbel_mark_models_seen", Json{{"slot", "free"}}, true, Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + vintrel::json::dump(c.payload));
    const ipc::Answer answer = stored_call(c.command, c.payload);
    EXPECT_EQ(answer.ok, c.ok) << answer.value;
    // For the rows that succeed, the effect is checked on the stored slots after the loop and not
    // on each answer.
    if (!c.ok) {
      EXPECT_EQ(answer.value, c.expected);
    }
  }
  const sorbel::SorbelStore stored = slots_->snapshot();
  EXPECT_EQ(stored.free.disabled_models, std::vector<std::string>{"b"});
  ASSERT_EQ(stored.pros.size(), 1U);
  EXPECT_EQ(stored.pros[0].binding.api_key, "sk-pro-123456");
  EXPECT_EQ(stored.pros[0].binding.enabled_models, (std::vector<std::string>{"p1", "p2"}));

  const ipc::Answer stale = stored_call("sorbel_stale_models");
  ASSERT_TRUE(stale.ok) << stale.value;
  // No model list was fetched in this test. The free and the pro slot, which hold keys, are
  // reported as stale; the team slot has no key and is not.
  EXPECT_EQ(vintrel::json::dump(stale.value), R"({"free":true,"team":false,"pros":["pro"]})");
}

// The process's catalogue: a forced call always asks the service, and a failed one falls back to
// the list kept before.
TEST_F(LoginThenSlotTest, ASavedProKeyIsRecordedAsABindOfTheSignedInAccount) {
  struct Case {
    std::string_view name;
    bool signed_in;
    std::string key;
    std::optional<std::string> failure;
    // An entry is "sorbel" and the id of the account, or "-" when nobody is signed in.
    std::vector<std::string> binds;
  };
  // The blank key is tried while signed in, so the missing record comes from the refused key and
  // not from a missing account.
  const Case cases[] = {
      {"signed out", false, "sk-pro-000001", std::nullopt, {"sorbel -"}},
      {"signed in", true, "sk-pro-000002", std::nullopt, {"sorbel ann"}},
      {"a blank key records nothing", true, "   ", "API Key 不能为空", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stored_.logout());
    if (c.signed_in) {
      ASSERT_TRUE(stored_.persist_login_success("jwt-1", kNowMs + 3'600'000, {"ann", "Ann"}));
    }
    // The state gathers the binds of all rows, so it is emptied before each call.
    state_.model_binds.clear();
    const ipc::Answer answer =
        stored_call("sorbel_save", Json{{"apiKey", c.key}, {"enabledModels", {"m"}}});
    EXPECT_EQ(answer.ok, !c.failure);
    // Serves both outcomes: the text of the failure, or the list of enabled models that the answer
    // should show for the pro slot.
    const Json expected = c.failure ? Json(*c.failure) : Json::array({"m"});
    EXPECT_EQ(c.failure ? answer.value : answer.value["pro"]["enabled_models"], expected);
    EXPECT_EQ(state_.model_binds, c.binds);
  }
}

// The first call fills the kept list. The second gets a 503 and still succeeds with the same list,
// and the count of two requests shows that the kept list was not simply returned without asking.
TEST_F(LoginThenSlotTest, AForcedCatalogueAsksTheServiceAndFallsBackToTheKeptList) {
  server_.push(ConnectionScript::respond(
      200, R"({"code":200,"data":[{"id":"m1","type":"model","ext":{"mf":"V"}}]})"));
  const ipc::Answer first = stored_call("sorbel_model_catalog", Json{{"force", true}});
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_EQ(first.value.size(), 1U);
  // The vendor comes from the "mf" entry inside "ext".
  EXPECT_EQ(first.value[0]["vendor"], "V");

  server_.push(ConnectionScript::respond(503, "busy"));
  const ipc::Answer forced = stored_call("sorbel_model_catalog", Json{{"force", true}});
  ASSERT_TRUE(forced.ok) << forced.value;
  EXPECT_EQ(forced.value, first.value);
  EXPECT_EQ(server_.requests().size(), 2U);
  // The failure is hidden from the caller, so this line is the only sign that the list is an old
  // one.
  EXPECT_EQ(
      logs_.matching("[sorbel_catalog]"),
      std::vector<std::string>{"[sorbel_catalog] 拉取失败，回落旧缓存：目录接口返回错误（503）"});
}

// A refused key is a result and not a failed command: the answer is ok, and the inner "ok":false
// with the status and the message tells the page what to show.
TEST_F(LoginThenSlotTest, AKeyIsTestedAgainstTheModelsList) {
  server_.push(ConnectionScript::respond(401, R"({"error":{"code":"invalid_api_key"}})"));
  const ipc::Answer tested = stored_call("sorbel_test", Json{{"apiKey", "sk-x"}});
  ASSERT_TRUE(tested.ok) << tested.value;
  EXPECT_EQ(vintrel::json::dump(tested.value),
            R"({"ok":false,"status":401,"models":[],"message":"API Key 无效，请检查后重新填写"})");
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_EQ(server_.requests()[0].target, "/v1/models");
}

// The model-list commands against the loopback models endpoint, one step after another on the
// same stored slots; a step with a reply expects exactly one request for it.
TEST_F(LoginThenSlotTest, TheModelListCommandsFetchRecordAndMerge) {
  // "a" alone states a context length, which is looked up again among the recorded models at the
  // end.
  constexpr std::string_view kFour =
      R"({"data":[{"id":"a","contextLen":1000},{"id":"b"},{"id":"c"},{"id":"d"}]})";
  struct Case {
    std::string_view command;
    Json payload;
    // No value means that the command must settle the matter without a request.
    std::optional<std::pair<int, std::string_view>> reply;
    bool ok;
    Json expected;  // the failure text, or the answer's "message" for a fetch result
    std::string_view target = "/v1/models";
  };
  // The first three rows run with nothing bound: a refresh reports that in its message, while a
  // resync fails. The fetch for the team slot then brings its own key, and the row after it binds
  // the same key as a pro slot, which the later refresh and resyncs use. The failed resync comes
  // before the good one and must not get in its way.
  const Case cases[] = {
      {"sorbel_refresh_models", Json::object(), std::nullopt, true, "未绑定 Sorbel"},
      {"sorbel_refresh_models", Json{{"slot", "nope"}}, std::nullopt, false,
       "Sorbel 槽位不存在：nope"},
      {"sorbel_resync_models", Json::object(), std::nullopt, false, "尚未绑定 Sorbel"},
      {"sorbel_fetch_models", Json{{"apiKey", "sk-pro-123456"}, {"slot", "team"}},
       std::pair{200, kFour}, true, "已验证 · 共 4 个模型"},
      {"sorbel_bind_key", Json{{"apiKey", "sk-pro-123456"}}, std::nullopt, true, Json()},
      {"sorbel_refresh_models", Json::object(), std::pair{200, kFour}, true,
       "已验证 · 共 4 个模型"},
      {"sorbel_resync_models", Json{{"slot", "pro"}}, std::pair{500, "{}"}, false,
       "Sorbel 服务暂时不可用，请稍后重试"},
      {"sorbel_resync_models", Json{{"slot", "pro"}}, std::pair{200, kFour}, true, Json()},
      {"sorbel_repair_free_binding", Json::object(), std::nullopt, true, Json()},
  };
  // Counts the requests expected so far; the server's list runs through all rows, so the newest is
  // at asked - 1.
  std::size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + vintrel::json::dump(c.payload));
    if (c.reply) server_.push(ConnectionScript::respond(c.reply->first, c.reply->second));
    const ipc::Answer answer = stored_call(c.command, c.payload);
    EXPECT_EQ(answer.ok, c.ok) << answer.value;
    // The expected value is read in three ways: as the failure itself, as the message inside a
    // successful answer, or not at all when it is null.
    if (!c.ok) {
      EXPECT_EQ(answer.value, c.expected);
    } else if (c.expected.is_string()) {
      EXPECT_EQ(answer.value["message"], c.expected);
    }
    if (c.reply) {
      ++asked;
      ASSERT_TRUE(server_.wait_for_requests(asked));
      EXPECT_EQ(server_.requests()[asked - 1].target, c.target);
      // Holds for the key sent along with the call and for the one read from the bound slot, as
      // both are the same text.
      EXPECT_EQ(server_.requests()[asked - 1].header("authorization"), "Bearer sk-pro-123456");
    }
  }
  // Catches requests made by rows that expected none.
  EXPECT_EQ(server_.requests().size(), asked);
  EXPECT_TRUE(logs_.matching("记录模型上下文失败").empty());
  const sorbel::SorbelStore stored = slots_->snapshot();
  ASSERT_EQ(stored.pros.size(), 1U);
  EXPECT_EQ(stored.pros[0].binding.enabled_models, (std::vector<std::string>{"a", "b", "c", "d"}));
  // A model can be in both lists: "d" is listed as enabled and is switched off here, so reading
  // the enabled list alone is not enough.
  EXPECT_EQ(stored.pros[0].binding.disabled_models, std::vector<std::string>{"d"});
  EXPECT_EQ(stored.pros[0].binding.model_meta.at("a").context_len, 1000U);
  // The repair command ran on a free slot without a key and must leave it untouched.
  EXPECT_EQ(stored.free, sorbel::Binding{});
  EXPECT_EQ(stored.team.binding.model_meta.size(), 4U);  // noted only: the team stays unbound
  EXPECT_EQ(stored.team.binding.api_key, std::nullopt);
  for (const std::string& line : logs_.lines()) {
    EXPECT_EQ(line.find("sk-pro-123456"), std::string::npos);
  }
}

// A slot can hold a key and no models when the list could not be fetched at sign-in. The repair
// fetches it again, and the command succeeds even when the key is refused, leaving the slot as it
// was and printing the reason.
TEST_F(LoginThenSlotTest, AFreeSlotWithoutModelsIsRepairedWhenTheListCanBeFetched) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    std::vector<std::string> enabled;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"refused key",
       401,
       R"({"error":{"code":"invalid_api_key"}})",
       {},
       {"[sorbel_repair_free_binding] 免费档模型仍拉不到：API Key 无效，请检查后重新填写"}},
      {"chat models kept",
       200,
       R"({"data":[{"id":"glm-5"},{"id":"bge","type":"embedding"}]})",
       {"glm-5"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Saving the key with an empty list brings back the state that needs repair, whatever the row
    // before left behind.
    ASSERT_TRUE(slots_->save_free("sk-free-0001", {}, std::nullopt));
    const std::size_t before = server_.requests().size();
    server_.push(ConnectionScript::respond(c.status, c.body));
    const ipc::Answer repaired = stored_call("sorbel_repair_free_binding");
    ASSERT_TRUE(repaired.ok) << repaired.value;
    EXPECT_EQ(repaired.value["free"]["enabled_models"], Json(c.enabled));
    // The answer and the store are both checked, so a repair that was shown but not saved would
    // fail.
    EXPECT_EQ(slots_->snapshot().free.enabled_models, c.enabled);
    ASSERT_TRUE(server_.wait_for_requests(before + 1));
    EXPECT_EQ(server_.requests()[before].target, "/coding/v1/models");
    EXPECT_EQ(logs_.matching("[sorbel_repair_free_binding]"), c.logged);
    // The capture belongs to the fixture and spans both rows, so the line of the first must not be
    // seen by the second.
    logs_.clear();
  }
  // Repaired: nothing more is asked.
  ASSERT_TRUE(stored_call("sorbel_repair_free_binding").ok);
  // One request for each row and none for the last call, since the slot now has a model.
  EXPECT_EQ(server_.requests().size(), 2U);
}

// Uses a managed state that offers no account view. The dispatcher must answer with an error
// naming the field and the command, without running the command itself.
TEST_F(AccountCommandsTest, AStateWithoutTheAccountViewIsNotManaged) {
  ipc::testing::FullManagedState plain;
  ipc::DispatchContext context{handlers_, plain, runtime_};
  const ipc::Answer answer =
      ipc::testing::answer_of(context, runtime_, "auth_status", Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "state not managed for field state on command auth_status");
}

}  // namespace
}  // namespace kelvane::account_commands
