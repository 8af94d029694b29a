#include "engine/capabilities/provider/ollama.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/agent/builder.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/provider/note_tool.h"
#include "tests/support/agent_events.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/provider_events.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kelvane::testing::all_of;
using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::read_all;
using kelvane::testing::RecordedRequest;
using kelvane::testing::WatchedClock;
using kernel::ChatOptions;
using kernel::Message;
using kernel::ProviderStream;
using kernel::StreamEvent;
using kernel::ToolDef;
using std::chrono::seconds;
using Events = std::vector<StreamEvent>;
using testing::NoteTool;

// A generous real-time guard, so that a broken test fails instead of hanging.

constexpr std::string_view kTextLine =
    R"({"model":"m","message":{"role":"assistant","content":"Hello"},"done":false})"
    "\n";
constexpr std::string_view kDoneLine =
    R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":12,"eval_count":3})"
    "\n";

std::string text_line(std::string_view text) {
  return json::dump(Json{{"model", "m"},
                         {"message", {{"role", "assistant"}, {"content", std::string(text)}}},
                         {"done", false}}) +
         "\n";
}

std::string tool_call_line(std::string_view name, const Json& arguments) {
  return json::dump(Json{
             {"model", "m"},
             {"message",
              {{"role", "assistant"},
               {"content", ""},
               {"tool_calls",
                Json::array({Json{
                    {"function", {{"name", std::string(name)}, {"arguments", arguments}}}}})}}},
             {"done", false}}) +
         "\n";
}

std::string done_line(std::string_view reason) {
  return json::dump(Json{{"model", "m"},
                         {"message", {{"role", "assistant"}, {"content", ""}}},
                         {"done", true},
                         {"done_reason", std::string(reason)},
                         {"prompt_eval_count", 20},
                         {"eval_count", 5}}) +
         "\n";
}

const ProviderError* error_of(const Events& events) {
  for (const StreamEvent& event : events) {
    if (const auto* error = event.get_if<StreamEvent::Error>()) return &error->error;
  }
  return nullptr;
}

TEST(OllamaConfigTest, HasItsDefaults) {
  const OllamaConfig config("http://127.0.0.1:11434", "llava:13b");
  EXPECT_EQ(config.api_key, "");
  EXPECT_EQ(config.model, "llava:13b");
  EXPECT_TRUE(config.effort_levels.empty());
  EXPECT_EQ(config.user_agent, std::nullopt);
  EXPECT_EQ(config.wire_dump_dir, std::nullopt);
  EXPECT_EQ(config.num_predict, std::nullopt);
  EXPECT_EQ(config.num_ctx, std::nullopt);
  EXPECT_EQ(config.idle_timeout, seconds(120));
  EXPECT_EQ(config.first_chunk_timeout, seconds(120));
  EXPECT_EQ(config.connect_timeout, seconds(30));
  EXPECT_EQ(config.retry, RetryConfig{});
  EXPECT_EQ(config.context_window, 8192u);
  EXPECT_TRUE(config.supports_vision);
  EXPECT_FALSE(config.think);
  EXPECT_FALSE(OllamaConfig("http://h", "llama3.1:8b").supports_vision);
}

