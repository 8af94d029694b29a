#include "engine/capabilities/provider/anthropic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/provider/anthropic_body.h"
#include "engine/kernel/tool_def.h"
#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/provider/anthropic_fixture.h"
#include "tests/support/loopback_http_server.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kelvane::testing::ConnectionScript;
using kelvane::testing::RecordedRequest;
using kernel::Message;
using kernel::ToolDef;
using std::chrono::seconds;
using testing::AnthropicProviderTest;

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

}  // namespace
}  // namespace vintrel::provider
