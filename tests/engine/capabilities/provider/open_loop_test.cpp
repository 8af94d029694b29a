// The open-and-retry loop and the stream's reconnects as every provider uses them: one table of
// cases, each run through each provider against a loopback peer that speaks that provider's wire
// form. Where the providers differ on purpose (how a 429 that says a quota is gone is judged, a
// cap on the server's Retry-After, the watch on the response headers, the client rebuilds and the
// managed service's TLS 1.2 fallback), the peer's row says so and the case expects it.
#include "engine/capabilities/provider/open_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/http/trust_roots.h"
#include "engine/capabilities/provider/anthropic.h"
#include "engine/capabilities/provider/ollama.h"
#include "engine/capabilities/provider/openai_compat.h"
#include "engine/config/endpoints.h"
#include "engine/config/tls.h"
#include "engine/kernel/tool_def.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/provider_events.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/sse_data.h"
#include "tests/support/test_tls.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider {
namespace {

using http::HttpClientBuilder;
using http::SharedHttpClient;
using kelvane::testing::closed_port;
using kelvane::testing::ConnectionScript;
using kelvane::testing::errors_of;
using kelvane::testing::Gate;
using kelvane::testing::LogCapture;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::read_all;
using kelvane::testing::sse_data;
using kelvane::testing::TestCertificateAuthority;
using kelvane::testing::text_of;
using kelvane::testing::WatchedClock;
using kernel::ChatOptions;
using kernel::LlmProvider;
using kernel::Message;
using kernel::ProviderStream;
using kernel::StreamEvent;
using kernel::ToolDef;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Events = std::vector<StreamEvent>;

constexpr std::string_view kKey = "sk-open-SECRET";

// What a provider is built with in a case.
struct PeerSetup {
  std::string base_url{};
  std::shared_ptr<const Clock> clock{};
  std::shared_ptr<SwappableClient> client{};
  Duration header_timeout = Duration::max();  // for the providers that watch the headers
  Duration first_chunk_timeout = Duration::max();
  Duration idle_timeout = Duration::max();
  std::uint32_t max_attempts = 3;
};

// One provider, its wire form, and where it differs from the others on purpose.
struct Peer {
  std::string_view name;
  // What the base URL ends in, and where the request goes below the server's root.
  std::string_view base_path;
  std::string_view request_path;
  std::function<std::shared_ptr<LlmProvider>(const PeerSetup&)> make;
  // A chunk that carries `text` as answer text.
  std::function<std::string(std::string_view text)> text;
  // A chunk of what comes before the content (a response id); empty for a wire without one.
  std::function<std::string(std::string_view id)> metadata;
  // The answer's end marker (its stop or finish reason), which carries the usage of 3 prompt and
  // 2 completion tokens with what `metadata` carries, and what closes the answer after it.
  std::string stop;
  std::string closing;
  // Each attempt waits for the response headers under a limit, inside a budget of twice it.
  bool watches_headers;
  // A 429 whose body says a quota is used up is final, not retried.
  bool quota_is_final;
  // The longest Retry-After the provider waits; none: any.
  std::optional<Duration> max_retry_after;
  // The client is rebuilt after a stale connection or broken TLS.
  bool rebuilds_after_broken_connection;
  // The managed service's TLS 1.2 fallback applies.
  bool managed_tls12_fallback;
};

const std::vector<Peer>& peers() {
  static const std::vector<Peer> all = {
      {"anthropic", "/", "/v1/messages",
       [](const PeerSetup& s) -> std::shared_ptr<LlmProvider> {
         AnthropicConfig config(std::string(kKey), s.base_url, "claude-x");
         config.clock = s.clock;
         config.response_header_timeout = s.header_timeout;
         config.first_chunk_timeout = s.first_chunk_timeout;
         config.idle_timeout = s.idle_timeout;
         config.retry.max_attempts = s.max_attempts;
         return std::make_shared<AnthropicProvider>(std::move(config), s.client);
       },
       [](std::string_view text) {
         return sse_data(
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
             std::string(text) + "\"}}");
       },
       [](std::string_view id) {
         return sse_data(R"({"type":"message_start","message":{"id":")" + std::string(id) +
                         R"(","usage":{"input_tokens":3}}})");
       },
       sse_data(
           R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})"),
       sse_data(R"({"type":"message_stop"})"), true, true, std::nullopt, false, false},
      {"ollama", "/", "/api/chat",
       [](const PeerSetup& s) -> std::shared_ptr<LlmProvider> {
         OllamaConfig config(s.base_url, "qwen3:8b");
         config.api_key = std::string(kKey);
         config.clock = s.clock;
         config.first_chunk_timeout = s.first_chunk_timeout;
         config.idle_timeout = s.idle_timeout;
         config.retry.max_attempts = s.max_attempts;
         return std::make_shared<OllamaProvider>(std::move(config), s.client);
       },
       [](std::string_view text) {
         return R"({"message":{"role":"assistant","content":")" + std::string(text) +
                "\"},\"done\":false}\n";
       },
       nullptr,
       R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":3,"eval_count":2})"
       "\n",
       "", false, false, seconds(60), false, false},
      // Last, since it may raise the process-wide TLS fallback that the others must not.
      {"openai", "/v1", "/v1/chat/completions",
       [](const PeerSetup& s) -> std::shared_ptr<LlmProvider> {
         OpenAiCompatConfig config(std::string(kKey), s.base_url, "qwen3-coder");
         config.clock = s.clock;
         config.response_header_timeout = s.header_timeout;
         config.first_chunk_timeout = s.first_chunk_timeout;
         config.idle_timeout = s.idle_timeout;
         config.retry.max_attempts = s.max_attempts;
         return std::make_shared<OpenAiCompatProvider>(std::move(config), s.client);
       },
       [](std::string_view text) {
         return sse_data(R"({"id":"new","choices":[{"delta":{"content":")" + std::string(text) +
                         "\"}}]}");
       },
       [](std::string_view id) {
         return sse_data(R"({"id":")" + std::string(id) + R"(","model":"m","choices":[]})");
       },
       sse_data(
           R"({"choices":[{"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"),
       sse_data("[DONE]"), true, true, std::nullopt, true, true},
  };
  return all;
}

