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
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider::anthropic {
namespace {

using http::HttpClientBuilder;
using http::HttpResponse;
using http::SharedHttpClient;
using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::LogCapture;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::WatchedClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kBody = R"({"model":"m","stream":true})";

// A back-off wait lies within a quarter of its nominal length (the clock's jitter spreads it).
void expect_backoff(Duration wait, Duration nominal) {
  EXPECT_GE(wait, nominal * 3 / 4);
  EXPECT_LT(wait, nominal * 5 / 4);
}

class AnthropicOpenTest : public ::testing::Test {
 protected:
  AnthropicOpenTest() {
    // Time starts past zero, so that an unlimited budget sets no deadline at all instead of one
    // at the very end of time.
    clock_->advance(seconds(1));
    const HttpClientSettings settings{};
    auto first = build_anthropic_http_client(settings);
    EXPECT_TRUE(first);
    client_ = std::make_shared<SwappableClient>(*first, [this, settings](bool) {
      ++*rebuilds_;
      return build_anthropic_http_client(settings);
    });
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
  std::shared_ptr<int> rebuilds_ = std::make_shared<int>(0);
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

TEST_F(AnthropicOpenTest, RetriesTemporaryAnswersAfterTheirWaits) {
  struct Case {
    const char* name;
    std::vector<ConnectionScript> failures;
    std::vector<Duration> waits;  // nominal
  };
  const Case cases[] = {
      {"overloaded twice",
       {ConnectionScript::respond(529, R"({"type":"error","error":{"type":"overloaded_error"}})"),
        ConnectionScript::respond(529, "busy")},
       {milliseconds(500), seconds(1)}},
      {"a retry-after beyond the back-off cap is waited in full",
       {ConnectionScript::respond(429, "slow down", {{"Retry-After", "20"}})},
       {seconds(20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    for (const ConnectionScript& script : c.failures) server_.push(script);
    server_.push(ConnectionScript::stream(200, {"data: {}\n\n"}));
    auto opened = open(args());
    for (const Duration wait : c.waits) expect_backoff(advance_earliest_of(1), wait);
    auto result = opened.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(server_.requests().size() - before, c.failures.size() + 1);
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
      {"rate limit left to the caller",
       429,
       "slow down",
       {{"Retry-After", "20"}},
       true,
       {.message = "HTTP 429: slow down",
        .http_status = 429,
        .retry_after = 20,
        .attempts = 1,
        .retryable = true}},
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

TEST_F(AnthropicOpenTest, SilentGatewayRebuildsThePoolOnceThenRunsOutTheBudget) {
  LogCapture logs;
  server_.push(ConnectionScript().read_request().wait(std::make_shared<Gate>()));
  server_.push(ConnectionScript().read_request().wait(std::make_shared<Gate>()));
  AnthropicOpenArgs a = args();
  a.response_header_timeout = seconds(90);
  auto opened = open(std::move(a));

  // The budget and the header limit are pending, then the budget and the back-off.
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_EQ(advance_earliest_of(2), seconds(90));
  EXPECT_EQ(advance_earliest_of(2), milliseconds(375));
  ASSERT_TRUE(server_.wait_for_requests(2));
  ASSERT_TRUE(clock_->wait_for_pending(2));
  clock_->advance(seconds(180) - seconds(90) - milliseconds(375));

  auto result = opened.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (ProviderError{.message = "等待响应头超时：连接恢复与重试总等待已达到 180s，请稍后重试",
                           .code = "open_timeout"}));
  EXPECT_EQ(*rebuilds_, 1);
  for (const char* line :
       {"[provider] WARN provider response headers timed out phase=response_headers attempt=1 "
        "timeout_ms=90000 pool_refreshed=false",
        "[provider] INFO provider connection pool rebuilt phase=response_headers attempt=1 "
        "reason=silent_timeout",
        "[provider] WARN provider open retry budget exhausted phase=response_headers "
        "budget_ms=180000"}) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
}

TEST_F(AnthropicOpenTest, SilentGatewayOnTheOnlyAttemptGivesTheFirstByteText) {
  server_.push(ConnectionScript().read_request().wait(std::make_shared<Gate>()));
  AnthropicOpenArgs a = args();
  a.response_header_timeout = seconds(90);
  a.retry.max_attempts = 1;
  auto opened = open(std::move(a));
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_EQ(advance_earliest_of(2), seconds(90));
  auto result = opened.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ProviderError{.message = "open failed: 等待首字节超过 90s(网关无响应)",
                                           .code = "open_timeout",
                                           .attempts = 1,
                                           .retryable = true}));
  EXPECT_EQ(*rebuilds_, 0);
}

TEST_F(AnthropicOpenTest, TransportFailureIsRetriedThenReported) {
  server_.push(ConnectionScript().read_request().reset());
  server_.push(ConnectionScript().read_request().reset());
  AnthropicOpenArgs a = args();
  a.retry.max_attempts = 2;
  auto opened = open(std::move(a));
  EXPECT_EQ(advance_earliest_of(1), milliseconds(375));
  auto result = opened.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("open failed: ")) << result.error().message;
  EXPECT_EQ(result.error().attempts, 2u);
  EXPECT_TRUE(result.error().retryable);
  EXPECT_EQ(*rebuilds_, 0);
}

}  // namespace
}  // namespace vintrel::provider::anthropic
