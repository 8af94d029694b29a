// Checks of page retrieval that run only inside the network namespace that page_fetch_test makes:
// 198.51.100.7 is an address of this namespace's loopback device, and the hosts file names it
// "web-fetch.test". Nothing here can reach past the namespace, which has no other network.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/web/page_fetch.h"
#include "tests/support/child_program.h"
#include "tests/support/loopback_http_server.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::find_program;
using kelvane::testing::LoopbackHttpServer;

constexpr std::string_view kAddress = "198.51.100.7";

std::string on_named_host(const LoopbackHttpServer& server, std::string_view host,
                          std::string_view path) {
  return "http://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
}

Result<FetchedPage, std::string> fetch(std::string_view text, const RetrieveOptions& options) {
  auto url = Url::parse(text);
  if (!url) return Err(url.error());
  return retrieve_page(*url, options, CancellationToken::never());
}

// A resolver that knows one name the system resolver does not: a request that succeeds through
// it connected where the guard looked, since the name cannot be looked up again.
RetrieveOptions pinned_name_options(std::uint16_t port) {
  RetrieveOptions options;
  options.guard.resolver =
      [port](const std::string& host,
             std::uint16_t asked) -> Result<std::vector<SocketAddress>, std::string> {
    if (host != "pinned.test" || asked != port) return Err(std::string("unknown name"));
    return std::vector<SocketAddress>{{*IpAddress::parse(kAddress), asked}};
  };
  return options;
}

TEST(NamespaceFetchTest, ANamedHostPassesTheRealGuardAndResolver) {
  LoopbackHttpServer server(kAddress);
  server.push(ConnectionScript::respond(200, "inside", {{"Content-Type", "text/plain"}}));
  const std::string url = on_named_host(server, "web-fetch.test", "/page");
  const auto page = fetch(url, RetrieveOptions{});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->url, url);
  EXPECT_EQ(page->body, "inside");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("host"), "web-fetch.test:" + std::to_string(server.port()));
}

TEST(NamespaceFetchTest, LocalNamesAndRedirectsToPrivateTargetsAreRefused) {
  LoopbackHttpServer server(kAddress);
  const auto localhost = fetch(on_named_host(server, "localhost", "/"), RetrieveOptions{});
  ASSERT_FALSE(localhost);
  EXPECT_EQ(localhost.error(), "web_fetch blocked: refusing to connect to 127.0.0.1 "
                               "(loopback 127.0.0.0/8) — SSRF protection");

  struct Case {
    std::string_view location;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"http://127.0.0.2/", "refusing to connect to 127.0.0.2 (loopback 127.0.0.0/8)"},
      {"http://10.0.0.5/", "refusing to connect to 10.0.0.5 (private network)"},
      {"http://169.254.169.254/latest/meta-data",
       "refusing to connect to 169.254.169.254 (link-local / cloud metadata)"},
      {"http://[64:ff9b::a00:1]/", "refusing to connect to 10.0.0.1 (private network)"},
      {"http://localhost/", "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    server.push(ConnectionScript::respond(302, "", {{"Location", std::string(c.location)}}));
    const auto page = fetch(on_named_host(server, "web-fetch.test", "/start"), RetrieveOptions{});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "web_fetch blocked: " + std::string(c.refusal) + " — SSRF protection");
  }
}

TEST(NamespaceFetchTest, TheClientConnectsToThePinnedAddress) {
  LoopbackHttpServer server(kAddress);
  server.push(ConnectionScript::respond(200, "pinned"));
  RetrieveOptions options = pinned_name_options(server.port());
  options.curl_program = "/nonexistent/vintrel-test-curl";
  const auto page = fetch(on_named_host(server, "pinned.test", "/"), options);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, "pinned");
}

TEST(NamespaceFetchTest, TheCurlFallbackConnectsToThePinnedAddress) {
  const std::optional<std::filesystem::path> curl = find_program("curl");
  ASSERT_TRUE(curl) << "curl is not installed";
  LoopbackHttpServer server(kAddress);
  server.push(ConnectionScript().read_request().reset());
  server.push(ConnectionScript::respond(200, "through curl", {{"Content-Type", "text/plain"}}));
  RetrieveOptions options = pinned_name_options(server.port());
  options.curl_program = curl->string();
  const std::string url = on_named_host(server, "pinned.test", "/doc");
  const auto page = fetch(url, options);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->url, url);
  EXPECT_EQ(page->body, "through curl");
  EXPECT_EQ(page->content_type, "text/plain");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].header("user-agent"), std::string(kUserAgent));
}

}  // namespace
}  // namespace vintrel::tools