// A back-off wait lies within a quarter of its nominal length (the clock's jitter spreads it).
void expect_backoff(Duration wait, Duration nominal) {
  EXPECT_GE(wait, nominal * 3 / 4);
  EXPECT_LT(wait, nominal * 5 / 4);
}

std::vector<std::string> ids_of(const Events& events) {
  std::vector<std::string> ids;
  for (const StreamEvent& event : events) {
    if (const auto* id = event.get_if<StreamEvent::ResponseId>()) ids.push_back(id->id);
  }
  return ids;
}

std::vector<kernel::TokenUsage> usage_of(const Events& events) {
  std::vector<kernel::TokenUsage> usage;
  for (const StreamEvent& event : events) {
    if (const auto* u = event.get_if<StreamEvent::Usage>()) usage.push_back(u->usage);
  }
  return usage;
}

// The text of the events up to the first text delta that is `text`, while the stream goes on.
std::string text_until(ProviderStream& stream, std::string_view text) {
  while (true) {
    auto next = stream.next_for(Clock::real(), kelvane::testing::kRealTimeLimit);
    if (!next) {
      ADD_FAILURE() << "the stream ended before " << text;
      return {};
    }
    const auto* delta = next->get_if<StreamEvent::TextDelta>();
    if (delta != nullptr && delta->text == text) return delta->text;
  }
}

// An answer that ends normally.
ConnectionScript answer(const Peer& peer, std::string_view text = "Hi") {
  return ConnectionScript::stream(200, {peer.text(text) + peer.stop + peer.closing});
}

// A connection that answers 200, sends what comes before the content, and breaks once `gate`
// opens (at once without one).
ConnectionScript breaks_before_content(const Peer& peer, std::string_view id,
                                       const std::shared_ptr<Gate>& gate = nullptr) {
  ConnectionScript script = ConnectionScript().read_request().head(200);
  if (peer.metadata) script.chunk(peer.metadata(id));
  if (!gate) return std::move(script.close());
  return std::move(script.wait(gate).reset());
}

// The caps of the rebuilds a client went through.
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

const ProviderError kBuildFailure{.message = "http client build failed: no usable roots"};

SharedHttpClient build_client(bool cap, const std::vector<http::RootCertificate>& roots) {
  HttpClientBuilder builder;
  builder.proxies_off = true;
  builder.max_tls_1_2 = cap;
  builder.extra_roots = roots;
  auto built = builder.build();
  EXPECT_TRUE(built);
  return *built;
}

class ProviderOpenTest : public ::testing::Test {
 protected:
  ProviderOpenTest() {
    // Time starts past zero, so that an unlimited budget sets no deadline at all instead of one
    // at the very end of time.
    clock_->advance(seconds(1));
  }

