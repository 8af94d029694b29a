// The tool batch as it runs now: calls in order, one result per answered call, nothing run that
// must not run.

#include "engine/kernel/agent/tool_batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedReply;
using testing::kinds;
using testing::SessionHarness;
using testing::text_reply;

// Decides every call with one fixed outcome; Continue for calls of other ids.
class FixedGate final : public ToolMiddleware {
 public:
  FixedGate(std::string id, BeforeOutcome outcome)
      : id_(std::move(id)), outcome_(std::move(outcome)) {}
  BeforeOutcome before(ToolCall& call, const Tool&, const RequestCtx&) override {
    if (call.id != id_) return BeforeOutcome::Continue{};
    return outcome_;
  }

 private:
  std::string id_;
  BeforeOutcome outcome_;
};

std::vector<ToolResult> results(const std::vector<AgentEvent>& events) {
  std::vector<ToolResult> found;
  for (const AgentEvent& event : events) {
    if (const auto* result = event.get_if<AgentEvent::ToolCallResult>()) {
      found.push_back(result->result);
    }
  }
  return found;
}

TEST(ToolBatchTest, CallsThatMustNotRunAreAnsweredWithoutRunning) {
  const std::string truncated =
      "Tool call not executed: the assistant hit its output-token limit (finish_reason=length) "
      "before the arguments finished streaming, so the recorded arguments are truncated and unsafe "
      "to run. Do NOT retry by re-emitting the same large payload — split the work into smaller "
      "calls (for write_file/edit_file: write the first chunk, then append the rest with "
      "successive edit_file calls; for a large file, create it then grow it section by section).";
  const std::string blocked_by_stop =
      "blocked: another call in this batch terminated the turn by policy";
  struct Case {
    std::string_view name;
    std::vector<StreamEvent> reply;
    std::shared_ptr<ToolMiddleware> middleware;
    std::vector<ToolResult> expected;
    std::size_t expected_runs;
    StopReason expected_reason;
    std::optional<std::string> expected_notice;
  };
  const Case cases[] = {
      {"a tool that is not mounted",
       {StreamEvent::ToolCall{"c1", "missing", "{}"}, StreamEvent::Done{}},
       nullptr,
       {{"c1", "unknown or unmounted tool: missing", {}, true}},
       0,
       StopReason::Stopped,
       std::nullopt},
      {"the calls of a reply cut by the output limit",
       {StreamEvent::ToolCall{"c1", "probe", "{\"path\":"}, StreamEvent::Done{true}},
       nullptr,
       {{"c1", truncated, {}, true}},
       0,
       StopReason::Stopped,
       std::nullopt},
      {"a repeated call id",
       {StreamEvent::ToolCall{"c1", "probe", "{}"}, StreamEvent::ToolCall{"c1", "probe", "{}"},
        StreamEvent::Done{}},
       nullptr,
       {{"c1", "ok", {}, false}},
       1,
       StopReason::Stopped,
       std::nullopt},
      {"a call a middleware denies",
       {StreamEvent::ToolCall{"c1", "probe", "{}"}, StreamEvent::ToolCall{"c2", "probe", "{}"},
        StreamEvent::Done{}},
       std::make_shared<FixedGate>("c1", BeforeOutcome::deny("outside the workspace")),
       {{"c1", "blocked: outside the workspace", {}, true}, {"c2", "ok", {}, false}},
       1,
       StopReason::Stopped,
       std::nullopt},
      {"a denial that ends the turn blocks the whole batch",
       {StreamEvent::ToolCall{"c1", "probe", "{}"}, StreamEvent::ToolCall{"c2", "probe", "{}"},
        StreamEvent::ToolCall{"c3", "probe", "{}"}, StreamEvent::Done{}},
       std::make_shared<FixedGate>(
           "c2", BeforeOutcome::DenyAndStopWithNotice{"budget spent", {"Budget exhausted", 7}}),
       {{"c1", blocked_by_stop, {}, true},
        {"c2", "blocked: budget spent", {}, true},
        {"c3", blocked_by_stop, {}, true}},
       0,
       StopReason::PolicyDenied,
       "Budget exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"});
    SessionHarness session(
        SessionHarness::Options{.tools = {tool}, .configure = [&](AgentBuilder builder) {
                                  if (c.middleware)
                                    builder = std::move(builder).middleware(c.middleware);
                                  return builder;
                                }});
    session.provider().push(ScriptedReply::events(c.reply));
    session.provider().push(text_reply("next"));
    session.send(AgentCommand::SendMessage{"go", {}});
    const auto turn = session.until_turn_complete();
    EXPECT_EQ(results(turn), c.expected);
    EXPECT_EQ(tool->calls().size(), c.expected_runs);
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{c.expected_reason}));
    if (c.expected_notice) {
      EXPECT_EQ(turn[turn.size() - 2], AgentEvent(AgentEvent::PolicyStop{*c.expected_notice, 7}));
    }
    // Every answered call has its result in the conversation, in call order.
    std::vector<std::string> answered;
    for (const Message& message : session.sync().messages) {
      if (message.role == Role::Tool) answered.push_back(*message.tool_call_id);
    }
    std::vector<std::string> expected_ids;
    for (const ToolResult& result : c.expected) expected_ids.push_back(result.call_id);
    EXPECT_EQ(answered, expected_ids);
  }
}

TEST(ToolBatchTest, ARunningCallReportsItsProgressAndItsImagesFollowTheResults) {
  const ImageContent chart{"image/png", "iVBORw0KGgo="};
  auto tool = std::make_shared<ControlledTool>(
      ControlledTool::Options{.name = "plot",
                              .progress = {"rendering"},
                              .result = ToolResult{.output = "plotted", .images = {chart}}});
  SessionHarness session(SessionHarness::Options{.tools = {tool}});
  session.provider().push(
      ScriptedReply::events({StreamEvent::ToolCall{"c1", "plot", "{}"}, StreamEvent::Done{}}));
  session.provider().push(text_reply("nice chart"));
  session.send(AgentCommand::SendMessage{"plot it", {}});
  const auto turn = session.until_turn_complete();
  const auto names = kinds(turn);
  const auto started = std::find(names.begin(), names.end(), "ToolCallStarted");
  ASSERT_NE(started, names.end());
  EXPECT_EQ(*(started + 1), "ToolOutputChunk");
  EXPECT_EQ(*(started + 2), "ToolCallResult");
  EXPECT_EQ(turn[started - names.begin() + 1],
            AgentEvent(AgentEvent::ToolOutputChunk{"c1", "rendering"}));
  EXPECT_EQ(results(turn), (std::vector<ToolResult>{{"c1", "plotted", {}, false}}));

  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 2u);
  const Message& attached = requests[1].messages.back();
  EXPECT_EQ(attached, Message::synthetic_user_with_images(
                          "[Images returned by the tool calls above are attached for you to view.]",
                          {chart}));
}

}  // namespace
}  // namespace vintrel::kernel
