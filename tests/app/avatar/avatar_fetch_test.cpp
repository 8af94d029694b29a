#include "app/avatar/avatar_fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/capabilities/http/trust_roots.h"
#include "engine/toolkit/base64.h"
#include "tests/engine/capabilities/tools/web/address_policy_for_tests.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_tls.h"
#include "tests/support/watched_clock.h"

namespace kelvane::avatar {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::TestCertificateAuthority;
using kelvane::testing::WatchedClock;
using vintrel::CancellationToken;
using vintrel::tools::AddressPolicyForTests;
using vintrel::tools::GuardOptions;
using vintrel::tools::IpAddress;
using vintrel::tools::SocketAddress;

constexpr std::string_view kRestricted = "头像地址指向内网/受限地址，已拒绝";
constexpr std::string_view kTooLarge = "头像响应过大，已拒绝";

// A resolver that answers `addresses` for every name.
vintrel::tools::Resolver answering(std::vector<std::string> addresses) {
  return
      [addresses](const std::string&,
                  std::uint16_t port) -> vintrel::Result<std::vector<SocketAddress>, std::string> {
        std::vector<SocketAddress> found;
        for (const std::string& text : addresses) found.push_back({*IpAddress::parse(text), port});
        return found;
      };
}

std::string validation_error(std::string_view url, const GuardOptions& guard) {
  auto validated = validate_avatar_url(url, guard, CancellationToken::never());
  return validated ? std::string("(accepted)") : validated.error().display();
}

TEST(ValidateAvatarUrlTest, RefusesAddressesOfTheMachineAndItsNetworks) {
  struct Case {
    std::string_view name;
    std::string_view url;
    std::vector<std::string> resolved;  // what the host name resolves to
    std::string_view expected;
  };
  const Case cases[] = {
      {"not a URL", "not a url", {}, "头像地址无效"},
      {"plain http, before any lookup", "http://cdn.example.com/a.png", {}, "头像地址必须是 https"},
      {"loopback literal", "https://127.0.0.1/a.png", {}, kRestricted},
      {"IPv6 loopback", "https://[::1]/a.png", {}, kRestricted},
      {"IPv4-mapped private address", "https://[::ffff:10.0.0.1]/a.png", {}, kRestricted},
      {"private 10/8", "https://10.1.2.3/a.png", {}, kRestricted},
      {"private 172.16/12", "https://172.20.0.1/a.png", {}, kRestricted},
      {"private 192.168/16", "https://192.168.1.1/a.png", {}, kRestricted},
      {"cloud metadata", "https://169.254.169.254/latest", {}, kRestricted},
      {"carrier-grade NAT", "https://100.64.0.1/a.png", {}, kRestricted},
      {"multicast", "https://224.0.0.1/a.png", {}, kRestricted},
      {"unique local IPv6", "https://[fd00::1]/a.png", {}, kRestricted},
      {"just past 172.16/12", "https://172.32.0.1/a.png", {}, "(accepted)"},
      {"a name resolving to one public and one private address",
       "https://cdn.example.com/a.png",
       {"93.184.216.34", "192.168.0.7"},
       kRestricted},
      {"a name resolving to public addresses",
       "https://cdn.example.com/a.png",
       {"93.184.216.34", "2606:2800:220:1::1"},
       "(accepted)"},
      {"a name resolving to nothing", "https://cdn.example.com/a.png", {}, "头像主机无可用地址"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardOptions guard;
    guard.resolver = answering(c.resolved);
    EXPECT_EQ(validation_error(c.url, guard), c.expected);
  }
}

TEST(ValidateAvatarUrlTest, LooksNamesUpWithTheSystemResolver) {
  GuardOptions guard;
  EXPECT_EQ(validation_error("https://localhost/a.png", guard), kRestricted);
  guard.resolver = [](const std::string&,
                      std::uint16_t) -> vintrel::Result<std::vector<SocketAddress>, std::string> {
    return vintrel::Err(std::string("Name or service not known"));
  };
  EXPECT_EQ(validation_error("https://cdn.example.com/a.png", guard), "无法解析头像主机");
}

TEST(AvatarImageTypeTest, TakesOnlyImageTypesAsTheyAreWritten) {
  struct Case {
    std::optional<std::string_view> content_type;
    std::string_view expected;
  };
  const Case cases[] = {
      {"image/png", "image/png"},          {" image/png ; charset=binary", "image/png"},
      {"image/webp;q=1", "image/webp"},    {"text/html", "image/jpeg"},
      {"Image/PNG", "image/jpeg"},         {"image", "image/jpeg"},
      {"image/p\xC3\xA9ng", "image/jpeg"}, {std::nullopt, "image/jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content_type.value_or("(none)")));
    EXPECT_EQ(avatar_image_type(c.content_type), c.expected);
  }
}

TEST(FetchAvatarTest, ABlankAddressIsRefusedBeforeAnything) {
  for (std::string_view url : {"", "   ", "\t\n"}) {
    auto fetched = fetch_avatar(url, AvatarFetchOptions{}, CancellationToken::never());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().display(), "头像地址为空");
  }
}

// An HTTPS server on 127.0.0.1 for the name "avatar.test", which only the test's resolver knows:
// a fetch reaches it only by connecting where the guard looked.
class AvatarServerTest : public ::testing::Test {
 protected:
  AvatarServerTest() : server_(ca_.issue({"avatar.test"}, {"127.0.0.1"})) {
    options_.guard.resolver = answering({"127.0.0.1"});
    options_.guard.addresses = AddressPolicyForTests::exempting({*IpAddress::parse("127.0.0.1")});
    options_.extra_roots =
        vintrel::http::parse_pem_certificates(ca_.certificate_pem()).certificates;
  }

  std::string url(std::string_view path) const {
    return "https://avatar.test:" + std::to_string(server_.port()) + std::string(path);
  }

  vintrel::Result<std::string, errors::AppError> fetch(std::string_view address) {
    return fetch_avatar(address, options_, CancellationToken::never());
  }

  TestCertificateAuthority ca_;
  LoopbackHttpServer server_;
  AvatarFetchOptions options_;
};

TEST_F(AvatarServerTest, AnswersTheImageAsADataUrlOfItsType) {
  struct Case {
    std::string_view name;
    kelvane::testing::HeaderList headers;
    std::string_view type;
  };
  const Case cases[] = {
      {"png with a parameter", {{"Content-Type", "image/png; charset=binary"}}, "image/png"},
      {"html", {{"Content-Type", "text/html"}}, "image/jpeg"},
      {"capitals", {{"Content-Type", "Image/PNG"}}, "image/jpeg"},
      {"no type", {}, "image/jpeg"},
  };
  const std::string body("\x89PNG\r\n\x1a\n\0\x01", 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::respond(200, body, c.headers));
    auto fetched = fetch("  " + url("/u/1.png") + " \n");
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(*fetched, "data:" + std::string(c.type) + ";base64," + vintrel::base64::encode(body));
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/u/1.png");
}

TEST_F(AvatarServerTest, FailsOnAStatusOutsideSuccessWithoutFollowingRedirects) {
  server_.push(ConnectionScript::respond(302, "", {{"Location", "https://avatar.test/elsewhere"}}));
  server_.push(ConnectionScript::respond(404, "missing"));
  for (std::string_view expected : {"头像服务返回 302", "头像服务返回 404"}) {
    auto fetched = fetch(url("/u/1.png"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().display(), expected);
  }
  EXPECT_EQ(server_.requests().size(), 2U);
}

TEST_F(AvatarServerTest, CapsTheBodyWhetherOrNotItsLengthIsAnnounced) {
  const std::string limit(kMaxAvatarBytes, 'a');
  server_.push(ConnectionScript::respond(200, limit, {{"Content-Type", "image/png"}}));
  auto whole = fetch(url("/limit.png"));
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->size(),
            std::string("data:image/png;base64,").size() + (limit.size() + 2) / 3 * 4);

  // Announced one byte longer: refused on the headers alone.
  server_.push(ConnectionScript()
                   .read_request()
                   .head(200, {{"Content-Length", std::to_string(kMaxAvatarBytes + 1)}}, false)
                   .close());
  // Not announced: refused once the bytes read pass the limit.
  server_.push(ConnectionScript::stream(200, {limit, "b"}));
  for (std::string_view path : {"/announced.png", "/streamed.png"}) {
    SCOPED_TRACE(path);
    auto fetched = fetch(url(path));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().display(), kTooLarge);
  }
}

TEST_F(AvatarServerTest, AServerThatDoesNotAnswerWithinFifteenSecondsFailsTheDownload) {
  WatchedClock clock;
  options_.clock = &clock;
  auto gate = std::make_shared<Gate>();
  server_.push(ConnectionScript().read_request().wait(gate));
  std::optional<vintrel::Result<std::string, errors::AppError>> fetched;
  std::thread fetching([&] { fetched = fetch(url("/slow.png")); });
  ASSERT_TRUE(clock.wait_for_pending(1));
  EXPECT_EQ(clock.pending().front(), clock.now() + kAvatarRequestTimeout);
  clock.advance(kAvatarRequestTimeout);
  fetching.join();
  gate->open();
  ASSERT_TRUE(fetched && !*fetched);
  EXPECT_EQ(fetched->error().display(), "下载头像失败：operation timed out");
}

TEST_F(AvatarServerTest, AnUntrustedCertificateFailsTheDownload) {
  options_.extra_roots.clear();
  server_.push(ConnectionScript::respond(200, "x"));
  auto fetched = fetch(url("/u/1.png"));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().display().starts_with("下载头像失败：")) << fetched.error().display();
}

}  // namespace
}  // namespace kelvane::avatar
