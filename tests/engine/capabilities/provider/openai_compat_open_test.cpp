#include "engine/capabilities/provider/openai_compat_open.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/provider/client_build.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/gateway.h"
#include "engine/config/endpoints.h"
#include "engine/config/tls.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider {
namespace {

using http::HttpClientBuilder;
using http::HttpResponse;
using http::SharedHttpClient;
using kelvane::testing::closed_port;
using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::LogCapture;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kelvane::testing::TestCertificateAuthority;
using kelvane::testing::WatchedClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kBody = R"({"model":"m","stream":true})";
const HttpClientSettings kSettings{.user_agent = std::nullopt, .connect_timeout = seconds(30)};

// The cap flags of the rebuilds a client went through.
class RebuildLog {
 public:
  void add(bool cap) {
    const std::lock_guard lock(mutex_);
    caps_.push_back(cap);
  }
  [[nodiscard]] std::vector<bool> caps() const {
    const std::lock_guard lock(mutex_);
    return caps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> caps_;
};

std::shared_ptr<SwappableClient> recording_client(const std::shared_ptr<RebuildLog>& log,
                                                  bool first_cap = false) {
  auto first = build_http_client(kSettings, first_cap);
  EXPECT_TRUE(first);
  return std::make_shared<SwappableClient>(*first, [log](bool cap) {
    log->add(cap);
    return build_http_client(kSettings, cap);
  });
}

// A signer that answers from a script and records what it was asked.
class ScriptedSigner final : public RequestSigner {
 public:
  Result<SignedAuth, RequestSigningError> sign(std::string_view body) override {
    const std::lock_guard lock(mutex_);
    bodies_.emplace_back(body);
    if (sign_error) return Err(*sign_error);
    const std::string n = std::to_string(bodies_.size());
    return SignedAuth{.headers = {{"x-signature-key", "key-1"}, {"x-signature", "sig-" + n}},
                      .bearer = bearer,
                      .opaque = "nonce-" + n};
  }

  Result<UnauthorizedRecovery, RequestSigningError>
  recover_unauthorized(const SignedAuth& auth, const CancellationToken&) override {
    const std::lock_guard lock(mutex_);
    recovered_.push_back(auth.opaque.value_or(""));
    return recovery;
  }

  [[nodiscard]] std::vector<std::string> bodies() const {
    const std::lock_guard lock(mutex_);
    return bodies_;
  }
  [[nodiscard]] std::vector<std::string> recovered() const {
    const std::lock_guard lock(mutex_);
    return recovered_;
  }

  std::optional<std::string> bearer;
  std::optional<RequestSigningError> sign_error;
  Result<UnauthorizedRecovery, RequestSigningError> recovery = UnauthorizedRecovery::NotRecovered;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::vector<std::string> recovered_;
};

class OpenStreamTest : public ::testing::Test {
 protected:
  // Without a header limit, so that the only timed wait of an open is its back-off.
  OpenArgs args(std::string_view path = "/v1/chat/completions") {
    OpenArgs out;
    out.response_header_timeout = Duration::max();
    out.client = client_;
    out.endpoint = server_.url(path);
    out.body = std::string(kBody);
    out.api_key = "sk-test";
    out.clock = clock_;
    return out;
  }

  std::future<Result<HttpResponse, ProviderError>> open(OpenArgs a) {
    return std::async(std::launch::async,
                      [this, a = std::move(a)] { return open_stream(a, cancel_); });
  }

  // Waits for the one short timed wait (a back-off or a Retry-After; the open's budget and header
  // waits are unlimited here) and moves the clock to its end; returns how long it was.
  Duration advance_the_wait() {
    EXPECT_TRUE(clock_->wait_for_pending_before(clock_->now() + std::chrono::hours(1)));
    const std::vector<TimePoint> pending = clock_->pending();
    if (pending.empty()) return Duration::zero();
    const Duration wait = pending.front() - clock_->now();
    clock_->advance(wait);
    return wait;
  }