TEST(OllamaProviderInterfaceTest, ReportsItsConfiguration) {
  OllamaConfig config("http://127.0.0.1:11434//", "qwen3:8b");
  config.context_window = 32768;
  config.effort_levels = {"low", "high"};
  auto provider = OllamaProvider::create(config);
  ASSERT_TRUE(provider) << provider.error().message;
  EXPECT_EQ((*provider)->chat_url(), "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ((*provider)->model_name(), "qwen3:8b");
  EXPECT_EQ((*provider)->context_window(), 32768u);
  EXPECT_FALSE((*provider)->supports_vision());
  EXPECT_EQ((*provider)->effort_levels(), (std::vector<std::string>{"low", "high"}));

  OllamaConfig broken("http://h", "m");
  broken.user_agent = "bad\r\nagent";
  auto refused = OllamaProvider::create(broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("http client build failed: "))
      << refused.error().message;
}

class OllamaProviderTest : public ::testing::Test {
 protected:
  // Time starts past zero, so that an unlimited body wait (Duration::max()) sets no deadline at
  // all instead of one at the very end of time.
  OllamaProviderTest() { clock_->advance(seconds(1)); }

  OllamaConfig config(std::string model = "llama3.1:8b") {
    OllamaConfig c(server_.url("/"), std::move(model));
    c.clock = clock_;
    // No body wait is pending on the clock unless a test sets one: the only waits are back-offs.
    c.first_chunk_timeout = Duration::max();
    c.idle_timeout = Duration::max();
    return c;
  }

  static std::shared_ptr<OllamaProvider> make(OllamaConfig c) {
    auto provider = OllamaProvider::create(std::move(c));
    EXPECT_TRUE(provider) << provider.error().message;
    return provider ? *provider : nullptr;
  }

  std::future<Result<ProviderStream, ProviderError>>
  open(std::shared_ptr<OllamaProvider> provider, ChatOptions options = {},
       std::vector<Message> messages = {Message::user("hi")}) {
    return std::async(std::launch::async, [this, provider, options, messages] {
      return provider->chat_stream(messages, std::vector<ToolDef>{}, options, cancel_);
    });
  }

  // Moves the clock to the next pending wait, which must be the only one.
  Duration advance_to_wait() {
    EXPECT_TRUE(clock_->wait_for_pending(1));
    const std::vector<TimePoint> pending = clock_->pending();
    EXPECT_EQ(pending.size(), 1u);
    if (pending.empty()) return {};
    const Duration wait = pending.front() - clock_->now();
    clock_->advance(wait);
    return wait;
  }

  LoopbackHttpServer server_;
  std::shared_ptr<WatchedClock> clock_ = std::make_shared<WatchedClock>();
  CancellationToken cancel_;
};

TEST_F(OllamaProviderTest, PostsTheBodyWithItsHeaders) {
  struct Case {
    const char* name;
    std::string api_key;
    std::vector<std::string> bindings;
    std::optional<std::string> authorization;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {"key and session", "sk-test", {"sess-1", "sess-2"}, "Bearer sk-test", "sess-1"},
      {"neither", "", {}, std::nullopt, std::nullopt},
      {"empty session bound first", "", {"", "sess-3"}, std::nullopt, std::nullopt},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::stream(200, {std::string(kDoneLine)}));
    OllamaConfig cfg = config();
    cfg.api_key = c.api_key;
    auto provider = make(cfg);
    for (const std::string& id : c.bindings) provider->bind_session_id(id);
    auto stream = open(provider).get();
    ASSERT_TRUE(stream) << stream.error().message;
    (void)read_all(*stream);

    ASSERT_TRUE(server_.wait_for_requests(++seen));
    const RecordedRequest request = server_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/chat");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "vintrel");
    EXPECT_EQ(request.header("authorization"), c.authorization);
    EXPECT_EQ(request.header("x-vintrel-session-id"), c.session);
    EXPECT_EQ(Json::parse(request.body),
              build_request_body(cfg, std::vector<Message>{Message::user("hi")}, {}, {}));
  }
}

TEST_F(OllamaProviderTest, StreamsTheDecodedEvents) {
  server_.push(
      ConnectionScript::stream(200, {R"({"message":{"content":"","thinking":"hm"},"done":false})"
                                     "\n{\"message\":{\"content\":\"Hel",
                                     "lo\"},\"done\":false}\n", std::string(kDoneLine)}));
  auto stream = open(make(config())).get();
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(read_all(*stream),
            (Events{StreamEvent::ReasoningDelta{"hm"}, StreamEvent::TextDelta{"Hello"},
                    StreamEvent::Usage{{.prompt = 12, .completion = 3}}, StreamEvent::Done{}}));
}

TEST_F(OllamaProviderTest, ErrorLinesNeverShowTheKey) {
  server_.push(ConnectionScript::stream(200, {R"({"error":"token sk-secret is not allowed here"})"
                                              "\n",
                                              std::string(kDoneLine)}));
  OllamaConfig cfg = config();
  cfg.api_key = "sk-secret";
  auto stream = open(make(cfg)).get();
  ASSERT_TRUE(stream) << stream.error().message;
  const Events events = read_all(*stream);
  const ProviderError* error = error_of(events);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "provider error: token *** is not allowed here");
  EXPECT_TRUE(events.back().is<StreamEvent::Done>());
}

