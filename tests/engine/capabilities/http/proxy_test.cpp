#include "engine/capabilities/http/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/capabilities/http/http_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"

namespace vintrel::http {
namespace {

using kelvane::testing::closed_port;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::ScopedEnv;

TEST(NoProxyMatchesTest, FollowsTheListRules) {
  struct Case {
    const char* host;
    const char* list;
    bool exempt;
  };
  const Case cases[] = {
      {"localhost", "localhost", true},
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"example.com", ".example.com", true},
      {"badexample.com", "example.com", false},
      {"Example.COM", "example.com", true},
      {"host.", "host", true},
      {"a.com", "b.com, a.com", true},
      {"a.com", "b.com a.com", true},
      {"a.com", "b.com", false},
      {"anything.net", "*", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.0.0.0/16", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"127.0.0.1", "localhost", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::5", "fd00::/8", true},
      {"10.1.2.3", "10.0.0.0/40", false},
      {"a.com", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in " + c.list);
    EXPECT_EQ(no_proxy_matches(c.host, c.list), c.exempt);
  }
}

TEST(ProxyForUrlTest, ReadsTheVariablesInLibcurlsOrder) {
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> https_lower, https_upper, http_lower, http_upper, all, no_proxy;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing set", "https://api.example.com/v1", {}, {}, {}, {}, {}, {}, std::nullopt},
      {"https_proxy", "https://api.example.com/v1", "http://a:1", {}, {}, {}, {}, {}, "http://a:1"},
      {"HTTPS_PROXY", "https://api.example.com/v1", {}, "http://b:1", {}, {}, {}, {}, "http://b:1"},
      {"lower case first",
       "https://x.com",
       "http://a:1",
       "http://b:1",
       {},
       {},
       {},
       {},
       "http://a:1"},
      {"http_proxy for http", "http://x.com", {}, {}, "http://c:1", {}, {}, {}, "http://c:1"},
      {"HTTP_PROXY is never read", "http://x.com", {}, {}, {}, "http://d:1", {}, {}, std::nullopt},
      {"all_proxy as fallback", "http://x.com", {}, {}, {}, {}, "socks5://e:1", {}, "socks5://e:1"},
      {"exempt host",
       "https://api.example.com",
       "http://a:1",
       {},
       {},
       {},
       {},
       "example.com",
       std::nullopt},
      {"other host not exempt",
       "https://api.other.com",
       "http://a:1",
       {},
       {},
       {},
       {},
       "example.com",
       "http://a:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv a("https_proxy", c.https_lower);
    ScopedEnv b("HTTPS_PROXY", c.https_upper);
    ScopedEnv d("http_proxy", c.http_lower);
    ScopedEnv e("HTTP_PROXY", c.http_upper);
    ScopedEnv f("all_proxy", c.all);
    ScopedEnv g("no_proxy", c.no_proxy);
    EXPECT_EQ(proxy_for_url(c.url), c.expected);
  }
}

TEST(ProxyDisplayTest, DropsCredentials) {
  struct Case {
    const char* proxy;
    const char* shown;
  };
  const Case cases[] = {
      {"http://proxy.local:3128", "http://proxy.local:3128"},
      {"socks5://alice:s3cret@proxy.local:1080", "socks5://proxy.local:1080"},
      {"alice:s3cret@proxy.local:1080", "proxy.local:1080"},
      {"http://a@b@proxy.local:8080/path", "http://proxy.local:8080/path"},
      {"http://proxy.local:8080/?u=a@b", "http://proxy.local:8080/?u=a@b"},
      {"http://user@host:1#x@y", "http://host:1#x@y"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(proxy_display(c.proxy), c.shown);
  }
}

TEST(ProxyFailureTest, ChainNamesTheProxyFailureWithoutItsCredentials) {
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(200, "never reached"));
  for (const std::string scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    ScopedEnv proxy("ALL_PROXY", scheme + "://alice:s3cret@" + dead);
    auto client = HttpClientBuilder{}.build();
    ASSERT_TRUE(client);
    auto response = (*client)->send(HttpRequest::get(server.url("/v1")), std::nullopt,
                                    Clock::real(), CancellationToken::never());
    ASSERT_FALSE(response);
    const HttpError& error = response.error().get_if<SendError::Transport>()->error;
    EXPECT_TRUE(error.connect);
    EXPECT_TRUE(error.proxy);
    ASSERT_GE(error.chain.size(), 2u);
    EXPECT_EQ(error.chain[1].text, "failed to create underlying connection through the proxy");
    for (const ErrorLink& link : error.chain) {
      EXPECT_EQ(link.text.find("s3cret"), std::string::npos) << link.text;
      EXPECT_EQ(link.text.find("alice"), std::string::npos) << link.text;
    }
  }
  EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace vintrel::http