  // Moves the clock to the earliest of `count` pending waits.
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
  std::shared_ptr<RebuildLog> rebuilds_ = std::make_shared<RebuildLog>();
  std::shared_ptr<SwappableClient> client_ = recording_client(rebuilds_);
};

TEST_F(OpenStreamTest, SendsTheRequestOfEachAttempt) {
  struct Case {
    const char* name;
    std::string session_id;
    std::string api_key;
    bool signed_with_bearer;
    std::optional<std::string> authorization;
    std::optional<std::string> session_header;
  };
  const Case cases[] = {
      {"key and session", "s-1", "sk-test", false, "Bearer sk-test", "s-1"},
      {"empty key, no session", "", "", false, "Bearer", std::nullopt},
      {"signer's bearer replaces the key", "s-2", "sk-test", true, "Bearer signed-token", "s-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::stream(200, {"data: [DONE]\n\n"}));
    OpenArgs a = args();
    a.session_id = c.session_id;
    a.api_key = c.api_key;
    std::shared_ptr<ScriptedSigner> signer;
    if (c.signed_with_bearer) {
      signer = std::make_shared<ScriptedSigner>();
      signer->bearer = "signed-token";
      a.signer = signer;
    }
    auto opened = open(std::move(a)).get();
    ASSERT_TRUE(opened) << opened.error().message;
    const auto request = server_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.body, kBody);
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("authorization"), c.authorization);
    EXPECT_EQ(request.header("x-vintrel-session-id"), c.session_header);
    if (signer) {
      EXPECT_EQ(signer->bodies(), std::vector<std::string>{std::string(kBody)});
      EXPECT_EQ(request.header("x-signature-key"), "key-1");
      EXPECT_EQ(request.header("x-signature"), "sig-1");
    } else {
      EXPECT_EQ(request.header("x-signature"), std::nullopt);
    }
  }
}

// A client that reaches the loopback server under each of `hosts` (on the server's port).
std::shared_ptr<SwappableClient> client_resolving(const std::vector<std::string>& hosts,
                                                  std::uint16_t port) {
  HttpClientBuilder builder;
  builder.proxies_off = true;
  for (const std::string& host : hosts) {
    builder.resolve_overrides.push_back(host + ":" + std::to_string(port) + ":127.0.0.1");
  }
  auto first = builder.build();
  EXPECT_TRUE(first);
  // Nothing here goes stale, so the rebuild is not expected to run.
  return std::make_shared<SwappableClient>(
      *first, [](bool) -> Result<SharedHttpClient, ProviderError> {
        ADD_FAILURE() << "unexpected rebuild";
        return Err(ProviderError{.message = "http client build failed: not in this test"});
      });
}

TEST_F(OpenStreamTest, GatewayHeadersGoWithEveryAttempt) {
  struct Case {
    const char* name;
    std::string host;
    std::string session_id;
    std::optional<std::string> opencode_session;
    bool attributed;
  };
  const std::string opencode = "api." + std::string(kOpenCodeGatewayDomain);
  const std::string openrouter(openrouter_domain());
  const Case cases[] = {
      {"OpenCode with a bound session", opencode, "s-9", "s-9", false},
      {"OpenCode without a session", opencode, "", unbound_opencode_session(), false},
      {"OpenRouter", openrouter, "s-9", std::nullopt, true},
      {"any other service", "api.example.com", "s-9", std::nullopt, false},
  };
  const auto client = client_resolving({opencode, openrouter, "api.example.com"}, server_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    server_.push(ConnectionScript::respond(503, "busy"));
    server_.push(ConnectionScript::stream(200, {"data: [DONE]\n\n"}));
    OpenArgs a = args();
    a.client = client;
    a.endpoint = "http://" + c.host + ":" + std::to_string(server_.port()) + "/v1/chat/completions";
    a.session_id = c.session_id;
    auto opened = open(std::move(a));
    (void)advance_the_wait();
    auto result = opened.get();
    ASSERT_TRUE(result) << result.error().message;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size() - before, 2u);
    for (std::size_t i = before; i < requests.size(); ++i) {
      SCOPED_TRACE("attempt " + std::to_string(i - before + 1));
      const auto& request = requests[i];
      EXPECT_EQ(request.header("x-opencode-session"), c.opencode_session);
      EXPECT_EQ(request.header("x-vintrel-session-id"),
                c.session_id.empty() ? std::nullopt : std::optional<std::string>(c.session_id));
      EXPECT_EQ(request.header("http-referer"),
                c.attributed ? std::optional<std::string>(product_home_page()) : std::nullopt);
      EXPECT_EQ(request.header("x-title"),
                c.attributed ? std::optional<std::string>("Vintrel") : std::nullopt);
    }
  }
}