  // A provider of `peer` for `server`, over a client that records its rebuilds.
  std::shared_ptr<LlmProvider> make(const Peer& peer, const LoopbackHttpServer& server,
                                    PeerSetup setup = {}) {
    if (setup.base_url.empty()) setup.base_url = server.url(peer.base_path);
    setup.clock = clock_;
    rebuilds_ = std::make_shared<RebuildLog>();
    setup.client =
        std::make_shared<SwappableClient>(build_client(false, roots_),
                                          [log = rebuilds_, roots = roots_, fails = rebuild_fails_](
                                              bool cap) -> Result<SharedHttpClient, ProviderError> {
                                            log->add(cap);
                                            if (fails) return Err(kBuildFailure);
                                            return build_client(cap, roots);
                                          });
    return peer.make(setup);
  }

  std::future<Result<ProviderStream, ProviderError>> open(std::shared_ptr<LlmProvider> provider,
                                                          ChatOptions options = {}) {
    return std::async(std::launch::async, [this, provider = std::move(provider), options] {
      return provider->chat_stream(std::vector<Message>{Message::user("hi")},
                                   std::vector<ToolDef>{}, options, cancel_);
    });
  }

  // Moves the clock to the end of the next short wait (a back-off or a Retry-After, while the
  // budgets and header limits are unlimited); returns how long it was.
  Duration advance_short_wait() {
    EXPECT_TRUE(clock_->wait_for_pending_before(clock_->now() + std::chrono::hours(2)));
    return advance_earliest();
  }

  // Moves the clock to the earliest of `count` pending waits.
  Duration advance_earliest_of(std::size_t count) {
    EXPECT_TRUE(clock_->wait_for_pending(count));
    return advance_earliest();
  }

  Duration advance_earliest() {
    const std::vector<TimePoint> pending = clock_->pending();
    if (pending.empty()) return Duration::zero();
    const Duration wait = pending.front() - clock_->now();
    clock_->advance(wait);
    return wait;
  }

  std::shared_ptr<WatchedClock> clock_ = std::make_shared<WatchedClock>();
  CancellationToken cancel_;
  std::shared_ptr<RebuildLog> rebuilds_ = std::make_shared<RebuildLog>();
  std::vector<http::RootCertificate> roots_;
  bool rebuild_fails_ = false;
};

// ---- opening ----

// A nominal wait of a case: a back-off (spread by the jitter) or an exact one.
struct Wait {
  Duration nominal;
  bool exact = false;
};

TEST_F(ProviderOpenTest, TemporaryFailuresAreRetriedAfterTheirWaits) {
  struct Case {
    std::string_view name;
    std::vector<ConnectionScript> failures;
    // The waits, given the peer.
    std::function<std::vector<Wait>(const Peer&)> waits;
    // A reset connection: the providers that rebuild then do so once, uncapped.
    bool broken_connection = false;
  };
  const Case cases[] = {
      {"unavailable twice",
       {ConnectionScript::respond(503, "busy"), ConnectionScript::respond(503, "busy")},
       [](const Peer&) {
         return std::vector<Wait>{{milliseconds(500)}, {seconds(1)}};
       }},
      {"overloaded",
       {ConnectionScript::respond(529, R"({"type":"error","error":{"type":"overloaded_error"}})")},
       [](const Peer&) {
         return std::vector<Wait>{{milliseconds(500)}};
       }},
      {"a retry-after beyond the back-off cap is waited in full",
       {ConnectionScript::respond(429, "slow down", {{"Retry-After", "20"}})},
       [](const Peer&) {
         return std::vector<Wait>{{seconds(20), true}};
       }},
      {"a retry-after of an hour is cut only where the provider caps it",
       {ConnectionScript::respond(429, "busy", {{"Retry-After", "3600"}})},
       [](const Peer& peer) {
         return std::vector<Wait>{{peer.max_retry_after.value_or(seconds(3600)), true}};
       }},
      {"a reset connection",
       {ConnectionScript().read_request().reset()},
       [](const Peer&) { return std::vector<Wait>{{milliseconds(500)}}; },
       true},
  };
  for (const Peer& peer : peers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(peer.name) + ": " + std::string(c.name));
      LogCapture logs;
      LoopbackHttpServer server;
      for (const ConnectionScript& failure : c.failures) server.push(failure);
      server.push(answer(peer));
      auto opening = open(make(peer, server));
      for (const Wait& wait : c.waits(peer)) {
        const Duration waited = advance_short_wait();
        if (wait.exact) {
          EXPECT_EQ(waited, wait.nominal);
        } else {
          expect_backoff(waited, wait.nominal);
        }
      }
      auto stream = opening.get();
      ASSERT_TRUE(stream) << stream.error().message;
      EXPECT_EQ(text_of(read_all(*stream)), "Hi");
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), c.failures.size() + 1);
      for (const auto& request : requests) EXPECT_EQ(request.body, requests.front().body);
      const bool rebuilt = c.broken_connection && peer.rebuilds_after_broken_connection;
      EXPECT_EQ(rebuilds_->caps(), rebuilt ? std::vector<bool>{false} : std::vector<bool>{});
      // The providers that watch the headers tell of each answer's headers.
      const std::string first =
          "[provider] INFO provider response headers received phase=response_headers attempt=1 "
          "pool_refreshed=false status=";
      const std::string last =
          "[provider] INFO provider response headers received phase=response_headers attempt=" +
          std::to_string(requests.size()) + " pool_refreshed=false status=200";
      const std::size_t told = peer.watches_headers ? 1 : 0;
      if (!c.broken_connection) {
        EXPECT_EQ(logs.count(first), told);
      }
      EXPECT_EQ(logs.count(last), told);
    }
  }
}

