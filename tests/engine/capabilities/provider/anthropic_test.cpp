#include "engine/capabilities/provider/anthropic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/provider/anthropic_body.h"
#include "engine/kernel/agent/builder.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/provider/note_tool.h"
#include "tests/support/agent_events.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/sse_data.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kelvane::testing::all_of;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::RecordedRequest;
using kelvane::testing::WatchedClock;
using kernel::AgentEvent;
using kernel::Message;
using kernel::ToolDef;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::NoteTool;

TEST(AnthropicConfigTest, HasItsDefaults) {
  const AnthropicConfig config("sk-ant", "https://api.anthropic.com", "claude-sonnet-4-5");
  EXPECT_EQ(config.api_key, "sk-ant");
  EXPECT_EQ(config.base_url, "https://api.anthropic.com");
  EXPECT_EQ(config.model, "claude-sonnet-4-5");
  EXPECT_EQ(config.anthropic_version, "2023-06-01");
  EXPECT_TRUE(config.effort_levels.empty());
  EXPECT_EQ(config.user_agent, std::nullopt);
  EXPECT_EQ(config.wire_dump_dir, std::nullopt);
  EXPECT_EQ(config.idle_timeout, seconds(120));
  EXPECT_EQ(config.first_chunk_timeout, seconds(120));
  EXPECT_EQ(config.connect_timeout, seconds(30));
  EXPECT_EQ(config.response_header_timeout, seconds(90));
  EXPECT_EQ(config.retry, RetryConfig{});
  EXPECT_EQ(config.context_window, 200000u);
  EXPECT_EQ(config.max_tokens, 4096u);
  EXPECT_TRUE(config.supports_vision);
  EXPECT_FALSE(config.thinking);
  EXPECT_FALSE(config.send_temperature);
  EXPECT_FALSE(AnthropicConfig("k", "http://h", "text-only-model").supports_vision);
}

TEST(AnthropicProviderInterfaceTest, ReportsItsConfiguration) {
  AnthropicConfig config("k", "http://127.0.0.1:8080/", "claude-x");
  config.context_window = 1000;
  config.effort_levels = {"low", "max"};
  auto provider = AnthropicProvider::create(config);
  ASSERT_TRUE(provider) << provider.error().message;
  EXPECT_EQ((*provider)->endpoint(), "http://127.0.0.1:8080/v1/messages");
  EXPECT_EQ((*provider)->model_name(), "claude-x");
  EXPECT_EQ((*provider)->context_window(), 1000u);
  EXPECT_EQ((*provider)->supports_vision(), config.supports_vision);
  EXPECT_EQ((*provider)->effort_levels(), (std::vector<std::string>{"low", "max"}));

  AnthropicConfig broken("k", "http://h", "m");
  broken.user_agent = "bad\r\nagent";
  auto refused = AnthropicProvider::create(broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("http client build failed: "))
      << refused.error().message;
}

TEST(AnthropicEndpointTest, RemovesOnlyTrailingSlashes) {
  struct Case {
    const char* base;
    const char* endpoint;
  };
  for (const Case& c : {Case{"http://127.0.0.1:9/", "http://127.0.0.1:9/v1/messages"},
                        Case{"https://h///", "https://h/v1/messages"},
                        Case{"https://h/v1", "https://h/v1/v1/messages"}}) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(anthropic::messages_endpoint(c.base), c.endpoint);
  }
}

TEST(AnthropicErrorObjectTest, ReadsMessageAndType) {
  struct Case {
    const char* name;
    Json error;
    std::string message;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"type and message", Json::parse(R"({"type":"not_found_error","message":"no model"})"),
       "[not_found_error] no model", "not_found_error"},
      {"trimmed, no type", Json::parse(R"({"message":"  spaced out \n"})"), "spaced out",
       std::nullopt},
      {"empty type", Json::parse(R"({"type":"","message":"m"})"), "m", std::nullopt},
      {"numeric type", Json::parse(R"({"type":5,"message":"m"})"), "m", std::nullopt},
      {"a string instead of an object", Json("boom"), "", std::nullopt},
      {"long message is cut", Json{{"message", std::string(3000, 'x')}},
       std::string(2048, 'x') + "\xE2\x80\xA6", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anthropic::parse_error_obj(c.error), c.message);
    EXPECT_EQ(anthropic::error_type(c.error), c.type);
  }
}

// ---- requests against the loopback server ----

