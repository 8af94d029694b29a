/*
 * Checks the provider's configuration, its construction and the requests it sends. The first tests
 * only build objects and read them back; the later ones script answers on a loopback service, send
 * a request and then inspect both the result and what the service received. The fixture sends the
 * same messages and tool each time, so a test varies only the options, the effort support and the
 * scripted answers. The last test puts an agent on top of the provider to check how the two share
 * the handling of a rate limit.
 */
#include "engine/capabilities/provider/openai_compat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/provider/openai_compat_body.h"
#include "engine/kernel/agent/builder.h"
#include "engine/toolkit/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/provider_events.h"
#include "tests/support/real_time_limit.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LogCapture;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::read_all;
using kernel::ChatOptions;
using kernel::Message;
using kernel::ProviderStream;
using kernel::ReasoningEffort;
using kernel::StreamEvent;
using kernel::ToolDef;
using std::chrono::seconds;

// Only the key, base URL and model are given, so the other values are what a caller gets without
// asking. A changed default has to be changed here too.
TEST(OpenAiCompatConfigTest, HasItsDefaults) {
  const OpenAiCompatConfig config("sk-1", "https://api.example.com/v1", "gpt-4o-mini");
  EXPECT_EQ(config.api_key, "sk-1");
  EXPECT_EQ(config.base_url, "https://api.example.com/v1");
  EXPECT_EQ(config.model, "gpt-4o-mini");
  EXPECT_TRUE(config.effort_levels.empty());
  EXPECT_EQ(config.thinking_type, std::nullopt);
  EXPECT_EQ(config.thinking_keep, std::nullopt);
  EXPECT_EQ(config.user_agent, std::nullopt);
  EXPECT_EQ(config.wire_dump_dir, std::nullopt);
  EXPECT_EQ(config.max_tokens, std::nullopt);
  EXPECT_EQ(config.idle_timeout, seconds(120));
  EXPECT_EQ(config.first_chunk_timeout, seconds(120));
  EXPECT_EQ(config.connect_timeout, seconds(30));
  EXPECT_EQ(config.response_header_timeout, seconds(90));
  EXPECT_EQ(config.retry, RetryConfig{});
  EXPECT_EQ(config.signer, nullptr);
  EXPECT_EQ(config.context_window, 128000u);
  EXPECT_FALSE(config.supports_reasoning_effort);
  EXPECT_TRUE(config.supports_vision);
  EXPECT_EQ(config.reasoning_policy, std::nullopt);
  // The vision default is not a constant: it was true for the arguments above and is false for
  // these.
  EXPECT_FALSE(OpenAiCompatConfig("", "http://h", "acme/coder-7b").supports_vision);
}

TEST(OpenAiCompatProviderTest, EndpointIsTheBaseWithoutTrailingSlashes) {
  struct Case {
    const char* base;
    const char* endpoint;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1///", "https://api.example.com/v1/chat/completions"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/chat/completions"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/chat/completions"},
  };
  // Creation needs no connection: it succeeds although the test starts no service at these
  // addresses. Any number of trailing slashes is dropped, so the path is never joined with a
  // double slash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto provider = OpenAiCompatProvider::create(OpenAiCompatConfig("k", c.base, "m"));
    ASSERT_TRUE(provider) << provider.error().message;
    EXPECT_EQ((*provider)->endpoint(), c.endpoint);
  }
}

TEST(OpenAiCompatProviderTest, ReportsItsConfiguration) {
  OpenAiCompatConfig config("k", "https://api.moonshot.cn/v1", "some-model");
  config.context_window = 200000;
  config.effort_levels = {"low", "high"};
  config.supports_vision = false;
  // Passed as a copy, because the same configuration is changed and used again further down.
  auto provider = OpenAiCompatProvider::create(config);
  ASSERT_TRUE(provider) << provider.error().message;
  EXPECT_EQ((*provider)->model_name(), "some-model");
  EXPECT_EQ((*provider)->context_window(), 200000u);
  EXPECT_FALSE((*provider)->supports_vision());
  EXPECT_EQ((*provider)->effort_levels(), (std::vector<std::string>{"low", "high"}));
  // No policy was set, so this one is derived from the configuration. It is not the same for all:
  // the loopback provider further down is expected to use EchoWhenPresent.
  EXPECT_EQ((*provider)->reasoning_policy(), ReasoningPolicy::AlwaysEcho);
  EXPECT_FALSE((*provider)->reasoning_effort_disabled());

  // A policy that is set wins over the derived one, with the rest of the configuration unchanged.
  config.reasoning_policy = ReasoningPolicy::NeverEcho;
  auto fixed = OpenAiCompatProvider::create(config);
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->reasoning_policy(), ReasoningPolicy::NeverEcho);

  // A header value cannot contain a line break, so create itself must fail, instead of leaving the
  // error to the first request.
  config.user_agent = "bad\r\nagent";
  auto refused = OpenAiCompatProvider::create(config);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("http client build failed: "))
      << refused.error().message;
}

