// The account commands through the real dispatcher: over services that record what they were
// asked, and over the signed-out stand-ins of this build.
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
#include "tests/support/fake_sorbel.h"
#include "tests/support/ipc_calls.h"

namespace kelvane::account_commands {
namespace {

using vintrel::Err;
using vintrel::json::Json;

using Done = vintrel::Result<void, std::string>;

// Each call appends its name; a failure set for a step is its answer.
struct Log {
  std::vector<std::string> calls;
  std::optional<std::string> fail_logout, fail_free, fail_team;
};

Done step(Log& log, const std::string& name, const std::optional<std::string>& failure) {
  log.calls.push_back(name);
  if (failure) return Err(*failure);
  return {};
}

class RecordingAuth final : public auth::AuthService {
 public:
  explicit RecordingAuth(Log& log) : log_(log) {}
  vintrel::Result<auth::AuthStatus, std::string> status() override {
    log_.calls.push_back("status");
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
  vintrel::Result<auth::AuthStatus, std::string> handle_deep_link(std::string_view url) override {
    log_.calls.push_back("link " + std::string(url));
    return Err("无法解析登录回调：" + std::string(url));
  }
  std::mutex& refresh_lock() override { return lock_; }

  bool poisoned = false;

 private:
  Log& log_;
  std::mutex lock_;
};

// The shared fake, with the two clears recorded in the log.
class RecordingSorbel final : public kelvane::testing::FakeSorbelService {
 public:
  explicit RecordingSorbel(Log& log) : log_(log) {}
  Done clear_free() override { return step(log_, "clear_free", log_.fail_free); }
  Done clear_team() override { return step(log_, "clear_team", log_.fail_team); }

 private:
  Log& log_;
};

class TestState final : public ipc::AppState, public AccountState {
 public:
  TestState(auth::AuthService& auth, sorbel::SorbelService& sorbel)
      : auth_(auth), sorbel_(sorbel) {}
  auth::AuthService& auth_service() override { return auth_; }
  sorbel::SorbelService& sorbel_service() override { return sorbel_; }

 private:
  auth::AuthService& auth_;
  sorbel::SorbelService& sorbel_;
};

class AccountCommandsTest : public ::testing::Test {
 protected:
  AccountCommandsTest() { commands::register_built_handlers(handlers_); }

  ipc::Answer call(std::string_view command, Json payload, TestState& state) {
    ipc::testing::GivenManagedState managed(&state);
    ipc::DispatchContext context{handlers_, managed, runtime_};
    return ipc::testing::answer_of(context, runtime_, command, std::move(payload));
  }
  ipc::Answer call(std::string_view command, Json payload = Json::object()) {
    return call(command, std::move(payload), recording_);
  }

  Log log_;
  RecordingAuth auth_{log_};
  RecordingSorbel sorbel_{log_};
  TestState recording_{auth_, sorbel_};
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
};

TEST_F(AccountCommandsTest, StatusAndMockLoginAnswerTheServicesStatus) {
  const ipc::Answer status = call("auth_status");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(vintrel::json::dump(status.value),
            R"({"logged_in":true,"user":{"id":"u-1","name":"Ann","avatar":"https://a/ann.png"}})");
  const ipc::Answer mock = call("auth_mock_login");
  ASSERT_TRUE(mock.ok) << mock.value;
  EXPECT_EQ(vintrel::json::dump(mock.value),
            R"({"logged_in":true,"user":{"id":"mock","name":"Mock"}})");

  auth_.poisoned = true;
  const ipc::Answer poisoned = call("auth_status");
  EXPECT_FALSE(poisoned.ok);
  EXPECT_EQ(poisoned.value, "auth lock");
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"status", "mock_login", "status"}));
}

TEST_F(AccountCommandsTest, LogoutRunsAllThreeStepsAndAnswersTheFirstFailure) {
  struct Case {
    std::string_view name;
    std::optional<std::string> logout, free, team;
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
    log_ = Log{{}, c.logout, c.free, c.team};
    const ipc::Answer answer = call("auth_logout");
    EXPECT_EQ(answer.ok, c.answer.is_null());
    EXPECT_EQ(answer.value, c.answer);
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"logout", "clear_free", "clear_team"}));
  }
}

TEST_F(AccountCommandsTest, RegisterAndDeepLinkPassTheirTextOnAndNeedIt) {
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
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(
        "invalid args `" + std::string(c.key) + "` for command `" + std::string(c.command) + "`: "))
        << answer.value;
  }
  EXPECT_EQ(log_.calls.size(), 2U);  // the service saw none of the refused calls
}

// This build's stand-ins: nobody signs in, and nothing pretends a login happened.
TEST_F(AccountCommandsTest, TheSignedOutStandInsAnswerSignedOutAndRefuseSignIns) {
  auth::SignedOutAuth auth;
  sorbel::NoSorbelService sorbel;
  TestState state(auth, sorbel);
  struct Case {
    std::string_view command;
    Json payload;
    bool ok;
    Json answer;
  };
  const Case cases[] = {
      {"auth_status", Json::object(), true, Json{{"logged_in", false}, {"user", nullptr}}},
      {"auth_mock_login", Json::object(), false, Json("此版本不支持账号登录")},
      {"auth_logout", Json::object(), true, Json(nullptr)},
      {"auth_register_login", Json{{"sid", "6f1c2b9e-3f0a-4c1d-9a8b-7e6d5c4b3a21"}}, true,
       Json(nullptr)},
      {"auth_handle_deep_link", Json{{"url", "kelvane://auth/callback?sid=abc"}}, false,
       Json("此版本不支持账号登录")},
      {"auth_handle_deep_link", Json{{"url", "https://example.com/"}}, false,
       Json("无法解析登录回调：https://example.com/")},
      {"auth_status", Json::object(), true, Json{{"logged_in", false}, {"user", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ipc::Answer answer = call(c.command, c.payload, state);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
}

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