TEST_F(ProviderOpenTest, FinalAnswersEndTheOpen) {
  struct Case {
    std::string_view name;
    std::vector<ConnectionScript> answers;
    ChatOptions options;
    std::uint32_t max_attempts;
    // The error, given the peer; its message is only checked when the peer's is given.
    std::function<ProviderError(const Peer&)> expected;
    std::function<std::size_t(const Peer&)> waits;
  };
  const std::string quota = "{\"error\":\"额度已用完 for " + std::string(kKey) + "\"}";
  const Case cases[] = {
      {"a rate limit left to the caller",
       {ConnectionScript::respond(429, "slow down", {{"Retry-After", "20"}})},
       {.leave_rate_limits_to_caller = true},
       3,
       [](const Peer&) {
         return ProviderError{.message = "HTTP 429: slow down",
                              .http_status = 429,
                              .retry_after = 20,
                              .attempts = 1,
                              .retryable = true};
       },
       [](const Peer&) -> std::size_t {
         return 0;
       }},
      {"a rate limit left to the caller keeps the wait the provider would take",
       {ConnectionScript::respond(429, "slow down", {{"Retry-After", "3600"}})},
       {.leave_rate_limits_to_caller = true},
       3,
       [](const Peer& peer) {
         return ProviderError{.message = "HTTP 429: slow down",
                              .http_status = 429,
                              .retry_after =
                                  whole_seconds(peer.max_retry_after.value_or(seconds(3600))),
                              .attempts = 1,
                              .retryable = true};
       },
       [](const Peer&) -> std::size_t {
         return 0;
       }},
      {"a used-up quota is final where the provider reads quotas, else retried",
       {ConnectionScript::respond(429, quota), ConnectionScript::respond(429, quota)},
       {},
       2,
       [](const Peer& peer) {
         if (peer.quota_is_final)
           return ProviderError{.message = {}, .attempts = 1, .retryable = false};
         return ProviderError{.message = {}, .http_status = 429, .attempts = 2, .retryable = true};
       },
       [](const Peer& peer) -> std::size_t {
         return peer.quota_is_final ? 0 : 1;
       }},
      {"a temporary answer, then a final one",
       {ConnectionScript::respond(503, "busy"), ConnectionScript::respond(400, "bad")},
       {},
       3,
       [](const Peer&) {
         return ProviderError{.message = {}, .http_status = 400, .attempts = 2, .retryable = false};
       },
       [](const Peer&) -> std::size_t {
         return 1;
       }},
  };
  for (const Peer& peer : peers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(peer.name) + ": " + std::string(c.name));
      LoopbackHttpServer server;
      for (const ConnectionScript& script : c.answers) server.push(script);
      auto opening = open(make(peer, server, {.max_attempts = c.max_attempts}), c.options);
      for (std::size_t i = c.waits(peer); i > 0; --i) (void)advance_short_wait();
      auto result = opening.get();
      ASSERT_FALSE(result);
      ProviderError expected = c.expected(peer);
      ProviderError actual = result.error();
      EXPECT_EQ(actual.message.find(kKey), std::string::npos) << actual.message;
      if (expected.message.empty()) actual.message.clear();
      actual.code.reset();
      EXPECT_EQ(actual, expected);
      EXPECT_EQ(server.requests().size(), expected.attempts);
    }
  }
}