// Each test gets its own service, so recorded requests and scripted answers do not carry over
// between tests.
class OpenAiCompatStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<OpenAiCompatProvider> provider(bool supports_effort) {
    // The trailing slash is deliberate input: the service must still see /v1/chat/completions as
    // the target.
    OpenAiCompatConfig config("sk-test", server_.url("/v1/"), "qwen3-coder");
    config.supports_reasoning_effort = supports_effort;
    auto built = OpenAiCompatProvider::create(std::move(config));
    EXPECT_TRUE(built) << built.error().message;
    return *built;
  }

  Result<ProviderStream, ProviderError> request(OpenAiCompatProvider& provider,
                                                const ChatOptions& options) {
    return provider.chat_stream(messages_, tools_, options, CancellationToken());
  }

  LoopbackHttpServer server_;
  // The two messages and the one tool are also counted in the log line that a test below expects,
  // as "messages=2 tools=1".
  std::vector<Message> messages_ = {Message::system("be brief"), Message::user("hi")};
  std::vector<ToolDef> tools_ = {ToolDef{"read", "Reads", Json{{"type", "object"}}}};
};

TEST_F(OpenAiCompatStreamTest, SendsTheBuiltBodyWithTheFirstBoundSession) {
  // Has to exist before the request is sent, or the line with the request parameters would not be
  // captured.
  LogCapture logs;
  server_.push(ConnectionScript::stream(200, {"data: [DONE]\n\n"}));
  auto p = provider(false);
  p->bind_session_id("session-1");
  // The second binding must have no effect: the header checked below still carries session-1.
  p->bind_session_id("session-2");
  // The effort is asked for on purpose although this provider was built without support for it, so
  // that its absence from the body and "omitted" in the log prove something.
  const ChatOptions options{.max_output_tokens = 512, .reasoning_effort = ReasoningEffort::High};

  auto stream = request(*p, options);
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(read_all(*stream), std::vector<StreamEvent>{StreamEvent::Done{}});

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(sent.header("x-vintrel-session-id"), "session-1");
  const Json body = Json::parse(sent.body);
  // The expected body comes from the same builder the provider relies on, so this checks that the
  // right model, options, policy and field reach it, not the format of the body itself.
  EXPECT_EQ(body,
            build_request_body("qwen3-coder", messages_, tools_, options, p->config(),
                               ReasoningPolicy::EchoWhenPresent, ReasoningField::ReasoningContent));
  // Without support for it, the effort is never sent.
  EXPECT_FALSE(body.contains("reasoning_effort"));
  // A count of exactly one also catches a line logged twice. The logged size is compared with the
  // body the service received, so it has to be the size actually sent.
  EXPECT_EQ(logs.count("provider request parameters request_id="), 1u);
  EXPECT_EQ(logs.count(" model=qwen3-coder reasoning_effort=omitted thinking_type=omitted "
                       "request_bytes=" +
                       std::to_string(sent.body.size()) + " messages=2 tools=1"),
            1u);
}

TEST_F(OpenAiCompatStreamTest, RateLimitLeftToTheCallerComesBackAtOnce) {
  server_.push(ConnectionScript::respond(429, "slow down", {{"Retry-After", "20"}}));
  auto p = provider(false);
  // With this option the 429 is returned after a single attempt. It is still marked retryable and
  // carries the 20 seconds from Retry-After, so the caller can do the waiting.
  auto stream = request(*p, ChatOptions{.leave_rate_limits_to_caller = true});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (ProviderError{.message = "HTTP 429: slow down",
                                           .http_status = 429,
                                           .retry_after = 20,
                                           .attempts = 1,
                                           .retryable = true}));
}

