// The stored login: auth.json read and written in a temporary folder, expiry and the pending
// browser login on the manual clock.
#include "app/auth/auth_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/app/auth/login_values.h"
#include "tests/support/temp_dir.h"

namespace kelvane::auth {
namespace {

using kelvane::testing::kNowMs;
using kelvane::testing::kSid;
using kelvane::testing::TempDir;
using vintrel::json::Json;

class AuthServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<StoredAuthService> open_with(std::optional<std::string_view> file_text) {
    if (file_text) dir_.write("auth.json", *file_text);
    auto opened = StoredAuthService::open(
        file(), clock_, [this](std::string_view account) { recorded_.emplace_back(account); });
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? *opened : nullptr;
  }
  std::filesystem::path file() const { return dir_.path() / "auth.json"; }

  TempDir dir_;
  vintrel::ManualClock clock_;
  std::vector<std::string> recorded_;
};

std::string stored(std::string_view token, std::optional<std::int64_t> expires_at,
                   std::string_view user = R"({"id": "u-1", "name": "Ann"})") {
  return R"({"user": )" + std::string(user) + R"(, "access_token": ")" + std::string(token) +
         R"(", "token_expires_at": )" + (expires_at ? std::to_string(*expires_at) : "null") + "}";
}

TEST_F(AuthServiceTest, TheStoredFileDecidesWhoIsSignedInAndWhichTokenGoesOut) {
  const UserProfile ann{"u-1", "Ann"};
  struct Case {
    std::string_view name;
    std::optional<std::string> file;
    AuthStatus status;
    std::optional<std::string> access;
    std::optional<std::string> peek;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}, std::nullopt, std::nullopt, false},
      {"a user without a name is no file",
       stored("jwt", std::nullopt, R"({"id": "u-1"})"),
       {},
       std::nullopt,
       std::nullopt,
       false},
      {"a repeated key is no file",
       R"({"access_token": "a", "access_token": "b"})",
       {},
       std::nullopt,
       std::nullopt,
       false},
      {"an expiry with a fraction is no file",
       R"({"token_expires_at": 1.5})",
       {},
       std::nullopt,
       std::nullopt,
       false},
      {"not JSON is no file", "{", {}, std::nullopt, std::nullopt, false},
      {"no expiry stays signed in", stored("jwt", std::nullopt), {true, ann}, "jwt", "jwt", false},
      {"unknown keys are ignored",
       R"({"user": {"id": "u-1", "name": "Ann", "x": 1}, "y": [],
        "access_token": "jwt"})",
       {true, ann},
       "jwt",
       "jwt",
       false},
      {"59 s before expiry the token is not sent",
       stored("jwt", kNowMs + 59'000),
       {false, ann},
       std::nullopt,
       "jwt",
       true},
      {"61 s before expiry it still is",
       stored("jwt", kNowMs + 61'000),
       {true, ann},
       "jwt",
       "jwt",
       false},
      {"a token of spaces counts as signed in but is never sent",
       stored("   ", std::nullopt),
       {true, ann},
       std::nullopt,
       std::nullopt,
       false},
      {"the token is sent untrimmed",
       stored(" jwt ", std::nullopt),
       {true, ann},
       " jwt ",
       " jwt ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::filesystem::remove(file());
    auto auth = open_with(c.file);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->status().value(), c.status);
    auto access = auth->access_token();
    EXPECT_EQ(access ? std::optional<std::string>(*access) : std::nullopt, c.access);
    if (!access) {
      EXPECT_EQ(access.error().message, "未登录");
    }
    EXPECT_EQ(auth->peek_access_token(), c.peek);
    EXPECT_EQ(auth->is_locally_expired().value(), c.expired);
    // Reading never rewrites what was there.
    if (c.file) {
      EXPECT_EQ(kelvane::testing::read_file(file()), *c.file);
    }
  }
}

TEST_F(AuthServiceTest, AFileThatExistsButCannotBeReadStopsTheService) {
  std::filesystem::create_directories(file());
  auto opened = StoredAuthService::open(file(), clock_);
  EXPECT_FALSE(opened);
}

TEST_F(AuthServiceTest, ALoginIsWrittenWholePrivateAndInOrderAndALogoutLeavesThreeNulls) {
  auto auth = open_with(std::nullopt);
  auto status = auth->persist_login_success("jwt-1", kNowMs + 3'600'000, {"ann", "Ann"});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (AuthStatus{true, UserProfile{"ann", "Ann"}}));
  EXPECT_EQ(kelvane::testing::read_file(file()), R"({
  "user": {
    "id": "ann",
    "name": "Ann",
    "avatar": null
  },
  "access_token": "jwt-1",
  "token_expires_at": 1700003600000
})");
  EXPECT_EQ(kelvane::testing::file_mode(file()), 0600U);
  EXPECT_EQ(recorded_, std::vector<std::string>{"ann"});

  // The next process reads the same login back.
  auto again = open_with(std::nullopt);
  EXPECT_EQ(again->snapshot(), auth->snapshot());

  ASSERT_TRUE(auth->logout());
  EXPECT_EQ(vintrel::json::parse_strict(kelvane::testing::read_file(file())).value(),
            (Json{{"user", nullptr}, {"access_token", nullptr}, {"token_expires_at", nullptr}}));
  EXPECT_EQ(kelvane::testing::file_mode(file()), 0600U);
  EXPECT_EQ(auth->status().value(), AuthStatus{});
}