TEST_F(ProviderOpenTest, TransportFailuresAreRetriedThenReported) {
  struct Case {
    std::string_view name;
    // The base URL; empty: the loopback server's.
    std::string base_url;
    std::vector<ConnectionScript> scripts;
    // The rebuilds the provider goes through.
    std::function<std::vector<bool>(const Peer&)> rebuilds;
  };
  const std::string refused = "127.0.0.1:" + std::to_string(closed_port());
  // The test environment makes "localhost" the only trusted host.
  const std::string managed = "https://localhost:" + std::to_string(closed_port());
  ASSERT_TRUE(config::is_managed_https_url(managed));
  const bool capped_before = config::should_cap_url(managed);
  const Case cases[] = {
      {"reset on every attempt",
       "",
       {ConnectionScript().read_request().reset(), ConnectionScript().read_request().reset()},
       [](const Peer& peer) {
         return peer.rebuilds_after_broken_connection ? std::vector<bool>{false}
                                                      : std::vector<bool>{};
       }},
      {"refused by an address outside the managed service: retried as it is",
       "http://" + refused,
       {},
       [](const Peer&) {
         return std::vector<bool>{};
       }},
      // Only a provider with the fallback tries a managed endpoint again over a capped client.
      {"refused by a managed endpoint", managed, {}, [capped_before](const Peer& peer) {
         return peer.managed_tls12_fallback && !capped_before ? std::vector<bool>{true}
                                                              : std::vector<bool>{};
       }}};
  for (const Peer& peer : peers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(peer.name) + ": " + std::string(c.name));
      LoopbackHttpServer server;
      for (const ConnectionScript& script : c.scripts) server.push(script);
      const std::string base = c.base_url.empty() ? server.url("") : c.base_url;
      const std::string endpoint = base + std::string(peer.request_path);
      PeerSetup setup{.base_url = base + std::string(peer.base_path), .max_attempts = 2};
      auto opening = open(make(peer, server, setup));
      expect_backoff(advance_short_wait(), milliseconds(500));
      auto result = opening.get();
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message.starts_with(
          "open failed: error sending request for url (" + endpoint + ")"))
          << result.error().message;
      EXPECT_EQ(result.error().attempts, 2u);
      EXPECT_TRUE(result.error().retryable);
      EXPECT_EQ(rebuilds_->caps(), c.rebuilds(peer));
      // Only an answer through the capped client raises the fallback for the whole process.
      if (!capped_before) {
        EXPECT_FALSE(config::tls12_fallback_active());
      }
    }
  }
}

TEST_F(ProviderOpenTest, BrokenTlsToTheManagedServiceIsCappedOnlyWhereTheFallbackApplies) {
  TestCertificateAuthority ca;
  roots_ = http::parse_pem_certificates(ca.certificate_pem()).certificates;
  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server(ca.issue({"localhost"}, {"127.0.0.1"}));
    // A TLS application-data record whose contents cannot pass the integrity check.
    server.push(ConnectionScript().read_request().write_raw(std::string("\x17\x03\x03\x00\x20", 5) +
                                                            std::string(32, '\x5a')));
    server.push(answer(peer));
    const std::string base = server.localhost_url(peer.base_path);
    ASSERT_TRUE(config::is_managed_https_url(base));
    if (config::tls12_fallback_active()) GTEST_SKIP() << "the fallback was raised before";

    auto opening = open(make(peer, server, {.base_url = base}));
    expect_backoff(advance_short_wait(), milliseconds(500));
    auto stream = opening.get();
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(text_of(read_all(*stream)), "Hi");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    if (peer.managed_tls12_fallback) {
      // Sent again over a client capped at TLS 1.2, whose answer raises the fallback.
      EXPECT_EQ(rebuilds_->caps(), std::vector<bool>{true});
      EXPECT_EQ(requests[1].tls_version, "TLSv1.2");
      EXPECT_TRUE(config::tls12_fallback_active());
      EXPECT_TRUE(config::should_cap_url(base));
      continue;
    }
    EXPECT_EQ(rebuilds_->caps(), std::vector<bool>{});
    EXPECT_EQ(requests[1].tls_version, requests[0].tls_version);
    EXPECT_FALSE(config::tls12_fallback_active());
  }
}

