#include "engine/config/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vintrel::config {
namespace {

using List = std::vector<std::string>;

TEST(TrustedHostsTest, EnvironmentValueReplacesTheBuiltInHosts) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
    List expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, builtin_managed_hosts()},
      {"one host", "corp.example", {"corp.example"}},
      {"trimmed, dotted, capitals",
       " .Corp.Example. , gw.example.net ",
       {"corp.example", "gw.example.net"}},
      {"order and duplicates kept",
       "b.example,a.example,b.example",
       {"b.example", "a.example", "b.example"}},
      {"only commas, spaces and dots", " , .. ,. ,", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_trusted_hosts(c.value), c.expected);
  }
}

TEST(TrustedHostsTest, BuiltInHostsAreTwoNormalisedDomains) {
  const List& hosts = builtin_managed_hosts();
  ASSERT_EQ(hosts.size(), 2u);
  for (const std::string& host : hosts) {
    EXPECT_FALSE(host.empty());
    EXPECT_NE(host.front(), '.');
    EXPECT_NE(host.back(), '.');
  }
}

TEST(TrustedHostsTest, ComputedOncePerProcess) {
  const char* old = std::getenv("VINTREL_TRUSTED_HOSTS");
  const std::string saved = old ? old : "";
  const List first = tls_fallback_domains();
  ::setenv("VINTREL_TRUSTED_HOSTS", "changed.example", 1);
  EXPECT_EQ(tls_fallback_domains(), first);
  if (old) {
    ::setenv("VINTREL_TRUSTED_HOSTS", saved.c_str(), 1);
  } else {
    ::unsetenv("VINTREL_TRUSTED_HOSTS");
  }
}

TEST(TrustedHostsTest, FirstUseFromManyThreadsSeesOneList) {
  std::vector<const List*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &tls_fallback_domains(); });
  }
  for (const List* list : seen) EXPECT_EQ(list, seen.front());
}

TEST(HostMatchesDomainTest, MatchesTheDomainAndItsSubdomainsOnly) {
  struct Case {
    std::string_view host;
    std::string_view domain;
    bool matches;
  };
  const Case cases[] = {
      {"sorbel.ai", "sorbel.ai", true},
      {"API.Sorbel.AI", "sorbel.ai", true},
      {"api.sorbel.ai", "SORBEL.AI", true},
      {"eu.api.sorbel.ai", "sorbel.ai", true},
      {"evilsorbel.ai", "sorbel.ai", false},
      {"sorbel.ai", "api.sorbel.ai", false},
      {"sorbel.ai.evil.example", "sorbel.ai", false},
      {".sorbel.ai", "sorbel.ai", true},
      {"ai", "sorbel.ai", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + std::string(c.domain));
    EXPECT_EQ(host_matches_domain(c.host, c.domain), c.matches);
  }
}

TEST(IsHttpsUrlOnHostsTest, RequiresHttpsAndATrustedHost) {
  const List domains = resolve_trusted_hosts(".Corp.Example, gw.example.net");
  struct Case {
    std::string_view url;
    bool managed;
  };
  const Case cases[] = {
      {"https://corp.example/v1", true},
      {"HTTPS://API.CORP.EXAMPLE/v1", true},
      {"https://user:secret@api.corp.example:8443/v1?x=1#f", true},
      {"  https://corp.example/v1\n", true},
      {"https://%61pi.corp.example/", true},
      {"https://gw.example.net", true},
      {"http://corp.example/v1", false},
      {"wss://corp.example/v1", false},
      {"https://notcorp.example/", false},
      {"https://corp.example.attacker.net/", false},
      {"https://example.net/", false},
      // The HTTP client reads a backslash as a slash, so the host is the one before it.
      {"https://corp.example\\@example.net/v1", true},
      {"https://example.net\\@corp.example/v1", false},
      {"https:\\\\corp.example\\v1", true},
      {"corp.example/v1", false},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"not a url at all", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_https_url_on_hosts(c.url, domains), c.managed);
  }
}

TEST(IsHttpsUrlOnHostsTest, LeadingDotAndCapitalsMatchLikeThePlainEntry) {
  const List dotted = resolve_trusted_hosts(".CORP.Example");
  const List plain = resolve_trusted_hosts("corp.example");
  for (std::string_view url :
       {"https://corp.example/", "https://a.b.corp.example/", "https://xcorp.example/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_https_url_on_hosts(url, dotted), is_https_url_on_hosts(url, plain));
  }
}

TEST(IsHttpsUrlOnHostsTest, EmptyListMakesEveryUrlUnmanaged) {
  EXPECT_FALSE(is_https_url_on_hosts("https://corp.example/", resolve_trusted_hosts(" , . ")));
}

TEST(IsManagedHttpsUrlTest, UsesTheProcessList) {
  const List& domains = tls_fallback_domains();
  if (domains.empty()) GTEST_SKIP() << "VINTREL_TRUSTED_HOSTS leaves no managed host";
  EXPECT_TRUE(is_managed_https_url("https://" + domains.front() + "/"));
  EXPECT_FALSE(is_managed_https_url("http://" + domains.front() + "/"));
}

}  // namespace
}  // namespace vintrel::config