TEST_F(AuthServiceTest, ARefreshReplacesTheLoginAndAMissingExpiryRemovesTheStoredOne) {
  auto auth = open_with(stored("old", kNowMs + 1'000));
  ASSERT_TRUE(auth->persist_refresh_payload(
      RefreshPayload{.token = "new", .user = {"u-1", "Ann N.", "https://a/p.png"}}));
  EXPECT_EQ(auth->snapshot(),
            (AuthStore{UserProfile{"u-1", "Ann N.", "https://a/p.png"}, "new", std::nullopt}));
  EXPECT_EQ(open_with(std::nullopt)->snapshot(), auth->snapshot());
  EXPECT_TRUE(recorded_.empty());  // a refresh is not a login
}

TEST_F(AuthServiceTest, TheMockLoginSignsInAFixedLocalUserForThirtyDays) {
  auto auth = open_with(std::nullopt);
  auto status = auth->mock_login_complete();
  ASSERT_TRUE(status) << status.error();
  const UserProfile mock{"mock-user", "Dravik 开发者 (Mock)"};
  EXPECT_EQ(*status, (AuthStatus{true, mock}));
  const AuthStore store = auth->snapshot();
  EXPECT_EQ(store.token_expires_at, kNowMs + 2'592'000'000);
  ASSERT_TRUE(store.access_token);
  EXPECT_EQ(store.access_token->size(), 19U);
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(AuthServiceTest, OnlyAUuidRegistersAndItCountsForThreeHundredSeconds) {
  auto auth = open_with(std::nullopt);
  struct Case {
    std::string_view name;
    std::string sid;
  };
  const Case refused[] = {
      {"a letter outside a-f", "6f1c2b9e-3f0a-4c1d-9a8b-7e6d5c4b3a2g"},
      {"surrounding spaces", " " + std::string(kSid) + " "},
      {"hyphens out of place", "6f1c2b9e3-f0a-4c1d-9a8b-7e6d5c4b3a21"},
      {"too short", "6f1c2b9e-3f0a-4c1d-9a8b-7e6d5c4b3a2"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.name));
    auth->register_login(c.sid);
    EXPECT_FALSE(auth->is_local_login_sid(c.sid));
  }

  auth->register_login(kSid);
  EXPECT_TRUE(auth->is_local_login_sid(kSid));
  EXPECT_FALSE(auth->is_local_login_sid("6F1C2B9E-3F0A-4C1D-9A8B-7E6D5C4B3A21"));  // byte for byte
  clock_.advance(std::chrono::seconds(300));
  EXPECT_TRUE(auth->is_local_login_sid(kSid));
  clock_.advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(auth->is_local_login_sid(kSid));

  // A newer registration replaces the older; clearing forgets it.
  auth->register_login(kSid);
  const std::string upper = "6F1C2B9E-3F0A-4C1D-9A8B-7E6D5C4B3A21";
  auth->register_login(upper);
  EXPECT_FALSE(auth->is_local_login_sid(kSid));
  EXPECT_TRUE(auth->is_local_login_sid(upper));
  auth->clear_pending();
  EXPECT_FALSE(auth->is_local_login_sid(upper));
}

TEST(AuthCallbackTest, OnlyTheCallbackLinkWithAUuidSidNamesALogin) {
  const std::string sid(kSid);
  struct Case {
    std::string url;
    std::optional<std::string> sid;
  };
  const Case cases[] = {
      {"kelvane://auth/callback?sid=" + sid, sid},
      {"kelvane://auth/callback?from=web&sid=" + sid + "&x=1", sid},
      {"kelvane://auth/callback?sid=%20" + sid, std::nullopt},  // not percent-decoded
      {"kelvane://auth/callback?sid= " + sid + " ", sid},       // trimmed
      {"kelvane://auth/callback?sid=6F1C2B9E-3F0A-4C1D-9A8B-7E6D5C4B3A21",
       "6F1C2B9E-3F0A-4C1D-9A8B-7E6D5C4B3A21"},
      {"kelvane://auth/callback?sid=abc", std::nullopt},
      {"kelvane://auth/callback?sid=abc&sid=" + sid, std::nullopt},  // the first sid decides
      {"kelvane://auth/callback?novalue&sid=" + sid, sid},
      {"kelvane://auth/callback?token=t", std::nullopt},
      {"kelvane://auth/other?sid=" + sid, std::nullopt},
      {"Kelvane://auth/callback?sid=" + sid, std::nullopt},
      {"https://auth/callback?sid=" + sid, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_auth_callback(c.url), c.sid);
  }
}

TEST_F(AuthServiceTest, ALinkNeverChangesTheLogin) {
  auto auth = open_with(stored("jwt", std::nullopt));
  const AuthStatus before = auth->status().value();
  auto callback = auth->handle_deep_link("kelvane://auth/callback?sid=" + std::string(kSid));
  ASSERT_TRUE(callback) << callback.error();
  EXPECT_EQ(*callback, before);

  for (const std::string_view url :
       {"kelvane://auth/callback?token=abc", "kelvane://auth/callback?code=mock", "whatever"}) {
    SCOPED_TRACE(std::string(url));
    auto refused = auth->handle_deep_link(url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "无法解析登录回调：" + std::string(url));
  }
  EXPECT_EQ(auth->status().value(), before);
  EXPECT_EQ(kelvane::testing::read_file(file()), stored("jwt", std::nullopt));
}

TEST(AuthJsonFormTest, TheFrontEndSeesEveryUserKeyWithNullForAnAbsentAvatar) {
  EXPECT_EQ(vintrel::json::dump(to_json(AuthStatus{true, UserProfile{"u", "U"}})),
            R"({"logged_in":true,"user":{"id":"u","name":"U","avatar":null}})");
  EXPECT_EQ(vintrel::json::dump(to_json(AuthStatus{})), R"({"logged_in":false,"user":null})");
}

}  // namespace
}  // namespace kelvane::auth