TEST_F(ProviderOpenTest, SilentGatewaysRebuildThePoolOnceWithinTheBudget) {
  struct Case {
    std::string_view name;
    std::uint32_t max_attempts;
    bool second_answers;
    // The result: opened, or the error.
    std::optional<ProviderError> expected;
    std::vector<bool> rebuilds;
    std::vector<std::string> lines;
  };
  const std::string timed_out =
      "[provider] WARN provider response headers timed out phase=response_headers attempt=1 "
      "timeout_ms=90000 pool_refreshed=false";
  const std::string rebuilt =
      "[provider] INFO provider connection pool rebuilt phase=response_headers attempt=1 "
      "reason=silent_timeout";
  const Case cases[] = {
      {"the second attempt answers",
       3,
       true,
       std::nullopt,
       {false},
       {timed_out, rebuilt,
        "[provider] INFO provider response headers received phase=response_headers attempt=2 "
        "pool_refreshed=true status=200"}},
      {"the budget runs out during the second attempt",
       3,
       false,
       ProviderError{.message = "等待响应头超时：连接恢复与重试总等待已达到 180s，请稍后重试",
                     .code = "open_timeout"},
       {false},
       {timed_out, rebuilt,
        "[provider] WARN provider open retry budget exhausted phase=response_headers "
        "budget_ms=180000"}},
      {"the only attempt",
       1,
       false,
       ProviderError{.message = "open failed: 等待首字节超过 90s(网关无响应)",
                     .code = "open_timeout",
                     .attempts = 1,
                     .retryable = true},
       {},
       {timed_out}},
  };
  for (const Peer& peer : peers()) {
    // Ollama's requests wait for their headers without a limit.
    if (!peer.watches_headers) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(peer.name) + ": " + std::string(c.name));
      LogCapture logs;
      LoopbackHttpServer server;
      server.push(ConnectionScript().read_request().wait(std::make_shared<Gate>()));
      if (c.second_answers) {
        server.push(answer(peer));
      } else {
        server.push(ConnectionScript().read_request().wait(std::make_shared<Gate>()));
      }
      auto opening =
          open(make(peer, server, {.header_timeout = seconds(90), .max_attempts = c.max_attempts}));

      // The budget and the header limit are pending, then the budget and the back-off.
      ASSERT_TRUE(server.wait_for_requests(1));
      EXPECT_EQ(advance_earliest_of(2), seconds(90));
      if (c.max_attempts > 1) {
        const Duration backoff = advance_earliest_of(2);
        expect_backoff(backoff, milliseconds(500));
        ASSERT_TRUE(server.wait_for_requests(2));
        if (!c.second_answers) {
          ASSERT_TRUE(clock_->wait_for_pending(2));
          clock_->advance(seconds(180) - seconds(90) - backoff);
        }
      }
      auto result = opening.get();
      if (c.expected) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *c.expected);
      } else {
        ASSERT_TRUE(result) << result.error().message;
      }
      EXPECT_EQ(rebuilds_->caps(), c.rebuilds);
      for (const std::string& line : c.lines) EXPECT_EQ(logs.count(line), 1u) << line;
    }
  }
}

TEST_F(ProviderOpenTest, CancellingTheCallEndsTheWait) {
  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    server.push(ConnectionScript::respond(503, "busy"));
    cancel_ = CancellationToken();
    auto opening = open(make(peer, server));
    ASSERT_TRUE(clock_->wait_for_pending_before(clock_->now() + seconds(2)));
    cancel_.cancel();
    auto result = opening.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cancelled_error());
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// ---- reading and reconnecting ----