const std::string kDone =
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{"
    "\"output_tokens\":1}}\n\ndata: {\"type\":\"message_stop\"}\n\n";

class AnthropicProviderTest : public ::testing::Test {
 protected:
  AnthropicProviderTest() { clock_->advance(seconds(1)); }

  AnthropicConfig config() {
    AnthropicConfig c("sk-ant-test", server_.url("/"), "claude-x");
    c.clock = clock_;
    // No wait is pending on the clock but the back-offs.
    c.response_header_timeout = Duration::max();
    c.first_chunk_timeout = Duration::max();
    c.idle_timeout = Duration::max();
    return c;
  }

  static std::shared_ptr<AnthropicProvider> make(AnthropicConfig c) {
    auto provider = AnthropicProvider::create(std::move(c));
    EXPECT_TRUE(provider) << provider.error().message;
    return provider ? *provider : nullptr;
  }

  Duration advance_to_wait() {
    EXPECT_TRUE(clock_->wait_for_pending(1));
    const std::vector<TimePoint> pending = clock_->pending();
    if (pending.empty()) return {};
    const Duration wait = pending.front() - clock_->now();
    clock_->advance(wait);
    return wait;
  }

  LoopbackHttpServer server_;
  std::shared_ptr<WatchedClock> clock_ = std::make_shared<WatchedClock>();
};

TEST_F(AnthropicProviderTest, SendsTheBuiltBodyWithTheFirstBoundSession) {
  struct Case {
    const char* name;
    std::vector<std::string> bindings;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {"first binding wins", {"sess-1", "sess-2"}, "sess-1"},
      {"unbound", {}, std::nullopt},
      {"empty first binding", {"", "sess-3"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript::stream(200, {kDone}));
    auto provider = make(config());
    for (const std::string& id : c.bindings) provider->bind_session_id(id);
    const std::vector<Message> messages = {Message::user("hi")};
    auto stream = provider->chat_stream(messages, std::vector<ToolDef>{}, {}, CancellationToken());
    ASSERT_TRUE(stream) << stream.error().message;
    const RecordedRequest request = server_.requests().back();
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), "sk-ant-test");
    EXPECT_EQ(request.header("user-agent"), "vintrel");
    EXPECT_EQ(request.header("x-vintrel-session-id"), c.session);
    EXPECT_EQ(request.body,
              json::dump(anthropic::build_request_body(provider->config(), messages, {}, {})));
  }
}

// ---- a whole agent turn against the loopback server ----

std::string sse(const Json& payload) {
  return kelvane::testing::sse_data(json::dump(payload));
}

std::string message_start(std::string_view id) {
  return sse(Json{{"type", "message_start"},
                  {"message", {{"id", std::string(id)}, {"usage", {{"input_tokens", 30}}}}}});
}

std::string text_answer(std::string_view text, std::string_view stop_reason) {
  return message_start("msg_text") +
         sse(Json{{"type", "content_block_start"},
                  {"index", 0},
                  {"content_block", {{"type", "text"}, {"text", ""}}}}) +
         sse(Json{{"type", "content_block_delta"},
                  {"index", 0},
                  {"delta", {{"type", "text_delta"}, {"text", std::string(text)}}}}) +
         sse(Json{{"type", "content_block_stop"}, {"index", 0}}) +
         sse(Json{{"type", "message_delta"},
                  {"delta", {{"stop_reason", std::string(stop_reason)}}},
                  {"usage", {{"output_tokens", 8}}}}) +
         sse(Json{{"type", "message_stop"}});
}

std::string tool_answer() {
  return message_start("msg_tool") +
         sse(Json{
             {"type", "content_block_start"},
             {"index", 0},
             {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read_note"}}}}) +
         sse(Json{{"type", "content_block_delta"},
                  {"index", 0},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"name\":"}}}}) +
         sse(Json{{"type", "content_block_delta"},
                  {"index", 0},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"todo\"}"}}}}) +
         sse(Json{{"type", "content_block_stop"}, {"index", 0}}) +
         sse(Json{{"type", "message_delta"},
                  {"delta", {{"stop_reason", "tool_use"}}},
                  {"usage", {{"output_tokens", 12}}}}) +
         sse(Json{{"type", "message_stop"}});
}

