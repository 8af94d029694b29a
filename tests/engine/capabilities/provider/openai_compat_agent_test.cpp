// A kernel agent with the OpenAI-compatible provider against the loopback service, running a tool
// turn end to end: the streamed call, its result sent back and the usage of each round.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kernel/agent/builder.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/provider/note_tool.h"
#include "tests/engine/capabilities/provider/openai_compat_stream_fixture.h"
#include "tests/support/agent_events.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/real_time_limit.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kelvane::testing::all_of;
using kelvane::testing::ConnectionScript;
using kelvane::testing::RecordedRequest;
using kernel::TokenUsage;
using testing::CompatStreamTest;
using testing::NoteTool;

TEST_F(CompatStreamTest, AgentRunsAToolTurn) {
  using kernel::AgentEvent;
  const std::string call_start =
      R"(data: {"id":"chatcmpl-7","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_note","arguments":""}}]}}]})"
      "\n\n";
  const std::string call_rest =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"name\":\"todo\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":5}})"
      "\n\n";
  server_.push(ConnectionScript::stream(200, {call_start, call_rest, "data: [DONE]\n\n"}));
  server_.push(ConnectionScript::stream(
      200,
      {R"(data: {"choices":[{"delta":{"content":"The note says: buy milk."}}]})"
       "\n\n",
       R"(data: {"choices":[{"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":6,"prompt_cache_hit_tokens":18}})"
       "\n\ndata: [DONE]\n\n"}));

  auto tool = std::make_shared<NoteTool>();
  kernel::ToolRegistry registry;
  registry.register_tool(tool);
  kernel::AgentBuilder builder;
  builder.clock = std::make_shared<ManualClock>();
  builder.system_prompt = "You are terse.";
  auto agent = std::move(builder)
                   .provider(provider())
                   .tools(registry.mount({"read_note"}))
                   .session_id("sess-9")
                   .build();
  ASSERT_TRUE(agent) << agent.error().message;
  kernel::AgentHandle session = std::move(*agent).spawn();
  (void)session.commands.send(kernel::AgentCommand::SendMessage{"What does the note say?", {}});
  std::vector<AgentEvent> turn;
  while (true) {
    auto event = session.events.receive_for(Clock::real(), kelvane::testing::kRealTimeLimit);
    ASSERT_TRUE(event) << "no event";
    turn.push_back(*event);
    if (event->is<AgentEvent::TurnComplete>()) break;
  }

  EXPECT_EQ(tool->calls(), (std::vector<std::string>{R"({"name":"todo"})"}));
  EXPECT_FALSE(all_of<AgentEvent::ToolCallStreaming>(turn).empty());
  std::string text;
  for (const auto& piece : all_of<AgentEvent::TextDelta>(turn)) text += piece.text;
  EXPECT_EQ(text, "The note says: buy milk.");
  EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
  const auto usage = all_of<AgentEvent::Usage>(turn);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].meta.tokens, (TokenUsage{.prompt = 20, .completion = 5}));
  EXPECT_EQ(usage[1].meta.tokens, (TokenUsage{.prompt = 30, .completion = 6, .cached = 18}));
  EXPECT_EQ(all_of<AgentEvent::TurnComplete>(turn).back().stop_reason, kernel::StopReason::Stopped);

  const std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json messages = Json::parse(requests[1].body)["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["arguments"], R"({"name":"todo"})");
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[3]["tool_call_id"], "call_1");
  EXPECT_EQ(messages[3]["content"], "note: buy milk");
}

}  // namespace
}  // namespace vintrel::provider
