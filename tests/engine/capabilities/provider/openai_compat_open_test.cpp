#include "engine/capabilities/provider/openai_compat_open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/gateway.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider {
namespace {

using http::HttpClientBuilder;
using http::HttpResponse;
using http::SharedHttpClient;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LogCapture;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::WatchedClock;

constexpr std::string_view kBody = R"({"model":"m","stream":true})";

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

// A client that reaches the loopback server, also under each of `hosts` (on the server's port).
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

  LoopbackHttpServer server_;
  std::shared_ptr<WatchedClock> clock_ = std::make_shared<WatchedClock>();
  CancellationToken cancel_;
  std::shared_ptr<SwappableClient> client_ = client_resolving({}, server_.port());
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

}  // namespace
}  // namespace vintrel::provider
