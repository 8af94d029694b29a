#include "engine/capabilities/provider/client_build.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/capabilities/provider/retry.h"
#include "engine/config/endpoints.h"
#include "engine/config/tls.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vintrel::provider {
namespace {

using http::HttpClientBuilder;
using http::HttpRequest;
using http::SendError;
using http::SharedHttpClient;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LogCapture;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kelvane::testing::TestCertificateAuthority;
using std::chrono::seconds;

const HttpClientSettings kSettings{.user_agent = std::nullopt, .connect_timeout = seconds(30)};

TEST(ClientPolicyTest, EnvironmentCapsEveryClient) {
  ScopedEnv cap("VINTREL_TLS_MAX", "1.2");
  for (const bool caller_cap : {false, true}) {
    auto client = build_http_client(kSettings, caller_cap);
    ASSERT_TRUE(client);
    EXPECT_TRUE((*client)->settings().max_tls_1_2);
  }
  auto anthropic = build_anthropic_http_client(kSettings);
  ASSERT_TRUE(anthropic);
  EXPECT_TRUE((*anthropic)->settings().max_tls_1_2);
}

TEST(ClientBuildTest, AppliesTheFixedSettings) {
  auto capped = build_http_client_attempt(
      HttpClientSettings{.user_agent = "kelvane/1.0", .connect_timeout = seconds(7)}, true, false);
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped)->settings().user_agent, "kelvane/1.0");
  EXPECT_EQ((*capped)->settings().connect_timeout, seconds(7));
  EXPECT_EQ((*capped)->settings().pool_idle_timeout, seconds(15));
  EXPECT_TRUE((*capped)->settings().max_tls_1_2);

  auto plain = build_anthropic_http_client(kSettings);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->settings().user_agent, "vintrel");
  EXPECT_FALSE((*plain)->settings().max_tls_1_2);
  EXPECT_TRUE((*plain)->settings().extra_roots.empty());
}

TEST(ClientBuildTest, BuildFailuresNameTheirCause) {
  const HttpClientSettings broken{.user_agent = "bad\nagent", .connect_timeout = seconds(30)};
  LogCapture logs;
  auto openai = build_http_client(broken, false);
  ASSERT_FALSE(openai);
  EXPECT_EQ(openai.error(),
            (ProviderError{.message = "http client build failed: builder error: invalid user "
                                      "agent: it holds a line break or NUL"}));
  EXPECT_EQ(logs.count("retrying with the built-in base roots only"), 1u);
  auto anthropic = build_anthropic_http_client(broken);
  ASSERT_FALSE(anthropic);
  EXPECT_EQ(anthropic.error().message, "http client build failed: builder error");
}

