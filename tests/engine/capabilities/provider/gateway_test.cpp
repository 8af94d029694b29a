/*
 * Checks how the gateway code picks a host out of a URL and, from that host, decides whether a
 * request gets a session header. The host cases come first, since the header cases use the same
 * awkward URL forms. A request without a session of its own falls back to one id shared by the
 * whole process, and the last test fixes that id's shape and address.
 */
#include "engine/capabilities/provider/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vintrel::provider {
namespace {

using http::HttpRequest;

std::optional<std::string> session_header(const HttpRequest& request) {
  for (const HttpRequest::Header& header : request.headers()) {
    if (header.name == kOpenCodeSessionHeader) return header.value;
  }
  return std::nullopt;
}

TEST(UrlHostTest, CutsTheHostOutOfTheText) {
  struct Case {
    const char* url;
    const char* host;
  };
  // User info, port, path and query are cut, but letter case is kept. An @ after the ? is no user
  // info, and the cut at the first colon leaves just "[" of a bracketed IPv6 address.
  const Case cases[] = {
      {"https://api.opencode.ai/v1", "api.opencode.ai"},
      {"https://user:pw@API.OpenCode.ai:8443/zen?x#y", "API.OpenCode.ai"},
      {"api.opencode.ai:443/v1", "api.opencode.ai"},
      {"https://host?x=a@b", "host"},
      {"http://[::1]:8080/", "["},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_host(c.url), c.host);
  }
}

TEST(OpenCodeSessionTest, AddsTheHeaderOnTheGatewayDomainOnly) {
  struct Case {
    const char* endpoint;
    const char* session;
    std::optional<std::string> expected;
  };
  const std::string unbound = unbound_opencode_session();
  // The domain matches whole or after a dot, in any letter case: notopencode.ai lacks the dot, and
  // opencode.ai.example.com merely starts with the name.
  const Case cases[] = {
      {"https://opencode.ai/zen/v1", "sess-1", "sess-1"},
      {"https://user@API.OpenCode.AI:8443/zen/v1", "sess-1", "sess-1"},
      {"https://api.opencode.ai/v1", "", unbound},
      {"https://notopencode.ai/v1", "sess-1", std::nullopt},
      {"https://opencode.ai.example.com/v1", "sess-1", std::nullopt},
      {"https://api.openai.com/v1", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const HttpRequest request =
        apply_opencode_session(HttpRequest::post(c.endpoint, "{}"), c.endpoint, c.session);
    EXPECT_EQ(session_header(request), c.expected);
  }
}

TEST(OpenCodeSessionTest, UnboundIdIsFixedForTheProcess) {
  const std::string& id = unbound_opencode_session();
  // 40 is the 8 characters of "vintrel-" plus 32 lowercase hex digits.
  ASSERT_EQ(id.size(), 40u) << id;
  EXPECT_TRUE(id.starts_with("vintrel-")) << id;
  EXPECT_TRUE(std::all_of(id.begin() + 8, id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << id;
  EXPECT_EQ(&unbound_opencode_session(), &id);
  EXPECT_EQ(unbound_opencode_session(), id);
}

}  // namespace
}  // namespace vintrel::provider