TEST_F(OllamaProviderTest, KeepsToolCallIdsUniqueAcrossStreams) {
  auto provider = make(config());
  std::vector<std::string> ids;
  for (int round = 0; round < 2; ++round) {
    server_.push(ConnectionScript::stream(
        200, {tool_call_line("read", Json{{"path", "a"}}), done_line("stop")}));
    auto stream = open(provider).get();
    ASSERT_TRUE(stream) << stream.error().message;
    for (const StreamEvent& event : read_all(*stream)) {
      if (const auto* call = event.get_if<StreamEvent::ToolCall>()) ids.push_back(call->id);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ollama_call_0", "ollama_call_1"}));
}

TEST_F(OllamaProviderTest, ExplainsAFinalStatus) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string message;
    bool retryable;
  };
  const Case cases[] = {
      {"unauthorized, key masked", 401, R"({"error":"invalid key sk-secret"})",
       "API key 未授权或已失效（HTTP 401）：invalid key ***", false},
      {"missing model", 404, R"({"error":"model \"x\" not found, try pulling it first"})",
       "HTTP 404: model \"x\" not found, try pulling it first", false},
      {"plain body", 500, "<html>oops</html>", "HTTP 500: <html>oops</html>", true},
      {"long body is cut", 400, std::string(3000, 'e'),
       "HTTP 400: " + std::string(2048, 'e') + "\xE2\x80\xA6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::respond(c.status, c.body));
    OllamaConfig cfg = config();
    cfg.api_key = "sk-secret";
    cfg.retry.max_attempts = 1;
    auto result = open(make(cfg)).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (ProviderError{.message = c.message,
                                             .http_status = c.status,
                                             .attempts = 1,
                                             .retryable = c.retryable}));
  }
}

TEST_F(OllamaProviderTest, EveryEndOfTheBodyEndsTheAnswer) {
  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    Events expected;
  };
  const std::string unterminated_done(kDoneLine.substr(0, kDoneLine.size() - 1));
  const Case cases[] = {
      {"without a done line",
       {std::string(kTextLine)},
       {StreamEvent::TextDelta{"Hello"}, StreamEvent::Done{}}},
      {"a last line without a line feed is not read",
       {std::string(kTextLine), unterminated_done},
       {StreamEvent::TextDelta{"Hello"}, StreamEvent::Done{}}},
      {"an empty body", {}, {StreamEvent::Done{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::stream(200, c.chunks));
    auto stream = open(make(config())).get();
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(read_all(*stream), c.expected);
  }
}

TEST_F(OllamaProviderTest, ContentModerationIsExplained) {
  const kelvane::testing::ScopedLocale english(i18n::Locale::English);
  server_.push(ConnectionScript::respond(
      400, R"({"error":"content_filter: output data may contain inappropriate content"})"));
  OllamaConfig cfg = config();
  cfg.retry.max_attempts = 1;
  auto result = open(make(cfg)).get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("blocked this reply"), std::string::npos)
      << result.error().message;
}

// ---- a whole agent turn against the loopback server ----

class OllamaAgentTest : public OllamaProviderTest {
 protected:
  void SetUp() override {
    kernel::ToolRegistry registry;
    registry.register_tool(tool_);
    kernel::AgentBuilder builder;
    builder.clock = std::make_shared<ManualClock>();
    builder.system_prompt = "You are terse.";
    auto agent = std::move(builder)
                     .provider(make(config("qwen3:8b")))
                     .tools(registry.mount({"read_note"}))
                     .session_id("sess-42")
                     .build();
    ASSERT_TRUE(agent) << agent.error().message;
    session_.emplace(std::move(*agent).spawn());
  }

  void TearDown() override { session_.reset(); }

  // The next event; a failed wait fails the test.
  std::optional<kernel::AgentEvent> next_event() {
    auto event = session_->events.receive_for(Clock::real(), kelvane::testing::kRealTimeLimit);
    EXPECT_TRUE(event) << "no event";
    if (!event) return std::nullopt;
    return std::move(*event);
  }

  // Events up to and including the turn's end; `on_open` runs at the first StreamOpened.
  std::vector<kernel::AgentEvent> until_turn_complete(const std::function<void()>& on_open = {}) {
    std::vector<kernel::AgentEvent> events;
    bool opened = false;
    while (auto event = next_event()) {
      if (event->is<kernel::AgentEvent::StreamOpened>() && !opened && on_open) {
        opened = true;
        on_open();
      }
      events.push_back(*event);
      if (event->is<kernel::AgentEvent::TurnComplete>()) break;
    }
    return events;
  }

  std::shared_ptr<NoteTool> tool_ = std::make_shared<NoteTool>();
  std::optional<kernel::AgentHandle> session_;
};

