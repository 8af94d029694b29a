// A whole agent turn with the Anthropic provider against the loopback server: a tool call after an
// overloaded service and a broken answer, and a reply cut by the output limit and continued.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/agent/builder.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/provider/anthropic_fixture.h"
#include "tests/engine/capabilities/provider/note_tool.h"
#include "tests/support/agent_events.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/sse_data.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kelvane::testing::all_of;
using kelvane::testing::ConnectionScript;
using kelvane::testing::RecordedRequest;
using kernel::AgentEvent;
using std::chrono::milliseconds;
using testing::AnthropicProviderTest;
using testing::NoteTool;

// Turns one payload into the server-sent event text that the loopback server streams.
std::string sse(const Json& payload) {
  return kelvane::testing::sse_data(json::dump(payload));
}

// The 30 input tokens come back as the prompt count in the usage events checked at the end of the
// test.
std::string message_start(std::string_view id) {
  return sse(Json{{"type", "message_start"},
                  {"message", {{"id", std::string(id)}, {"usage", {{"input_tokens", 30}}}}}});
}

// A complete text reply in the order of the streaming protocol: the message opens, one block
// opens, grows and closes, then the stop reason and output tokens arrive. The stop reason steers
// the agent: "max_tokens" makes it ask for a continuation, "end_turn" ends the turn.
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
  // The test keeps its own share of the tool, so it can read the recorded calls after the turn.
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
  // The connection closes after `message_start`, before any content block. Nothing has been shown
  // yet, so the request can be opened again without repeating text.
  server_.push(
      ConnectionScript().read_request().head(200).chunk(message_start("msg_lost")).close());
  // The scripts are consumed in the order pushed, one per request, so all five are queued before
  // the message is sent.
  server_.push(ConnectionScript::stream(200, {tool_answer()}));
  // Round 2 is cut by the output limit and continued in round 3.
  server_.push(ConnectionScript::stream(200, {text_answer("The note says: ", "max_tokens")}));
  server_.push(ConnectionScript::stream(200, {text_answer("buy milk.", "end_turn")}));

  // The back-offs wait for the test to advance the time, while this thread is busy receiving
  // events. A second thread therefore steps through the two expected waits; without it the turn
  // would stop at the first one.
  auto waits = std::async(std::launch::async, [&] {
    return std::vector<Duration>{advance_to_wait(), advance_to_wait()};
  });
  (void)session.commands.send(kernel::AgentCommand::SendMessage{"What does the note say?", {}});
  std::vector<AgentEvent> turn;
  while (true) {
    // Uses the real clock, so a turn that hangs fails the test after the limit instead of blocking
    // it.
    auto event = session.events.receive_for(Clock::real(), kelvane::testing::kRealTimeLimit);
    ASSERT_TRUE(event) << "no event";
    turn.push_back(*event);
    if (event->is<AgentEvent::TurnComplete>()) break;
  }
  // The open's back-off after the 529, then the reconnect's.
  for (const Duration wait : waits.get()) {
    // The range is 500 ms give or take a quarter: 500 - 125 = 375 and 500 + 125 = 625. Both waits
    // fall into it, so the reconnect does not wait longer because of the earlier back-off.
    EXPECT_GE(wait, milliseconds(375));
    EXPECT_LT(wait, milliseconds(625));
  }

  // Exactly one call with the joined input: neither the retry nor the reconnect ran the tool
  // again.
  EXPECT_EQ(tool->calls(), (std::vector<std::string>{R"({"name":"todo"})"}));
  const auto results = all_of<AgentEvent::ToolCallResult>(turn);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result.call_id, "toolu_1");
  std::string text;
  for (const auto& delta : all_of<AgentEvent::TextDelta>(turn)) text += delta.text;
  // The deltas of rounds 2 and 3 join without a gap or a repetition at the point where the limit
  // cut the reply.
  EXPECT_EQ(text, "The note says: buy milk.");
  // Both failures were recovered, so they must not surface as errors.
  EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
  EXPECT_EQ(all_of<AgentEvent::OutputLimitContinued>(turn).size(), 1u);
  const auto usage = all_of<AgentEvent::Usage>(turn);
  // One usage event for each completed round. The 529 and the broken answer add none, although
  // five requests were made.
  ASSERT_EQ(usage.size(), 3u);
  // The provider's stop reasons arrive under common names: `tool_use` becomes "tool_calls",
  // `max_tokens` "length" and `end_turn` "stop".
  EXPECT_EQ(usage[0].meta.finish_reason, "tool_calls");
  EXPECT_EQ(usage[0].meta.provider_response_id, "msg_tool");
  EXPECT_EQ(usage[1].meta.finish_reason, "length");
  EXPECT_EQ(usage[2].meta.finish_reason, "stop");
  // These are the counts of the last round alone, not a sum over the turn.
  EXPECT_EQ(usage[2].meta.tokens, (kernel::TokenUsage{.prompt = 30, .completion = 8}));
  EXPECT_EQ(all_of<AgentEvent::TurnComplete>(turn).back().stop_reason, kernel::StopReason::Stopped);

  const std::vector<RecordedRequest> requests = server_.requests();
  // Three requests for round 1 (overloaded, broken, answered) and one each for rounds 2 and 3.
  ASSERT_EQ(requests.size(), 5u);
  // A retry and a reconnect must resend the identical body, so nothing from the failed attempts
  // leaks into the conversation.
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[1].body, requests[2].body);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.header("x-vintrel-session-id"), "sess-42");
  }
  // Index 3 is the first request after the tool ran, so it shows how the call and its result are
  // sent back.
  const Json second_round = Json::parse(requests[3].body);
  EXPECT_EQ(second_round["system"][0]["text"], "You are terse.");
  EXPECT_EQ(second_round["tools"][0]["name"], "read_note");
  const Json& messages = second_round["messages"];
  // The question, the assistant's tool call and the tool's result; the text of the broken answer
  // has no place here.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["content"], "What does the note say?");
  EXPECT_EQ(messages[1]["content"][0]["type"], "tool_use");
  EXPECT_EQ(messages[1]["content"][0]["id"], "toolu_1");
  // The input goes back as a JSON object, not as the text it was streamed in.
  EXPECT_EQ(messages[1]["content"][0]["input"], (Json{{"name", "todo"}}));
  // In this protocol a tool result travels in a user message and is tied to its call by the id.
  EXPECT_EQ(messages[2]["role"], "user");
  EXPECT_EQ(messages[2]["content"][0]["type"], "tool_result");
  EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "toolu_1");
  EXPECT_EQ(messages[2]["content"][0]["content"], "note: buy milk");
  EXPECT_EQ(messages[2]["content"][0]["is_error"], false);
  const Json third_round = Json::parse(requests[4].body);
  // Only a lower bound, because what follows the cut reply is left open. Index 3 comes right after
  // the three messages of round 2 and must be the assistant's partial text, which the model needs
  // in order to continue it.
  ASSERT_GE(third_round["messages"].size(), 4u);
  EXPECT_EQ(third_round["messages"][3]["role"], "assistant");
}

}  // namespace
}  // namespace vintrel::provider