TEST_F(OpenStreamTest, UnavailableTwiceThenSuccessOpensOnTheThirdAttempt) {
  LogCapture logs;
  server_.push(ConnectionScript::respond(503, "busy"));
  server_.push(ConnectionScript::respond(503, "busy"));
  server_.push(ConnectionScript::stream(200, {"data: [DONE]\n\n"}));
  auto opened = open(args());

  EXPECT_EQ(advance_the_wait(), milliseconds(375));
  ASSERT_TRUE(server_.wait_for_requests(2));
  const Duration second = advance_the_wait();
  EXPECT_GE(second, milliseconds(750));
  EXPECT_LT(second, milliseconds(1250));

  auto result = opened.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status(), 200);
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_TRUE(rebuilds_->caps().empty());
  for (const char* line :
       {"[provider] INFO provider response headers received phase=response_headers attempt=1 "
        "pool_refreshed=false status=503",
        "[provider] INFO provider response headers received phase=response_headers attempt=3 "
        "pool_refreshed=false status=200"}) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
}

TEST_F(OpenStreamTest, RetryAfterIsWaitedInFull) {
  server_.push(ConnectionScript::respond(429, "slow down", {{"Retry-After", "20"}}));
  server_.push(ConnectionScript::stream(200, {"data: [DONE]\n\n"}));
  auto opened = open(args());
  EXPECT_EQ(advance_the_wait(), seconds(20));
  auto result = opened.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(OpenStreamTest, FinalAnswersBecomeReadableErrors) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
    kelvane::testing::HeaderList headers;
    bool leave_rate_limits;
    ProviderError expected;
  };
  const std::string models_path = "/v1/chat/completions";
  const std::string bare_path = "/chat/completions";
  const std::string missing_model =
      R"({"error":{"message":"No endpoints found for acme/gone.","code":404}})";
  const std::string unknown_model =
      R"({"error":{"message":"The model gone does not exist","type":"invalid_request_error","code":"model_not_found"}})";
  const Case cases[] = {
      {"rate limit left to the caller",
       models_path,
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
       models_path,
       429,
       R"({"error":{"message":"You exceeded your current quota","code":"insufficient_quota"}})",
       {},
       false,
       {.message = "HTTP 429: [insufficient_quota] You exceeded your current quota",
        .code = "insufficient_quota",
        .attempts = 1,
        .retryable = false}},
      {"gateway without a backend for the model",
       models_path,
       404,
       missing_model,
       {},
       false,
       {.message = model_unavailable_message(404, "[404] No endpoints found for acme/gone."),
        .code = "404",
        .http_status = 404,
        .attempts = 1}},
      {"unknown model",
       models_path,
       404,
       unknown_model,
       {},
       false,
       {.message = "HTTP 404: [invalid_request_error/model_not_found] The model gone does not "
                   "exist",
        .code = "model_not_found",
        .http_status = 404,
        .attempts = 1}},
      {"address without a version",
       bare_path,
       404,
       "404 page not found",
       {},
       false,
       {.message = endpoint_not_found_message(404, server_.url(bare_path), "404 page not found"),
        .http_status = 404,
        .attempts = 1}},
      {"method not allowed",
       models_path,
       405,
       "",
       {},
       false,
       {.message = endpoint_not_found_message(405, server_.url(models_path), ""),
        .http_status = 405,
        .attempts = 1}},
      {"unsigned 401 is not recovered",
       models_path,
       401,
       R"({"error":{"message":"bad key"}})",
       {},
       false,
       {.message = friendly_http_error(401, "bad key"), .http_status = 401, .attempts = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::respond(c.status, c.body, c.headers));
    OpenArgs a = args(c.path);
    a.leave_rate_limits_to_caller = c.leave_rate_limits;
    auto result = open(std::move(a)).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
  // The address suggestion names the same server with a version.
  EXPECT_NE(endpoint_not_found_message(404, server_.url(bare_path), "").find(server_.url("/v1")),
            std::string::npos);
}

TEST_F(OpenStreamTest, HeaderTimeOutRebuildsThePoolAndSucceeds) {
  LogCapture logs;
  server_.push(ConnectionScript().read_request().wait(std::make_shared<Gate>()));
  server_.push(ConnectionScript::stream(200, {"data: [DONE]\n\n"}));
  OpenArgs a = args();
  a.response_header_timeout = seconds(90);
  auto opened = open(std::move(a));

  // The budget of the open and the header limit are pending, then the budget and the back-off.
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_EQ(advance_earliest_of(2), seconds(90));
  EXPECT_EQ(advance_earliest_of(2), milliseconds(375));
  auto result = opened.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(rebuilds_->caps(), std::vector<bool>{false});
  for (const char* line :
       {"[provider] WARN provider response headers timed out phase=response_headers attempt=1 "
        "timeout_ms=90000 pool_refreshed=false",
        "[provider] INFO provider connection pool rebuilt phase=response_headers attempt=1 "
        "reason=silent_timeout",
        "[provider] INFO provider response headers received phase=response_headers attempt=2 "
        "pool_refreshed=true status=200"}) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
}

TEST_F(OpenStreamTest, SilentGatewayRunsOutTheBudgetDuringTheSecondAttempt) {
  server_.push(ConnectionScript().read_request().wait(std::make_shared<Gate>()));
  server_.push(ConnectionScript().read_request().wait(std::make_shared<Gate>()));
  OpenArgs a = args();
  a.response_header_timeout = seconds(90);
  auto opened = open(std::move(a));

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
  EXPECT_EQ(rebuilds_->caps(), std::vector<bool>{false});
}

TEST_F(OpenStreamTest, SilentGatewayOnTheOnlyAttemptGivesTheFirstByteText) {
  server_.push(ConnectionScript().read_request().wait(std::make_shared<Gate>()));
  OpenArgs a = args();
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
  EXPECT_TRUE(rebuilds_->caps().empty());
}

TEST_F(OpenStreamTest, TransportFailuresRebuildOnlyForStaleConnections) {
  // A reset connection: the client is rebuilt after the back-off.
  server_.push(ConnectionScript().read_request().reset());
  server_.push(ConnectionScript::stream(200, {"data: [DONE]\n\n"}));
  auto opened = open(args());
  EXPECT_EQ(advance_the_wait(), milliseconds(375));
  auto result = opened.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(rebuilds_->caps(), std::vector<bool>{false});

  // A refused connection to an address outside the managed service: retried as it is.
  OpenArgs refused = args();
  refused.endpoint = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions";
  refused.retry.max_attempts = 2;
  auto failing = open(std::move(refused));
  advance_the_wait();
  auto failure = failing.get();
  ASSERT_FALSE(failure);
  EXPECT_TRUE(failure.error().message.starts_with("open failed: ")) << failure.error().message;
  EXPECT_EQ(failure.error().attempts, 2u);
  EXPECT_TRUE(failure.error().retryable);
  EXPECT_EQ(rebuilds_->caps(), std::vector<bool>{false});
}

TEST_F(OpenStreamTest, AFailedConnectionToTheManagedServiceIsRetriedCapped) {
  // The test environment makes "localhost" the only trusted host.
  const std::string endpoint =
      "https://localhost:" + std::to_string(closed_port()) + "/v1/chat/completions";
  ASSERT_TRUE(config::is_managed_https_url(endpoint));
  if (config::should_cap_url(endpoint)) GTEST_SKIP() << "the fallback was raised before";
  OpenArgs a = args();
  a.endpoint = endpoint;
  a.retry.max_attempts = 2;
  auto opened = open(std::move(a));
  EXPECT_EQ(advance_the_wait(), milliseconds(375));
  auto result = opened.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().attempts, 2u);
  EXPECT_EQ(rebuilds_->caps(), std::vector<bool>{true});
  // Only an answer through the capped client raises the fallback for the whole process.
  EXPECT_FALSE(config::tls12_fallback_active());
}