TEST(ClientBuildTest, FallsBackToTheBaseRootsExactlyOnce) {
  struct Case {
    const char* name;
    bool fail_with_os_roots;
    bool fail_without;
    std::vector<bool> expected_calls;
    bool succeeds;
  };
  const Case cases[] = {
      {"first build works", false, false, {true}, true},
      {"extra roots break the build", true, false, {true, false}, true},
      {"both builds fail", true, true, {true, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::vector<bool> calls;
    auto result = detail::build_with_root_fallback(
        [&](bool os_roots) -> Result<SharedHttpClient, ProviderError> {
          calls.push_back(os_roots);
          if (os_roots ? c.fail_with_os_roots : c.fail_without) {
            return Err(ProviderError{.message = os_roots ? "first failure" : "second failure"});
          }
          return *HttpClientBuilder{}.build();
        });
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(static_cast<bool>(result), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(result.error().message, "second failure");
    }
    EXPECT_EQ(logs.count("(first failure)"), c.fail_with_os_roots ? 1u : 0u);
  }
}

TEST(ClientBuildTest, TrustRootNoticesAreProviderDiagnostics) {
  TempDir dir;
  TestCertificateAuthority ca;
  const std::string good = dir.write("good.pem", ca.certificate_pem());
  const std::string missing = (dir.path() / "missing.pem").string();
  struct Case {
    const char* name;
    std::string path;
    std::string line;
  };
  const Case cases[] = {
      {"a warning", missing,
       "[provider] WARN SSL_CERT_FILE=\"" + missing +
           "\" could not be read; ignoring (issue #514)"},
      {"a note", good,
       "[provider] INFO Loaded 1 TLS root(s) from SSL_CERT_FILE=\"" + good + "\" (issue #514)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.path);
    LogCapture logs;
    ASSERT_TRUE(build_http_client_attempt(kSettings, false, true));
    EXPECT_EQ(logs.count(c.line), 1u);
    // A build without the extra roots loads none, so it has nothing to tell.
    LogCapture plain;
    ASSERT_TRUE(build_http_client_attempt(kSettings, false, false));
    EXPECT_TRUE(plain.lines().empty());
  }
}

// ---- against a loopback TLS server ----

class LoopbackTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ca_file_ = dir_.write("ca.pem", ca_.certificate_pem()).string(); }

  // Sends one request to `url` with `client`; the negotiated TLS version, or the failure.
  std::string exchange(const SharedHttpClient& client, const std::string& url) {
    server_.push(ConnectionScript::respond(200, "ok"));
    const std::size_t before = server_.requests().size();
    auto response = client->send(HttpRequest::get(url), std::nullopt, Clock::real(),
                                 CancellationToken::never());
    if (!response) {
      const auto* failed = response.error().get_if<SendError::Transport>();
      return "failed: " + (failed ? err_chain(failed->error) : std::string("?"));
    }
    if (server_.requests().size() != before + 1) return "no request";
    return server_.requests().back().tls_version;
  }

  TempDir dir_;
  TestCertificateAuthority ca_;
  std::string ca_file_;
  LoopbackHttpServer server_{ca_.issue({"localhost"}, {"127.0.0.1"})};
};

TEST_F(LoopbackTlsTest, CertFileRootsAreTrustedByTheOpenAiClientOnly) {
  {
    ScopedEnv file("SSL_CERT_FILE", ca_file_);
    auto openai = build_http_client(kSettings, false);
    ASSERT_TRUE(openai);
    EXPECT_EQ(exchange(*openai, server_.url("/v1")), "TLSv1.3");
    auto anthropic = build_anthropic_http_client(kSettings);
    ASSERT_TRUE(anthropic);
    EXPECT_TRUE(exchange(*anthropic, server_.url("/v1")).starts_with("failed: "));
  }
  auto without = build_http_client(kSettings, false);
  ASSERT_TRUE(without);
  EXPECT_TRUE(exchange(*without, server_.url("/v1")).starts_with("failed: "));
}

TEST_F(LoopbackTlsTest, CapLimitsTheNegotiatedVersion) {
  ScopedEnv file("SSL_CERT_FILE", ca_file_);
  auto capped = build_http_client(kSettings, true);
  ASSERT_TRUE(capped);
  EXPECT_EQ(exchange(*capped, server_.url("/v1")), "TLSv1.2");
  {
    ScopedEnv cap("VINTREL_TLS_MAX", "tls1.2");
    auto by_environment = build_http_client(kSettings, false);
    ASSERT_TRUE(by_environment);
    EXPECT_EQ(exchange(*by_environment, server_.url("/v1")), "TLSv1.2");
  }
}

TEST_F(LoopbackTlsTest, FallbackFlagCapsOnlyTrustedHosts) {
  // The test environment makes "localhost" the only trusted host.
  ScopedEnv file("SSL_CERT_FILE", ca_file_);
  const std::string managed = server_.localhost_url("/v1/chat/completions");
  const std::string other = server_.url("/v1/chat/completions");
  ASSERT_TRUE(config::is_managed_https_url(managed));
  ASSERT_FALSE(config::is_managed_https_url(other));

  if (!config::tls12_fallback_active()) {
    auto before = build_http_client(kSettings, config::should_cap_url(managed));
    ASSERT_TRUE(before);
    EXPECT_EQ(exchange(*before, managed), "TLSv1.3");
  }
  config::set_tls12_fallback();
  auto after = build_http_client(kSettings, config::should_cap_url(managed));
  ASSERT_TRUE(after);
  EXPECT_EQ(exchange(*after, managed), "TLSv1.2");
  auto elsewhere = build_http_client(kSettings, config::should_cap_url(other));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(exchange(*elsewhere, other), "TLSv1.3");
}

TEST(LoopbackClientTest, DefaultUserAgentIsVintrelAndProxyModeBypassesProxies) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(200, "ok"));
  // A proxy that does not exist: only "no_proxy" mode lets the request through.
  ScopedEnv proxy("ALL_PROXY", "http://127.0.0.1:1");
  ScopedEnv mode("VINTREL_PROXY_MODE", "no_proxy");
  auto client = build_anthropic_http_client(kSettings);
  ASSERT_TRUE(client);
  auto response = (*client)->send(HttpRequest::get(server.url("/")), std::nullopt, Clock::real(),
                                  CancellationToken::never());
  ASSERT_TRUE(response);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("user-agent"), "vintrel");
}

}  // namespace
}  // namespace vintrel::provider
