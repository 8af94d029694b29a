#include "engine/capabilities/provider/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/http/trust_roots.h"
#include "engine/capabilities/provider/client_build.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_tls.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider {
namespace {

using http::ChunkRead;
using http::ErrorLink;
using http::HttpClientBuilder;
using http::HttpError;
using http::HttpHeaders;
using http::HttpRequest;
using http::HttpResponse;
using http::IoErrorKind;
using http::SendError;
using http::SharedHttpClient;
using kelvane::testing::closed_port;
using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TestCertificateAuthority;
using kelvane::testing::WatchedClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

JitterSource fixed_jitter(double fraction) {
  return [fraction] {
    return fraction;
  };
}

HttpError error_of(std::vector<ErrorLink> chain, bool timeout = false, bool connect = false,
                   bool proxy = false) {
  return HttpError{
      .chain = std::move(chain), .timeout = timeout, .connect = connect, .proxy = proxy};
}

HttpError reset_error() {
  return error_of({{.text = "error reading response body"},
                   {.text = "Connection reset by peer (os error 104)",
                    .io_kind = IoErrorKind::ConnectionReset}});
}

TEST(ComputeBackoffTest, FollowsTheDoublingWithItsJitterRange) {
  struct Case {
    const char* name;
    std::uint32_t attempt;
    double jitter;
    Duration expected;
  };
  const RetryConfig defaults;
  const Case cases[] = {
      {"attempt 0 is attempt 1", 0, 0.0, milliseconds(375)},
      {"first wait, lowest", 1, 0.0, milliseconds(375)},
      {"first wait, middle", 1, 0.5, milliseconds(500)},
      {"first wait, highest", 1, 0.9999999, milliseconds(624)},
      {"jitter of 1 is capped below 1", 1, 1.0, milliseconds(624)},
      {"negative jitter counts as 0", 1, -3.0, milliseconds(375)},
      {"second wait doubles", 2, 0.0, milliseconds(750)},
      {"third wait", 3, 0.0, milliseconds(1500)},
      {"fourth wait", 4, 0.0, milliseconds(3000)},
      {"fifth reaches the cap", 5, 0.0, milliseconds(6000)},
      {"later waits stay capped", 6, 0.0, milliseconds(6000)},
      {"attempt 40, lowest", 40, 0.0, milliseconds(6000)},
      {"attempt 40, highest", 40, 1.0, milliseconds(9999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_backoff(c.attempt, defaults, fixed_jitter(c.jitter)), c.expected);
  }
}

TEST(ComputeBackoffTest, SaturatesInsteadOfOverflowing) {
  const RetryConfig huge{.base_delay = Duration::max() / 4, .max_delay = Duration::max()};
  const Duration wait = compute_backoff(3, huge, fixed_jitter(1.0));
  EXPECT_GT(wait, Duration::max() / 2);
  EXPECT_LE(wait, Duration::max());
}

TEST(ClockJitterTest, IsTheSubSecondPartOfTheWallClock) {
  WatchedClock clock;
  clock.advance(milliseconds(250));
  EXPECT_DOUBLE_EQ(clock_jitter(clock)(), 0.25);
}

TEST(IsRetryableStatusTest, RetriesExactlyTheTemporaryStatuses) {
  for (const std::uint16_t status : {408, 425, 429, 500, 502, 503, 504, 529}) {
    EXPECT_TRUE(is_retryable_status(status)) << status;
  }
  for (const std::uint16_t status : {0, 200, 301, 400, 401, 403, 404, 409, 501, 505, 530, 599}) {
    EXPECT_FALSE(is_retryable_status(status)) << status;
  }
}

TEST(ParseRetryAfterTest, ReadsSecondsAndHttpDates) {
  // 1'700'000'000 s after the epoch is Tue, 14 Nov 2023 22:13:20 UTC.
  const WallTime now{seconds(1'700'000'000)};
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<Duration> expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"seconds", "120", seconds(120)},
      {"spaces around", "  120  ", seconds(120)},
      {"tabs around", "\t7\t", seconds(7)},
      {"plus sign", "+5", seconds(5)},
      {"zero", "0", seconds(0)},
      {"minus sign", "-5", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"fraction", "5.0", std::nullopt},
      {"word", "soon", std::nullopt},
      {"empty", "", std::nullopt},
      {"byte above 0x7E", "12\xC3\xA9", std::nullopt},
      {"too large for 64 bits", "18446744073709551616", std::nullopt},
      {"largest 64-bit number", "18446744073709551615", Duration::max()},
      {"IMF date ahead", "Tue, 14 Nov 2023 22:13:50 GMT", seconds(30)},
      {"RFC 850 date ahead", "Tuesday, 14-Nov-23 22:14:20 GMT", seconds(60)},
      {"asctime date ahead", "Tue Nov 14 22:13:21 2023", seconds(1)},
      {"asctime with a one-digit day", "Sun Nov  6 08:49:37 1994", seconds(0)},
      {"date in the past", "Sun, 06 Nov 1994 08:49:37 GMT", seconds(0)},
      {"date now", "Tue, 14 Nov 2023 22:13:20 GMT", seconds(0)},
      {"impossible day", "Fri, 31 Feb 2023 10:00:00 GMT", std::nullopt},
      {"not GMT", "Tue, 14 Nov 2023 22:13:50 UTC", std::nullopt},
      {"lower-case month", "Tue, 14 nov 2023 22:13:50 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHeaders headers;
    headers.add("Content-Type", "application/json");
    if (c.value) headers.add("Retry-After", *c.value);
    EXPECT_EQ(parse_retry_after(headers, now), c.expected);
  }
}

TEST(TransportErrorTest, ClassifiesTheChain) {
  struct Case {
    const char* name;
    HttpError error;
    bool stale;
    bool tls;
    bool retryable;
  };
  const auto io = [](IoErrorKind kind) {
    return error_of({{.text = "error sending request"}, {.text = "io", .io_kind = kind}});
  };
  const Case cases[] = {
      {"reset", io(IoErrorKind::ConnectionReset), true, false, true},
      {"aborted", io(IoErrorKind::ConnectionAborted), true, false, true},
      {"not connected", io(IoErrorKind::NotConnected), true, false, true},
      {"broken pipe", io(IoErrorKind::BrokenPipe), true, false, true},
      {"timed out", io(IoErrorKind::TimedOut), true, false, true},
      {"unexpected end of file", io(IoErrorKind::UnexpectedEof), true, false, true},
      {"another I/O error", io(IoErrorKind::Other), false, false, false},
      {"incomplete message",
       error_of(
           {{.text = "connection closed before message completed", .incomplete_message = true}}),
       true, false, true},
      {"bad record MAC", error_of({{.text = "x"}, {.text = "corrupt (BadRecordMac)"}}), false, true,
       true},
      {"decrypt error", error_of({{.text = "alert DecryptError"}}), false, true, true},
      {"rustls text", error_of({{.text = "cannot decrypt peer's message"}}), false, true, true},
      {"marker in lower case", error_of({{.text = "badrecordmac"}}), false, false, false},
      {"client time-out", error_of({{.text = "timed out"}}, true), false, false, true},
      {"connection failure", error_of({{.text = "refused"}}, false, true), false, false, true},
      {"plain error", error_of({{.text = "unsupported protocol"}}), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_stale_connection_error(c.error), c.stale);
    EXPECT_EQ(transport_interruption_code(c.error),
              c.stale ? std::optional<std::string>("stream_transport_interrupted") : std::nullopt);
    EXPECT_EQ(chain_has_tls_corruption(c.error), c.tls);
    EXPECT_EQ(is_retryable_transport_error(c.error), c.retryable);
    EXPECT_EQ(open_error(c.error, 2).retryable, c.retryable);
  }
}

TEST(IsNonRetryableRateLimitTest, RecognisesUsedUpQuotas) {
  struct Case {
    const char* text;
    bool final;
  };
  const Case cases[] = {
      {"您的额度已用完", true},
      {"配额耗尽,请充值", true},
      {"额度不足", false},
      {"Quota Exceeded for this key", true},
      {"{\"code\":\"INSUFFICIENT_QUOTA\"}", true},
      {"your allocated quota is gone", true},
      {"Balance too low", true},
      {"quota", false},
      {"rate limit reached, retry later", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_non_retryable_rate_limit(c.text), c.final);
  }
}

TEST(ErrChainTest, JoinsTheChainAndHidesUrlSecrets) {
  const std::string url = "https://user:pa55@api.example.com/v1/chat?key=sk-123#frag";
  const HttpError error =
      error_of({{.text = "error sending request for url (" + url + ")", .url = url},
                {.text = "Couldn't connect to server"}});
  EXPECT_EQ(err_chain(error),
            "error sending request for url (https://api.example.com/v1/chat): Couldn't connect "
            "to server");
}

TEST(OpenErrorMessageTest, AddsTheProxyHintWithoutCredentials) {
  const HttpError proxy_failure =
      error_of({{.text = "error sending request for url (http://api.example.com/)"},
                {.text = "failed to create underlying connection through the proxy"},
                {.text = "Couldn't connect to server"}},
               false, true, true);
  const std::string chain = err_chain(proxy_failure);
  const std::string tail = "(代理可能未运行或地址不可达)。若你不需要代理,请运行 /proxy 并选择 "
                           "no_proxy(不使用代理)后重试。";
  struct Case {
    const char* name;
    std::optional<std::string> https_proxy;
    std::optional<std::string> all_proxy;
    std::string hint;
  };
  const Case cases[] = {
      {"no proxy variable", std::nullopt, std::nullopt, "配置的代理"},
      {"socks proxy with credentials", std::nullopt, "socks5://alice:s3cret@proxy.local:1080",
       "代理 socks5://proxy.local:1080"},
      {"blank variable is skipped", "   ", "http://proxy.local:3128",
       "代理 http://proxy.local:3128"},
      {"first variable wins", "http://first:8080", "http://second:8080", "代理 http://first:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv https("HTTPS_PROXY", c.https_proxy);
    ScopedEnv all("ALL_PROXY", c.all_proxy);
    EXPECT_EQ(open_error_message(proxy_failure),
              "open failed: " + chain + "详情: 无法连接到" + c.hint + tail);
  }
  const HttpError direct = error_of({{.text = "refused"}}, false, true);
  EXPECT_EQ(open_error_message(direct), "open failed: refused");
  const ProviderError error = open_error(direct, 3);
  EXPECT_EQ(error.attempts, 3u);
  EXPECT_EQ(error.code, std::nullopt);
  EXPECT_EQ(error.http_status, std::nullopt);
  EXPECT_TRUE(error.retryable);
}

TEST(StreamReadErrorMessageTest, TellsDeliveredFromReconnected) {
  const std::string reset_chain = err_chain(reset_error());
  EXPECT_EQ(
      stream_read_error_message(reset_error(), true, 0),
      "响应中断:为避免重复输出或工具执行,未自动重放;已保留可安全保存的部分回复。无需重开会话——"
      "直接回复(例如「继续」)即可,模型会带着已保留的部分接着往下。详情: " +
          reset_chain);
  EXPECT_EQ(stream_read_error_message(reset_error(), false, 2),
            "网络连接中断:远端关闭或重置了连接,自动重连 2 次后仍失败,可重试。详情: " + reset_chain);
  const HttpError windows = error_of({{.text = "An existing connection was forcibly closed "
                                               "(os error 10054)",
                                       .io_kind = IoErrorKind::ConnectionReset}});
  EXPECT_EQ(stream_read_error_message(windows, false, 1),
            "网络连接中断:远端关闭或重置了连接,自动重连 1 次后仍失败,可重试。"
            "此错误常见于公司网络或代理环境,请检查代理/VPN/防火墙设置后重试。详情: " +
                err_chain(windows));
  const HttpError other = error_of({{.text = "error decoding response body"}});
  EXPECT_EQ(stream_read_error_message(other, true, 0),
            "stream read error: error decoding response body");
}

TEST(FixedErrorsTest, CarryTheirCodes) {
  EXPECT_EQ(stream_idle_timeout_error(),
            (ProviderError{.message = "stream idle timeout", .code = "stream_idle_timeout"}));
  EXPECT_EQ(first_byte_timeout_error(seconds(90), 2),
            (ProviderError{.message = "open failed: 等待首字节超过 90s(网关无响应)",
                           .code = "open_timeout",
                           .attempts = 2,
                           .retryable = true}));
}

// ---- against the loopback server ----

class NextChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = HttpClientBuilder{}.build();
    ASSERT_TRUE(built);
    client_ = *built;
  }

  HttpRequest request() const { return HttpRequest::post(server_.url("/v1/chat"), "{}"); }

  // Moves the clock to the one pending deadline, which must lie `expected` ahead.
  void advance_expecting(Duration expected) {
    ASSERT_TRUE(clock_.wait_for_pending(1));
    const std::vector<TimePoint> pending = clock_.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front() - clock_.now(), expected);
    clock_.advance(expected);
  }

  LoopbackHttpServer server_;
  WatchedClock clock_;
  CancellationToken cancel_;
  SharedHttpClient client_;
};

TEST_F(NextChunkTest, UsesTheFirstChunkLimitThenTheIdleLimit) {
  auto gate = std::make_shared<Gate>();
  server_.push(ConnectionScript()
                   .read_request()
                   .head(200)
                   .chunk("first")
                   .wait(gate)
                   .chunk("second")
                   .end_chunks()
                   .close());
  server_.push(ConnectionScript().read_request().head(200).wait(std::make_shared<Gate>()));

  auto sent = client_->send(request(), std::nullopt, clock_, cancel_);
  ASSERT_TRUE(sent);
  bool received = false;
  ChunkRead first = next_chunk(*sent, seconds(120), seconds(5), received, clock_, cancel_);
  ASSERT_TRUE(first.is<ChunkRead::Chunk>());
  EXPECT_EQ(first.get_if<ChunkRead::Chunk>()->bytes, "first");
  EXPECT_TRUE(received);

  auto idle = std::async(std::launch::async, [&] {
    return next_chunk(*sent, seconds(120), seconds(5), received, clock_, cancel_);
  });
  advance_expecting(seconds(5));
  EXPECT_TRUE(idle.get().is<ChunkRead::TimedOut>());

  gate->open();
  ChunkRead second = next_chunk(*sent, seconds(120), seconds(5), received, clock_, cancel_);
  ASSERT_TRUE(second.is<ChunkRead::Chunk>());
  EXPECT_EQ(second.get_if<ChunkRead::Chunk>()->bytes, "second");
  EXPECT_TRUE(
      next_chunk(*sent, seconds(120), seconds(5), received, clock_, cancel_).is<ChunkRead::End>());

  // A body that never starts times out after the first-chunk limit.
  auto silent = client_->send(request(), std::nullopt, clock_, cancel_);
  ASSERT_TRUE(silent);
  bool silent_received = false;
  auto waiting = std::async(std::launch::async, [&] {
    return next_chunk(*silent, seconds(120), seconds(5), silent_received, clock_, cancel_);
  });
  advance_expecting(seconds(120));
  EXPECT_TRUE(waiting.get().is<ChunkRead::TimedOut>());
  EXPECT_FALSE(silent_received);
}

// ---- the rules over the failures the HTTP client really reports ----

// The failure of sending `request`: the transport error before the headers, or the read error of
// the body after them.
HttpError failure_of(HttpRequest request, const HttpClientBuilder& builder = {}) {
  auto response =
      (*builder.build())
          ->send(std::move(request), std::nullopt, Clock::real(), CancellationToken::never());
  if (!response) {
    const auto* failed = response.error().get_if<SendError::Transport>();
    EXPECT_NE(failed, nullptr);
    return failed != nullptr ? failed->error : HttpError{};
  }
  ChunkRead read = response->read_chunk(Clock::real(), std::nullopt, CancellationToken::never());
  while (read.is<ChunkRead::Chunk>()) {
    read = response->read_chunk(Clock::real(), std::nullopt, CancellationToken::never());
  }
  const auto* failed = read.get_if<ChunkRead::ReadError>();
  EXPECT_NE(failed, nullptr);
  return failed != nullptr ? failed->error : HttpError{};
}

TEST(TransportFailureTest, BrokenConnectionsAreStaleAndRetryable) {
  struct Case {
    const char* name;
    ConnectionScript script;
  };
  Case cases[] = {
      {"reset before the headers", ConnectionScript().read_request().reset()},
      {"closed before the headers", ConnectionScript().read_request().close()},
      {"closed inside a chunked body",
       ConnectionScript().read_request().head(200).chunk("a").close()},
      {"reset inside a body", ConnectionScript().read_request().head(200).chunk("a").reset()},
      {"closed inside a sized body", ConnectionScript()
                                         .read_request()
                                         .head(200, {{"Content-Length", "10"}}, false)
                                         .write("abc")
                                         .close()},
  };
  LoopbackHttpServer server;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(std::move(c.script));
    const HttpError error = failure_of(HttpRequest::get(server.url("/")));
    EXPECT_TRUE(is_stale_connection_error(error)) << err_chain(error);
    EXPECT_TRUE(is_retryable_transport_error(error)) << err_chain(error);
  }
}