TEST_F(ProviderOpenTest, ABreakAfterTheEndMarkerEndsTheAnswerNormally) {
  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    auto gate = std::make_shared<Gate>();
    std::string first = peer.metadata ? peer.metadata("msg_1") : std::string();
    server.push(ConnectionScript()
                    .read_request()
                    .head(200)
                    .chunk(first + peer.text("Hi") + peer.stop)
                    .wait(gate)
                    .reset());
    auto stream = open(make(peer, server)).get();
    ASSERT_TRUE(stream) << stream.error().message;
    gate->open();
    const Events events = read_all(*stream);
    EXPECT_EQ(text_of(events), "Hi");
    EXPECT_EQ(usage_of(events), (std::vector<kernel::TokenUsage>{{.prompt = 3, .completion = 2}}));
    EXPECT_EQ(ids_of(events),
              peer.metadata ? std::vector<std::string>{"msg_1"} : std::vector<std::string>{});
    EXPECT_TRUE(errors_of(events).empty());
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().is<StreamEvent::Done>());
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(ProviderOpenTest, ABreakBeforeContentIsReconnectedTwiceAtMost) {
  struct Case {
    std::string_view name;
    bool third_answers;
  };
  for (const Peer& peer : peers()) {
    for (const Case& c : {Case{"the third open answers", true}, Case{"the third breaks", false}}) {
      SCOPED_TRACE(std::string(peer.name) + ": " + std::string(c.name));
      LoopbackHttpServer server;
      auto broken = std::make_shared<Gate>();
      server.push(breaks_before_content(peer, "old", broken));
      // Closing inside a chunked body breaks the stream as surely as a reset.
      server.push(breaks_before_content(peer, "old2"));
      const std::string fresh = peer.metadata ? peer.metadata("new") : std::string();
      server.push(c.third_answers
                      ? ConnectionScript::stream(200, {fresh + peer.text("Hi") + peer.stop + peer.closing})
                      : breaks_before_content(peer, "old3"));
      auto stream = open(make(peer, server)).get();
      ASSERT_TRUE(stream) << stream.error().message;
      broken->open();
      expect_backoff(advance_short_wait(), milliseconds(500));
      expect_backoff(advance_short_wait(), seconds(1));
      const Events events = read_all(*stream);

      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 3u);
      for (const auto& request : requests) EXPECT_EQ(request.body, requests.front().body);
      // The providers that rebuild after a broken connection do so before each reconnect.
      const std::vector<bool> rebuilds = peer.rebuilds_after_broken_connection
                                             ? std::vector<bool>{false, false}
                                             : std::vector<bool>{};
      EXPECT_EQ(rebuilds_->caps(), rebuilds);
      if (c.third_answers) {
        // What the broken answers said before their content never arrives.
        EXPECT_EQ(text_of(events), "Hi");
        EXPECT_EQ(ids_of(events),
                  peer.metadata ? std::vector<std::string>{"new"} : std::vector<std::string>{});
        EXPECT_EQ(usage_of(events),
                  (std::vector<kernel::TokenUsage>{{.prompt = 3, .completion = 2}}));
        EXPECT_TRUE(errors_of(events).empty());
        EXPECT_TRUE(events.back().is<StreamEvent::Done>());
        continue;
      }
      ASSERT_EQ(events.size(), 1u);
      const std::vector<ProviderError> errors = errors_of(events);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].message.starts_with(
          "网络连接中断:远端关闭或重置了连接,自动重连 2 次后仍失败,可重试。详情: "))
          << errors[0].message;
      EXPECT_EQ(errors[0].code, "stream_transport_interrupted");
      EXPECT_FALSE(errors[0].retryable);
    }
  }
}

TEST_F(ProviderOpenTest, AReconnectThatFailsReportsTheBreak) {
  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    auto broken = std::make_shared<Gate>();
    server.push(breaks_before_content(peer, "old", broken));
    server.push(ConnectionScript::respond(400, R"({"error":{"type":"x","message":"no"}})"));
    auto stream = open(make(peer, server)).get();
    ASSERT_TRUE(stream) << stream.error().message;
    broken->open();
    (void)advance_short_wait();
    const std::vector<ProviderError> errors = errors_of(read_all(*stream));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("自动重连 1 次后仍失败"), std::string::npos)
        << errors[0].message;
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(ProviderOpenTest, AClientThatCannotBeRebuiltEndsTheStreamWhereAReconnectNeedsIt) {
  rebuild_fails_ = true;
  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    auto broken = std::make_shared<Gate>();
    server.push(breaks_before_content(peer, "old", broken));
    server.push(answer(peer));
    auto stream = open(make(peer, server)).get();
    ASSERT_TRUE(stream) << stream.error().message;
    broken->open();
    expect_backoff(advance_short_wait(), milliseconds(500));
    const Events events = read_all(*stream);
    if (peer.rebuilds_after_broken_connection) {
      // The rebuild's own failure is what the stream reports, and nothing is sent again.
      EXPECT_EQ(events, (Events{StreamEvent::Error{kBuildFailure}}));
      EXPECT_EQ(rebuilds_->caps(), std::vector<bool>{false});
      EXPECT_EQ(server.requests().size(), 1u);
      continue;
    }
    EXPECT_EQ(text_of(events), "Hi");
    EXPECT_EQ(rebuilds_->caps(), std::vector<bool>{});
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(ProviderOpenTest, ABreakAfterContentIsNotReplayed) {
  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    auto broken = std::make_shared<Gate>();
    server.push(
        ConnectionScript().read_request().head(200).chunk(peer.text("Hi")).wait(broken).reset());
    auto stream = open(make(peer, server)).get();
    ASSERT_TRUE(stream) << stream.error().message;
    broken->open();
    const Events events = read_all(*stream);
    EXPECT_EQ(text_of(events), "Hi");
    const std::vector<ProviderError> errors = errors_of(events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].message.starts_with("响应中断:为避免重复输出或工具执行,未自动重放"))
        << errors[0].message;
    EXPECT_EQ(errors[0].code, "stream_transport_interrupted");
    EXPECT_EQ(errors[0].http_status, std::nullopt);
    EXPECT_FALSE(errors[0].retryable);
    EXPECT_TRUE(events.back().is<StreamEvent::Error>());
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(ProviderOpenTest, TheStreamOutlivesTheTokenThatOpenedIt) {
  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    auto later = std::make_shared<Gate>();
    server.push(ConnectionScript()
                    .read_request()
                    .head(200)
                    .chunk(peer.text("Hel"))
                    .wait(later)
                    .chunk(peer.text("lo") + peer.stop + peer.closing)
                    .end_chunks());
    cancel_ = CancellationToken();
    auto stream = open(make(peer, server, {.header_timeout = seconds(90)})).get();
    ASSERT_TRUE(stream) << stream.error().message;
    // The kernel fires the opening token once `chat_stream` returned.
    cancel_.cancel();
    later->open();
    const Events events = read_all(*stream);
    EXPECT_EQ(text_of(events), "Hello");
    EXPECT_TRUE(errors_of(events).empty());
  }
}

