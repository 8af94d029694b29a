// Checks of page retrieval that run only inside the network namespace that page_fetch_test makes:
// 198.51.100.7 is an address of this namespace's loopback device, and the hosts file names it
// "web-fetch.test". The hosts file also gives the international name "bücher.test" (in both its
// forms) the loopback address, and "siit.test", "teredo.test" and "nat64.test" IPv6 addresses
// that embed a loopback or private IPv4 address. Nothing here can reach past the namespace, which
// has no other network.
#include <gtest/gtest.h>

#include <filesystem>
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
      {"http://127.0.0.1./", "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8)"},
      {"http://%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1/",
       "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8)"},
      {"http://127.0.0.1\\@web-fetch.test/",
       "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8)"},
      {"http://[::ffff:0:a00:1]/", "refusing to connect to 10.0.0.1 (private network)"},
      {"http://[2001:0:4136:e378:8000:63bf:80ff:fffe]/",
       "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8)"},
      {"http://siit.test/", "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8)"},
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

// The forms a browser reads as another address than they spell, each fetched through the real
// guard and resolver while a public peer listens on 198.51.100.7 and a trap on 127.0.0.1, both
// on one port: every form is judged, and connected, by the address it really reaches.
TEST(NamespaceFetchTest, AddressFormsAreJudgedByTheAddressTheyReach) {
  LoopbackHttpServer server(kAddress);
  LoopbackHttpServer trap("127.0.0.1", server.port());
  const std::string port = std::to_string(server.port());
  const std::string loopback = "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8)";

  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> refusal;  // none: the public peer answers
    std::string host_header;
  };
  const Case cases[] = {
      {"trailing dot", "http://127.0.0.1.:" + port + "/", loopback, ""},
      {"short form with a trailing dot", "http://0x7f.1.:" + port + "/", loopback, ""},
      {"fullwidth digits and dots", "http://１２７．０．０．１:" + port + "/", loopback, ""},
      {"international name looked up", "http://bücher.test:" + port + "/", loopback, ""},
      {"backslash before a public user-info",
       "http://127.0.0.1:" + port + "\\@web-fetch.test:" + port + "/", loopback, ""},
      {"SIIT address", "http://[::ffff:0:7f00:1]:" + port + "/", loopback, ""},
      {"name of a SIIT address", "http://siit.test:" + port + "/", loopback, ""},
      {"name of a Teredo address", "http://teredo.test:" + port + "/", loopback, ""},
      {"name of a local-use NAT64 address", "http://nat64.test:" + port + "/",
       "refusing to connect to 64:ff9b:1::a00:1 (local-use NAT64 64:ff9b:1::/48)", ""},
      {"public address with a trailing dot", "http://198.51.100.7.:" + port + "/", std::nullopt,
       "198.51.100.7:" + port},
      {"public address in fullwidth digits", "http://１９８．５１．１００．７:" + port + "/",
       std::nullopt, "198.51.100.7:" + port},
      {"backslash before a loopback user-info",
       "http://web-fetch.test:" + port + "\\@127.0.0.1:" + port + "/", std::nullopt,
       "web-fetch.test:" + port},
  };
  std::size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refusal) server.push(ConnectionScript::respond(200, "public"));
    const auto page = fetch(c.url, RetrieveOptions{});
    if (c.refusal) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), "web_fetch blocked: " + *c.refusal + " — SSRF protection");
      continue;
    }
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->body, "public");
    ASSERT_EQ(server.requests().size(), ++answered);
    EXPECT_EQ(server.requests().back().header("host"), c.host_header);
  }
  EXPECT_EQ(trap.connections(), 0u);
}

// A name server that answers the guard with a public address and anyone asking later with a
// loopback one (here the guard's resolver, then the namespace's hosts file): the client and the
// curl fallback both connect to what the guard checked, under the name's ASCII form, and never
// look the name up again.
TEST(NamespaceFetchTest, AnInternationalNameIsPinnedOnBothPaths) {
  const std::optional<std::filesystem::path> curl = find_program("curl");
  ASSERT_TRUE(curl) << "curl is not installed";
  LoopbackHttpServer server(kAddress);
  LoopbackHttpServer trap("127.0.0.1", server.port());
  RetrieveOptions options;
  options.curl_program = curl->string();
  std::vector<std::string> asked;
  options.guard.resolver =
      [&asked](const std::string& host,
               std::uint16_t port) -> Result<std::vector<SocketAddress>, std::string> {
    asked.push_back(host);
    return std::vector<SocketAddress>{{*IpAddress::parse(kAddress), port}};
  };
  const std::string ascii = "xn--bcher-kva.test:" + std::to_string(server.port());

  struct Case {
    std::string_view name;
    bool client_fails;  // the first connection is reset, so curl takes over
  };
  const Case cases[] = {{"through the client", false}, {"through curl", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    if (c.client_fails) server.push(ConnectionScript().read_request().reset());
    server.push(ConnectionScript::respond(200, "public"));
    const auto page =
        fetch("http://Bücher.test:" + std::to_string(server.port()) + "/idn", options);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->body, "public");
    EXPECT_EQ(page->url, "http://" + ascii + "/idn");
    const std::vector<kelvane::testing::RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), before + (c.client_fails ? 2 : 1));
    EXPECT_EQ(requests.back().header("host"), ascii);
    if (c.client_fails) {
      EXPECT_EQ(requests.back().header("user-agent"), std::string(kUserAgent));
    }
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"xn--bcher-kva.test", "xn--bcher-kva.test"}));
  EXPECT_EQ(trap.connections(), 0u);
}

}  // namespace
}  // namespace vintrel::tools