TEST_F(OpenAiCompatStreamTest, RefusedReasoningEffortIsSwitchedOffForLaterRequests) {
  // Both spellings of the parameter count as a refusal of the effort; the third row is a 400 about
  // something else and must leave the effort on.
  struct Case {
    const char* name;
    std::string refusal;
    bool switches_off;
  };
  const Case cases[] = {
      {"names the parameter",
       R"({"error":{"message":"Unrecognized request argument supplied: reasoning_effort"}})", true},
      {"names it in camel case", R"({"error":"unknown field reasoningEffort"})", true},
      {"another bad request", R"({"error":"messages must not be empty"})", false},
  };
  const ChatOptions options{.reasoning_effort = ReasoningEffort::High};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by all cases and keeps recording, so each case counts from here: its
    // requests are at before, before + 1 and before + 2.
    const std::size_t before = server_.requests().size();
    // The three answers are used up in the order they are pushed, one per request below: refusal,
    // finished stream, refusal. A silent retry by the provider would take the next answer and
    // upset the sequence.
    server_.push(ConnectionScript::respond(400, c.refusal));
    server_.push(ConnectionScript::stream(200, {"data: [DONE]\n\n"}));
    server_.push(ConnectionScript::respond(400, c.refusal));
    // A new provider for each case, because the switch belongs to the provider and would otherwise
    // stay off for the cases that follow.
    auto p = provider(true);

    auto first = request(*p, options);
    ASSERT_FALSE(first);
    if (c.switches_off) {
      // The service's own text is replaced by a fixed one here, while other bad requests keep
      // theirs behind "HTTP 400: ".
      EXPECT_EQ(first.error(), (ProviderError{.message = std::string(kReasoningEffortRefusedText),
                                              .http_status = 400}));
    } else {
      EXPECT_EQ(first.error().message.rfind("HTTP 400: ", 0), 0u) << first.error().message;
      EXPECT_EQ(first.error().attempts, 1u);
    }
    EXPECT_EQ(p->reasoning_effort_disabled(), c.switches_off);

    auto second = request(*p, options);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(read_all(*second), std::vector<StreamEvent>{StreamEvent::Done{}});

    // Once off, a further refusal is passed on as the service gave it.
    auto third = request(*p, options);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().http_status, 400);
    EXPECT_NE(third.error().message, kReasoningEffortRefusedText);
    EXPECT_EQ(third.error().attempts, 1u);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size() - before, 3u);
    EXPECT_EQ(Json::parse(requests[before].body).value("reasoning_effort", ""), "high");
    // The options are the same for each request, so a missing effort in the second one can only
    // come from the switch.
    EXPECT_EQ(Json::parse(requests[before + 1].body).contains("reasoning_effort"), !c.switches_off);
  }
}

TEST_F(OpenAiCompatStreamTest, AgentHearsOfARateLimitWithTheServersWait) {
  server_.push(ConnectionScript::respond(429, "slow down", {{"Retry-After", "20"}}));
  kernel::AgentBuilder builder;
  // Nothing advances this clock, so a wait of 20 seconds measured on it cannot run out during the
  // test and lead to a second request.
  builder.clock = std::make_shared<ManualClock>();
  builder.system_prompt = "You are terse.";
  auto agent = std::move(builder)
                   .provider(provider(false))
                   .tools(kernel::ToolRegistry().mount({}))
                   .session_id("sess-7")
                   .build();
  ASSERT_TRUE(agent) << agent.error().message;
  kernel::AgentHandle session = std::move(*agent).spawn();
  (void)session.commands.send(kernel::AgentCommand::SendMessage{"hello", {}});

  std::optional<kernel::AgentEvent::RateLimited> limited;
  while (!limited) {
    // The limit runs on the real clock, since the agent's clock stands still and would never end
    // the wait if no event came.
    auto event = session.events.receive_for(Clock::real(), kelvane::testing::kRealTimeLimit);
    ASSERT_TRUE(event) << "no event";
    // A turn that completes first means the limit was never reported; failing here names the stop
    // reason instead of waiting for the time limit.
    if (const auto* e = event->get_if<kernel::AgentEvent::TurnComplete>()) {
      FAIL() << "the turn ended: " << kernel::stop_reason_name(e->stop_reason);
    }
    if (const auto* e = event->get_if<kernel::AgentEvent::RateLimited>()) limited = *e;
  }
  EXPECT_EQ(limited->secs_until_reset, 20u);

  // The provider left the answer to the agent: it sent the request once.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The test binds no session on the provider itself, so the id in the header must have come from
  // the agent.
  EXPECT_EQ(requests[0].header("x-vintrel-session-id"), "sess-7");
  EXPECT_EQ(Json::parse(requests[0].body)["messages"], Json::parse(R"([
      {"role":"system","content":"You are terse."},{"role":"user","content":"hello"}])"));
}

}  // namespace
}  // namespace vintrel::provider