TEST_F(ProviderOpenTest, SilentBodiesEndAtTheirLimitWithoutAReconnect) {
  struct Case {
    std::string_view name;
    // What comes before the silence: nothing, text, or what precedes the content.
    enum class Sent { Nothing, Text, Metadata } sent;
    Duration limit;
  };
  const Case cases[] = {
      {"before the first chunk", Case::Sent::Nothing, seconds(30)},
      {"after text", Case::Sent::Text, seconds(10)},
      // What waited for the first content goes with the stream.
      {"after what precedes the content only", Case::Sent::Metadata, seconds(10)},
  };
  for (const Peer& peer : peers()) {
    for (const Case& c : cases) {
      if (c.sent == Case::Sent::Metadata && !peer.metadata) continue;
      SCOPED_TRACE(std::string(peer.name) + ": " + std::string(c.name));
      LoopbackHttpServer server;
      ConnectionScript script = ConnectionScript().read_request().head(200);
      if (c.sent == Case::Sent::Text) script.chunk(peer.text("Hi"));
      if (c.sent == Case::Sent::Metadata) script.chunk(peer.metadata("m"));
      server.push(std::move(script.wait(std::make_shared<Gate>())));
      auto stream = open(make(peer, server,
                              {.first_chunk_timeout = seconds(30), .idle_timeout = seconds(10)}))
                        .get();
      ASSERT_TRUE(stream) << stream.error().message;
      auto rest = std::async(std::launch::async, [&] { return read_all(*stream); });
      // The limits differ, so that the wait shows which one applies; a wait shorter than the
      // first-chunk limit only starts once the chunk was read.
      if (c.limit < seconds(30)) {
        ASSERT_TRUE(clock_->wait_for_pending_before(clock_->now() + seconds(30)));
      }
      EXPECT_EQ(advance_short_wait(), c.limit);
      const Events events = rest.get();
      EXPECT_EQ(text_of(events), c.sent == Case::Sent::Text ? "Hi" : "");
      if (c.sent == Case::Sent::Metadata) {
        EXPECT_TRUE(ids_of(events).empty());
      }
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), StreamEvent(StreamEvent::Error{stream_idle_timeout_error()}));
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

TEST_F(ProviderOpenTest, EachChunkRestartsTheIdleLimit) {
  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    LoopbackHttpServer server;
    auto second = std::make_shared<Gate>();
    server.push(ConnectionScript()
                    .read_request()
                    .head(200)
                    .chunk(peer.text("Hi"))
                    .wait(second)
                    .chunk(peer.text(" there"))
                    .wait(std::make_shared<Gate>()));
    auto stream =
        open(make(peer, server, {.first_chunk_timeout = seconds(30), .idle_timeout = seconds(10)}))
            .get();
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(text_until(*stream, "Hi"), "Hi");
    ASSERT_TRUE(clock_->wait_for_pending(1));
    clock_->advance(seconds(9));
    second->open();
    EXPECT_EQ(text_until(*stream, " there"), " there");
    // A whole limit from the second chunk, not the second that was left of the first one's.
    EXPECT_EQ(advance_earliest_of(1), seconds(10));
    EXPECT_EQ(read_all(*stream), (Events{StreamEvent::Error{stream_idle_timeout_error()}}));
  }
}

}  // namespace
}  // namespace vintrel::provider
