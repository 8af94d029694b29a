#include "engine/capabilities/http/client_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped_env.h"

namespace vintrel::http {
namespace {

using kelvane::testing::ScopedEnv;

TEST(ProxyModeTest, OnlyTheExactTextTurnsProxiesOff) {
  struct Case {
    std::optional<std::string> value;
    bool off;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"no_proxy", true},   {"NO_PROXY", false},
      {"no_proxy ", false},  {" no_proxy", false}, {"system", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv mode("VINTREL_PROXY_MODE", c.value);
    EXPECT_EQ(proxy_mode_is_no_proxy(), c.off);
    EXPECT_EQ(apply_http_client_policy(HttpClientBuilder{}).proxies_off, c.off);
  }
}

TEST(ClientPolicyTest, EnvironmentCapsTheBuilder) {
  EXPECT_FALSE(apply_http_client_policy(HttpClientBuilder{}).max_tls_1_2);
  ScopedEnv cap("VINTREL_TLS_MAX", "1.2");
  EXPECT_TRUE(apply_http_client_policy(HttpClientBuilder{}).max_tls_1_2);
}

TEST(ClientPolicyTest, KeepsWhatTheCallerSet) {
  HttpClientBuilder builder;
  builder.proxies_off = true;
  builder.max_tls_1_2 = true;
  builder.user_agent = "kelvane/1.0";
  const HttpClientBuilder applied = apply_http_client_policy(builder);
  EXPECT_TRUE(applied.proxies_off);
  EXPECT_TRUE(applied.max_tls_1_2);
  EXPECT_EQ(applied.user_agent, "kelvane/1.0");
}

}  // namespace
}  // namespace vintrel::http