TEST_F(AnthropicProviderTest, AnAgentRunsAToolTurnWithRetriesReconnectsAndAContinuation) {
  auto tool = std::make_shared<NoteTool>();
  kernel::ToolRegistry registry;
  registry.register_tool(tool);
  kernel::AgentBuilder builder;
  builder.clock = std::make_shared<ManualClock>();
  builder.system_prompt = "You are terse.";
  auto agent = std::move(builder)
                   .provider(make(config()))
                   .tools(registry.mount({"read_note"}))
                   .session_id("sess-42")
                   .build();
  ASSERT_TRUE(agent) << agent.error().message;
  kernel::AgentHandle session = std::move(*agent).spawn();

  // Round 1: the service is overloaded once, then its answer breaks before any content and is
  // opened again; the second answer asks for the tool.
  server_.push(ConnectionScript::respond(529, R"({"error":{"type":"overloaded_error"}})"));
  server_.push(
      ConnectionScript().read_request().head(200).chunk(message_start("msg_lost")).close());
  server_.push(ConnectionScript::stream(200, {tool_answer()}));
  // Round 2 is cut by the output limit and continued in round 3.
  server_.push(ConnectionScript::stream(200, {text_answer("The note says: ", "max_tokens")}));
  server_.push(ConnectionScript::stream(200, {text_answer("buy milk.", "end_turn")}));

  auto waits = std::async(std::launch::async, [&] {
    return std::vector<Duration>{advance_to_wait(), advance_to_wait()};
  });
  (void)session.commands.send(kernel::AgentCommand::SendMessage{"What does the note say?", {}});
  std::vector<AgentEvent> turn;
  while (true) {
    auto event = session.events.receive_for(Clock::real(), kelvane::testing::kRealTimeLimit);
    ASSERT_TRUE(event) << "no event";
    turn.push_back(*event);
    if (event->is<AgentEvent::TurnComplete>()) break;
  }
  // The open's back-off after the 529, then the reconnect's.
  for (const Duration wait : waits.get()) {
    EXPECT_GE(wait, milliseconds(375));
    EXPECT_LT(wait, milliseconds(625));
  }

  EXPECT_EQ(tool->calls(), (std::vector<std::string>{R"({"name":"todo"})"}));
  const auto results = all_of<AgentEvent::ToolCallResult>(turn);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result.call_id, "toolu_1");
  std::string text;
  for (const auto& delta : all_of<AgentEvent::TextDelta>(turn)) text += delta.text;
  EXPECT_EQ(text, "The note says: buy milk.");
  EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
  EXPECT_EQ(all_of<AgentEvent::OutputLimitContinued>(turn).size(), 1u);
  const auto usage = all_of<AgentEvent::Usage>(turn);
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0].meta.finish_reason, "tool_calls");
  EXPECT_EQ(usage[0].meta.provider_response_id, "msg_tool");
  EXPECT_EQ(usage[1].meta.finish_reason, "length");
  EXPECT_EQ(usage[2].meta.finish_reason, "stop");
  EXPECT_EQ(usage[2].meta.tokens, (kernel::TokenUsage{.prompt = 30, .completion = 8}));
  EXPECT_EQ(all_of<AgentEvent::TurnComplete>(turn).back().stop_reason, kernel::StopReason::Stopped);

  const std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[1].body, requests[2].body);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.header("x-vintrel-session-id"), "sess-42");
  }
  const Json second_round = Json::parse(requests[3].body);
  EXPECT_EQ(second_round["system"][0]["text"], "You are terse.");
  EXPECT_EQ(second_round["tools"][0]["name"], "read_note");
  const Json& messages = second_round["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["content"], "What does the note say?");
  EXPECT_EQ(messages[1]["content"][0]["type"], "tool_use");
  EXPECT_EQ(messages[1]["content"][0]["id"], "toolu_1");
  EXPECT_EQ(messages[1]["content"][0]["input"], (Json{{"name", "todo"}}));
  EXPECT_EQ(messages[2]["role"], "user");
  EXPECT_EQ(messages[2]["content"][0]["type"], "tool_result");
  EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "toolu_1");
  EXPECT_EQ(messages[2]["content"][0]["content"], "note: buy milk");
  EXPECT_EQ(messages[2]["content"][0]["is_error"], false);
  const Json third_round = Json::parse(requests[4].body);
  ASSERT_GE(third_round["messages"].size(), 4u);
  EXPECT_EQ(third_round["messages"][3]["role"], "assistant");
}

}  // namespace
}  // namespace vintrel::provider