TEST(TransportFailureTest, RefusedConnectionIsRetryableButNotStale) {
  const HttpError error =
      failure_of(HttpRequest::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1"));
  EXPECT_TRUE(error.connect) << err_chain(error);
  EXPECT_FALSE(is_stale_connection_error(error)) << err_chain(error);
  EXPECT_TRUE(is_retryable_transport_error(error)) << err_chain(error);
}

TEST(TransportFailureTest, RequestThatCannotBeSentIsNotRetryable) {
  LoopbackHttpServer server;
  HttpRequest request = HttpRequest::post(server.url("/"), "{}");
  request.header("x-note", "a\r\nx-injected: 1");
  const HttpError error = failure_of(std::move(request));
  EXPECT_FALSE(is_retryable_transport_error(error)) << err_chain(error);
  EXPECT_EQ(server.connections(), 0u);
}

TEST(TransportFailureTest, CorruptedTlsRecordIsRetryableTlsCorruption) {
  TestCertificateAuthority ca;
  LoopbackHttpServer server(ca.issue({"localhost"}, {"127.0.0.1"}));
  // A TLS 1.2 application-data record whose contents cannot pass the integrity check.
  server.push(ConnectionScript().read_request().write_raw(std::string("\x17\x03\x03\x00\x20", 5) +
                                                          std::string(32, '\x5a')));
  HttpClientBuilder trusting;
  trusting.extra_roots = http::parse_pem_certificates(ca.certificate_pem()).certificates;
  const HttpError error = failure_of(HttpRequest::get(server.url("/")), trusting);
  EXPECT_TRUE(chain_has_tls_corruption(error)) << err_chain(error);
  EXPECT_TRUE(is_retryable_transport_error(error)) << err_chain(error);
}

TEST(TransportFailureTest, ProxyHintNamesTheProxyWithoutItsCredentials) {
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  LoopbackHttpServer server;
  for (const std::string scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    ScopedEnv proxy("ALL_PROXY", scheme + "://alice:s3cret@" + dead);
    const std::string message =
        open_error(failure_of(HttpRequest::get(server.url("/v1"))), 1).message;
    EXPECT_NE(message.find("详情: 无法连接到代理 " + scheme + "://" + dead + "(代理可能未运行"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("alice"), std::string::npos) << message;
  }
  EXPECT_EQ(server.connections(), 0u);
}

}  // namespace
}  // namespace vintrel::provider