TEST_F(OpenStreamTest, SignerFailureSendsNothing) {
  auto signer = std::make_shared<ScriptedSigner>();
  signer->sign_error = RequestSigningError{SigningErrorKind::AuthenticationUnavailable, "请先登录"};
  OpenArgs a = args();
  a.signer = signer;
  auto result = open(std::move(a)).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ProviderError{.message = "请先登录",
                                           .code = "authentication_unavailable",
                                           .attempts = 0,
                                           .retryable = false}));
  EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(OpenStreamTest, UnauthorizedSignedRequestIsRecoveredOnce) {
  using Recovery = Result<UnauthorizedRecovery, RequestSigningError>;
  struct Case {
    const char* name;
    Recovery recovery;
    std::optional<int> second_status;       // the answer to the resend
    std::optional<ProviderError> expected;  // none: opened
  };
  const std::string rejected = friendly_http_error(401, "signature expired");
  const Case cases[] = {
      {"recovered, then accepted", UnauthorizedRecovery::Recovered, 200, std::nullopt},
      {"recovered, then refused again", UnauthorizedRecovery::Recovered, 401,
       ProviderError{.message = rejected, .http_status = 401, .attempts = 1}},
      {"not recovered", UnauthorizedRecovery::NotRecovered, std::nullopt,
       ProviderError{.message = rejected, .http_status = 401, .attempts = 1}},
      {"the sign-in expired",
       Err(RequestSigningError{SigningErrorKind::AuthenticationExpired, "expired"}), std::nullopt,
       authentication_expired_error(401)},
      {"refresh failed for now",
       Err(RequestSigningError{SigningErrorKind::AuthenticationRefreshTransient, "try later"}),
       std::nullopt,
       ProviderError{.message = "try later", .code = "authentication_refresh_transient"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    server_.push(ConnectionScript::respond(401, R"({"error":"signature expired"})"));
    if (c.second_status == 200) {
      server_.push(ConnectionScript::stream(200, {"data: [DONE]\n\n"}));
    } else if (c.second_status) {
      server_.push(ConnectionScript::respond(*c.second_status, R"({"error":"signature expired"})"));
    }
    auto signer = std::make_shared<ScriptedSigner>();
    signer->recovery = c.recovery;
    OpenArgs a = args();
    a.signer = signer;
    LogCapture logs;
    auto result = open(std::move(a)).get();
    if (c.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->status(), 200);
    }
    const std::size_t sent = c.second_status ? 2 : 1;
    EXPECT_EQ(server_.requests().size() - before, sent);
    EXPECT_EQ(signer->bodies().size(), sent);
    // The recovery sees the authentication of the refused request.
    EXPECT_EQ(signer->recovered(), std::vector<std::string>{"nonce-1"});
    if (sent == 2) {
      EXPECT_EQ(server_.requests().back().header("x-signature"), "sig-2");
      // The resend is the same attempt.
      EXPECT_EQ(logs.count("provider response headers received phase=response_headers attempt=1 "),
                2u);
    }
  }
}

TEST(OpenStreamTlsTest, BrokenTlsToTheManagedServiceIsRetriedCappedAndSetsTheFallback) {
  // The test environment makes "localhost" the only trusted host.
  TempDir dir;
  TestCertificateAuthority ca;
  ScopedEnv roots("SSL_CERT_FILE", dir.write("ca.pem", ca.certificate_pem()).string());
  LoopbackHttpServer server(ca.issue({"localhost"}, {"127.0.0.1"}));
  // A TLS application-data record whose contents cannot pass the integrity check.
  server.push(ConnectionScript().read_request().write_raw(std::string("\x17\x03\x03\x00\x20", 5) +
                                                          std::string(32, '\x5a')));
  server.push(ConnectionScript::stream(200, {"data: [DONE]\n\n"}));
  const std::string endpoint = server.localhost_url("/v1/chat/completions");
  ASSERT_TRUE(config::is_managed_https_url(endpoint));
  if (config::tls12_fallback_active()) GTEST_SKIP() << "the fallback was raised before";

  auto rebuilds = std::make_shared<RebuildLog>();
  auto clock = std::make_shared<WatchedClock>();
  OpenArgs a;
  a.response_header_timeout = Duration::max();
  a.client = recording_client(rebuilds);
  a.endpoint = endpoint;
  a.body = std::string(kBody);
  a.clock = clock;
  auto opened = std::async(std::launch::async, [&] { return open_stream(a, CancellationToken()); });
  ASSERT_TRUE(clock->wait_for_pending_before(clock->now() + std::chrono::hours(1)));
  clock->advance(clock->pending().front() - clock->now());
  auto result = opened.get();
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(rebuilds->caps(), std::vector<bool>{true});
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].tls_version, "TLSv1.2");
  EXPECT_TRUE(config::tls12_fallback_active());
  EXPECT_TRUE(config::should_cap_url(endpoint));
}

}  // namespace
}  // namespace vintrel::provider
