#include "engine/capabilities/provider/anthropic_open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/provider/client_build.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/gateway.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider::anthropic {
namespace {

using http::HttpClientBuilder;
using http::HttpResponse;
using http::SharedHttpClient;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::WatchedClock;
using std::chrono::seconds;

constexpr std::string_view kBody = R"({"model":"m","stream":true})";

class AnthropicOpenTest : public ::testing::Test {
 protected:
  AnthropicOpenTest() {
    // Time starts past zero, so that an unlimited budget sets no deadline at all instead of one
    // at the very end of time.
    clock_->advance(seconds(1));
    const HttpClientSettings settings{};
    auto first = build_anthropic_http_client(settings);
    EXPECT_TRUE(first);
    client_ = std::make_shared<SwappableClient>(
        *first, [settings](bool) { return build_anthropic_http_client(settings); });
  }

  // Without a header limit, so that the only timed wait of an open is its back-off.
  AnthropicOpenArgs args() {
    AnthropicOpenArgs out;
    out.response_header_timeout = Duration::max();
    out.client = client_;
    out.endpoint = server_.url("/v1/messages");
    out.body = std::string(kBody);
    out.api_key = "sk-ant-test";
    out.anthropic_version = "2023-06-01";
    out.clock = clock_;
    return out;
  }

  std::future<Result<HttpResponse, ProviderError>> open(AnthropicOpenArgs a) {
    return std::async(std::launch::async,
                      [this, a = std::move(a)] { return open_stream(a, cancel_); });
  }

  // Moves the clock to the earliest of `count` pending waits; returns how long it was.
  Duration advance_earliest_of(std::size_t count) {
    EXPECT_TRUE(clock_->wait_for_pending(count));
    const std::vector<TimePoint> pending = clock_->pending();
    if (pending.empty()) return Duration::zero();
    const Duration wait = pending.front() - clock_->now();
    clock_->advance(wait);
    return wait;
  }

  LoopbackHttpServer server_;
  std::shared_ptr<WatchedClock> clock_ = std::make_shared<WatchedClock>();
  CancellationToken cancel_;
  std::shared_ptr<SwappableClient> client_;
};

TEST_F(AnthropicOpenTest, SendsTheKeyVersionAndSessionHeaders) {
  struct Case {
    const char* name;
    std::string session_id;
    std::optional<std::string> session_header;
  };
  const Case cases[] = {{"bound session", "sess-1", "sess-1"}, {"no session", "", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::stream(200, {"data: {}\n\n"}));
    AnthropicOpenArgs a = args();
    a.session_id = c.session_id;
    auto opened = open(std::move(a)).get();
    ASSERT_TRUE(opened) << opened.error().message;
    const auto request = server_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(request.body, kBody);
    EXPECT_EQ(request.header("x-api-key"), "sk-ant-test");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("authorization"), std::nullopt);
    EXPECT_EQ(request.header("x-vintrel-session-id"), c.session_header);
  }
}

TEST_F(AnthropicOpenTest, SendsTheGatewaySessionWithEveryAttempt) {
  struct Case {
    const char* name;
    std::string session_id;
    std::string expected;
  };
  const Case cases[] = {{"bound session", "sess-1", "sess-1"},
                        {"no session", "", unbound_opencode_session()}};
  // The gateway's host, reaching the loopback server.
  const std::string host = "api." + std::string(kOpenCodeGatewayDomain);
  HttpClientBuilder builder;
  builder.proxies_off = true;
  builder.resolve_overrides = {host + ":" + std::to_string(server_.port()) + ":127.0.0.1"};
  auto built = builder.build();
  ASSERT_TRUE(built);
  const auto client = std::make_shared<SwappableClient>(
      *built, [](bool) -> Result<SharedHttpClient, ProviderError> {
        ADD_FAILURE() << "unexpected rebuild";
        return Err(ProviderError{.message = "http client build failed: not in this test"});
      });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    server_.push(ConnectionScript::respond(529, "busy"));
    server_.push(ConnectionScript::stream(200, {"data: {}\n\n"}));
    AnthropicOpenArgs a = args();
    a.client = client;
    a.endpoint = "http://" + host + ":" + std::to_string(server_.port()) + "/v1/messages";
    a.session_id = c.session_id;
    auto opened = open(std::move(a));
    (void)advance_earliest_of(1);
    auto result = opened.get();
    ASSERT_TRUE(result) << result.error().message;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size() - before, 2u);
    for (std::size_t i = before; i < requests.size(); ++i) {
      SCOPED_TRACE("attempt " + std::to_string(i - before + 1));
      EXPECT_EQ(requests[i].header("x-opencode-session"), c.expected);
      EXPECT_EQ(requests[i].header("x-api-key"), "sk-ant-test");
    }
  }
}

TEST_F(AnthropicOpenTest, FinalAnswersBecomeReadableErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    kelvane::testing::HeaderList headers;
    bool leave_rate_limits;
    ProviderError expected;
  };
  const Case cases[] = {
      {"error object: no retry, the type as code",
       400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too big"}})",
       {},
       false,
       {.message = friendly_http_error(400, "[invalid_request_error] max_tokens: too big"),
        .code = "invalid_request_error",
        .http_status = 400,
        .attempts = 1}},
      {"used-up quota is final",
       429,
       R"({"error":{"type":"rate_limit_error","message":"额度已用完"}})",
       {},
       false,
       {.message = friendly_http_error(429, "[rate_limit_error] 额度已用完"),
        .code = "rate_limit_error",
        .attempts = 1,
        .retryable = false}},
      {"plain body",
       401,
       "  denied  ",
       {},
       false,
       {.message = friendly_http_error(401, "  denied  "), .http_status = 401, .attempts = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::respond(c.status, c.body, c.headers));
    AnthropicOpenArgs a = args();
    a.leave_rate_limits_to_caller = c.leave_rate_limits;
    auto result = open(std::move(a)).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::provider::anthropic
