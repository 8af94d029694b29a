// A whole agent turn with the Ollama provider against the loopback server: a tool call, a broken
// reply sent again, the output limit continued, and a reply cut in the middle continued once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/agent/builder.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/provider/note_tool.h"
#include "tests/engine/capabilities/provider/ollama_fixture.h"
#include "tests/support/agent_events.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/real_time_limit.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kelvane::testing::all_of;
using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::RecordedRequest;
using testing::done_line;
using testing::NoteTool;
using testing::OllamaProviderTest;
using testing::tool_call_line;

std::string text_line(std::string_view text) {
  return json::dump(Json{{"model", "m"},
                         {"message", {{"role", "assistant"}, {"content", std::string(text)}}},
                         {"done", false}}) +
         "\n";
}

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