TEST_F(OllamaAgentTest, RunsAToolTurnAndReportsABrokenReply) {
  using kernel::AgentEvent;
  // Round 1 breaks before anything arrived and is sent again; the second try asks for the tool.
  auto broken = std::make_shared<Gate>();
  server_.push(ConnectionScript().read_request().head(200).wait(broken).reset());
  server_.push(ConnectionScript::stream(
      200, {tool_call_line("read_note", Json{{"name", "todo"}}), done_line("stop")}));
  // Round 2 answers and stops at the output limit; the kernel asks round 3 to go on.
  server_.push(ConnectionScript::stream(
      200, {text_line("The note says: "), text_line("buy milk."), done_line("length")}));
  server_.push(ConnectionScript::stream(200, {text_line(" Done."), done_line("stop")}));

  (void)session_->commands.send(kernel::AgentCommand::SendMessage{"What does the note say?", {}});
  const std::vector<AgentEvent> turn = until_turn_complete([&] {
    broken->open();
    (void)advance_to_wait();
  });

  EXPECT_EQ(tool_->calls(), (std::vector<std::string>{R"({"name":"todo"})"}));
  const auto results = all_of<AgentEvent::ToolCallResult>(turn);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result.call_id, "ollama_call_0");
  EXPECT_EQ(results[0].result.output, "note: buy milk");
  std::string text;
  for (const auto& delta : all_of<AgentEvent::TextDelta>(turn)) text += delta.text;
  EXPECT_EQ(text, "The note says: buy milk. Done.");
  EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
  const auto usage = all_of<AgentEvent::Usage>(turn);
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0].meta.finish_reason, "tool_calls");
  EXPECT_EQ(usage[1].meta.finish_reason, "length");
  EXPECT_EQ(usage[1].meta.tokens, (kernel::TokenUsage{.prompt = 20, .completion = 5}));
  EXPECT_EQ(usage[2].meta.finish_reason, "stop");
  EXPECT_EQ(all_of<AgentEvent::OutputLimitContinued>(turn).size(), 1u);
  ASSERT_FALSE(all_of<AgentEvent::TurnComplete>(turn).empty());
  EXPECT_EQ(all_of<AgentEvent::TurnComplete>(turn).back().stop_reason, kernel::StopReason::Stopped);

  const std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.header("x-vintrel-session-id"), "sess-42");
  }
  EXPECT_EQ(Json::parse(requests[2].body)["messages"], Json::parse(R"([
      {"role":"system","content":"You are terse."},
      {"role":"user","content":"What does the note say?"},
      {"role":"assistant","content":"","tool_calls":[
        {"function":{"name":"read_note","arguments":{"name":"todo"}}}]},
      {"role":"tool","content":"note: buy milk"}])"));
  // The cut reply is kept and followed by the engine's request to go on.
  const Json continued = Json::parse(requests[3].body)["messages"];
  ASSERT_EQ(continued.size(), 6u);
  EXPECT_EQ(continued[4], (Json{{"role", "assistant"}, {"content", "The note says: buy milk."}}));
  EXPECT_EQ(continued[5]["role"], "user");
  EXPECT_NE(continued[5]["content"].get<std::string>().find("Output limit hit"), std::string::npos);

  // The next turn's reply breaks after its first words: the provider reports the interrupted
  // text, and the kernel continues the reply once instead of ending the turn on it.
  auto cut = std::make_shared<Gate>();
  server_.push(
      ConnectionScript().read_request().head(200).chunk(text_line("Half an")).wait(cut).reset());
  server_.push(ConnectionScript::stream(200, {text_line(" answer."), done_line("stop")}));
  (void)session_->commands.send(kernel::AgentCommand::SendMessage{"And the other note?", {}});
  std::vector<AgentEvent> second;
  while (auto event = next_event()) {
    second.push_back(*event);
    if (event->is<AgentEvent::TextDelta>()) cut->open();
    if (event->is<AgentEvent::TurnComplete>()) break;
  }
  std::string continued_text;
  for (const auto& delta : all_of<AgentEvent::TextDelta>(second)) continued_text += delta.text;
  EXPECT_EQ(continued_text, "Half an answer.");
  EXPECT_TRUE(all_of<AgentEvent::Error>(second).empty());
  const auto recovery = all_of<AgentEvent::StreamRecovery>(second);
  ASSERT_EQ(recovery.size(), 2u);
  EXPECT_FALSE(recovery[0].done);
  EXPECT_TRUE(recovery[1].done);
  EXPECT_EQ(server_.requests().size(), 6u);
}

}  // namespace
}  // namespace vintrel::provider
