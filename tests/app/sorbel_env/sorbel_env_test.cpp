/*
 * Checks the choice of the active service environment, the origins and base URLs derived from it,
 * the request ids and the HTTP clients. The active environment and the origins are shared by the
 * whole process, so the tests change them through set_active_env and set_origin and the fixture
 * puts them back after each one. Base URLs are read again after every change, which shows that
 * they follow the current state.
 */
#include "app/sorbel_env/sorbel_env.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/kernel_host/version.h"

namespace kelvane::sorbel_env {
namespace {

// The environment is process-wide: every test leaves production with the compiled-in origins.
class SorbelEnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (SorbelEnv env : {SorbelEnv::Test, SorbelEnv::Pre, SorbelEnv::Prod}) set_origin(env, "");
    set_active_env("prod");
  }
};

TEST_F(SorbelEnvTest, ProductionIsActiveUntilSomethingIsChosen) {
  EXPECT_EQ(active_env(), SorbelEnv::Prod);
  EXPECT_EQ(active_api_base(), origin(SorbelEnv::Prod));
  for (SorbelEnv env : {SorbelEnv::Test, SorbelEnv::Pre, SorbelEnv::Prod}) {
    SCOPED_TRACE(std::string(env_name(env)));
    const std::string base = origin(env);
    EXPECT_TRUE(base.starts_with("https://")) << base;
    EXPECT_EQ(base.find('/', std::string_view("https://").size()), std::string::npos) << base;
  }
}

TEST_F(SorbelEnvTest, ChoosesTheEnvironmentByItsTrimmedLowerCasedName) {
  struct Case {
    std::string_view text;
    SorbelEnv expected;
  };
  // Each case starts from production; an unknown name leaves it there.
  const Case cases[] = {
      {"test", SorbelEnv::Test},        {"Local", SorbelEnv::Test}, {"  PRE\t", SorbelEnv::Pre},
      {"prod", SorbelEnv::Prod},        {"", SorbelEnv::Prod},      {"production", SorbelEnv::Prod},
      {"pre-release", SorbelEnv::Prod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    set_active_env("prod");
    set_active_env(c.text);
    EXPECT_EQ(active_env(), c.expected);
  }
}

TEST_F(SorbelEnvTest, DerivedBasesFollowTheActiveEnvironmentAndItsOrigin) {
  // The trailing slash is dropped on the way in; otherwise the account base below would read
  // "4321//v1".
  set_origin(SorbelEnv::Test, "http://127.0.0.1:4321/");
  // Overriding the test origin has no effect on the bases while production is active.
  EXPECT_EQ(active_ruroz_api_base_url(), origin(SorbelEnv::Prod) + "/v1/ruroz");
  set_active_env("test");
  EXPECT_EQ(active_api_base(), "http://127.0.0.1:4321");
  EXPECT_EQ(active_account_api_base_url(), "http://127.0.0.1:4321/v1");
  EXPECT_EQ(active_ruroz_api_base_url(), "http://127.0.0.1:4321/v1/ruroz");
  set_origin(SorbelEnv::Test, "");
  EXPECT_NE(active_api_base(), "http://127.0.0.1:4321");
}

TEST_F(SorbelEnvTest, TheTestOriginVariableTakesOnlyLoopbackOrigins) {
  struct Case {
    std::string_view text;
    bool taken;
  };
  // The port must be present and at most 65535, and nothing may follow it. In the "@" case the
  // text before the sign would be user information and the real host would be the one after it.
  const Case cases[] = {
      {"http://127.0.0.1:4321", true},       {"http://localhost:80", true},
      {"http://[::1]:65535", true},          {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:", false},          {"http://127.0.0.1:80/v1", false},
      {"https://api.example.com", false},    {"http://127.0.0.1.example.com:80", false},
      {"http://localhost:80@evil:1", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // Undoes the origin taken by the previous case, so that compiled_in below is not that case's
    // address.
    set_origin(SorbelEnv::Test, "");
    const std::string compiled_in = origin(SorbelEnv::Test);
    EXPECT_EQ(set_test_origin_from(c.text), c.taken);
    EXPECT_EQ(origin(SorbelEnv::Test), c.taken ? std::string(c.text) : compiled_in);
    // Taking an origin does not switch to the environment it belongs to.
    EXPECT_EQ(active_env(), SorbelEnv::Prod);
  }
}

TEST_F(SorbelEnvTest, RequestIdsAreFreshVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_sb_request_id();
    ASSERT_EQ(id.size(), 36U) << id;
    EXPECT_EQ(id[14], '4') << id;
    // The first digit of the fourth group carries the UUID variant in its top two bits, 10, which
    // leaves only 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (std::size_t at : {8U, 13U, 18U, 23U}) EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 64 members mean that no id was repeated.
  EXPECT_EQ(seen.size(), 64U);
}

TEST_F(SorbelEnvTest, ClientsCarryTheProductUserAgentAndOnlyThePollClientIsShared) {
  const auto first = http_client();
  const auto second = http_client();
  ASSERT_NE(first, nullptr);
  // Both pointers are still held here, so different addresses mean two clients and not one address
  // used twice.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->settings().user_agent, kernel_host::user_agent());
  EXPECT_EQ(login_poll_http_client(), login_poll_http_client());
  EXPECT_EQ(login_poll_http_client()->settings().user_agent, kernel_host::user_agent());
}

}  // namespace
}  // namespace kelvane::sorbel_env
