#include "engine/kernel/agent/stream_consumer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/agent/running_agent.h"
#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedReply;
using namespace std::chrono_literals;
using testing::kinds;
using testing::SessionHarness;

// The assistant message the turn stored, when it stored one.
std::optional<Message> stored_reply(SessionHarness& session) {
  for (const Message& message : session.sync().messages) {
    if (message.role == Role::Assistant) return message;
  }
  return std::nullopt;
}

TEST(StreamConsumerTest, TheSilenceLimitDependsOnOutputAndOnRetries) {
  struct Case {
    std::string_view name;
    std::optional<Duration> first_event;
    std::optional<Duration> idle;
    std::optional<Duration> cap;
    std::uint32_t idle_retries;
    bool output_seen;
    std::optional<Duration> expected;
  };
  const Case cases[] = {
      {"no limits", std::nullopt, std::nullopt, 120s, 0, false, std::nullopt},
      {"before output", 30s, 10s, 120s, 0, false, 30s},
      {"after output", 30s, 10s, 120s, 0, true, 10s},
      {"before output without a first-event limit", std::nullopt, 10s, 120s, 0, false, 10s},
      {"after output without an idle limit", 30s, std::nullopt, 120s, 0, true, std::nullopt},
      {"a retry caps the limit", 30s, 10s, 5s, 1, false, 5s},
      {"the cap only lowers", 30s, 10s, 120s, 2, true, 10s},
      {"no cap on the first attempt", 30s, 10s, 5s, 0, false, 30s},
      {"retries without a cap", 30s, 10s, std::nullopt, 3, false, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRegistry registry;
    AgentBuilder builder;
    builder.first_event_timeout = c.first_event;
    builder.idle_timeout = c.idle;
    builder.retry_idle_cap = c.cap;
    auto agent = std::move(builder)
                     .provider(std::make_shared<kelvane::testing::ScriptedProvider>())
                     .tools(registry.mount({}))
                     .build();
    ASSERT_TRUE(agent);
    auto [commands, inbox] = Channel<AgentCommand>::open();
    auto [events, outbox] = Channel<AgentEvent>::open();
    const RunningAgent running(std::move(*agent), std::move(inbox), events, CounterSeed{}, nullptr);
    EXPECT_EQ(running.idle_window(c.idle_retries, c.output_seen), c.expected);
  }
}

TEST(StreamConsumerTest, SilenceIsBoundedByTheFirstEventLimitThenByTheIdleLimit) {
  SessionHarness session(SessionHarness::Options{.configure = [](AgentBuilder builder) {
    builder.first_event_timeout = 30s;
    builder.idle_timeout = 10s;
    return builder;
  }});
  auto [feed, reply] = ScriptedReply::live();
  session.provider().push(std::move(reply));
  session.provider().push(testing::text_reply("resumed"));
  session.send(AgentCommand::SendMessage{"hi", {}});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::StreamOpened>());

  // 29 s of silence before the first output are allowed ...
  ASSERT_TRUE(session.clock().wait_for_pending(1));
  EXPECT_EQ(session.clock().pending().front() - session.clock().now(), 30s);
  session.clock().advance(29s);
  (void)feed.send(StreamEvent::TextDelta{"still "});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::TextDelta>());
  // ... and after it, 9 s between events.
  ASSERT_TRUE(session.clock().wait_for_pending(1));
  session.clock().advance(9s);
  (void)feed.send(StreamEvent::TextDelta{"here"});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::TextDelta>());
  ASSERT_TRUE(session.clock().wait_for_pending(1));
  EXPECT_EQ(session.clock().pending().front() - session.clock().now(), 10s);
  session.clock().advance(10s);

  // The silence broke the stream: what arrived is kept, without metadata, and the turn goes on
  // from it.
  const auto turn = session.until_turn_complete();
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  const auto partial = stored_reply(session);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->text, "still here");
  EXPECT_FALSE(partial->meta);
}

TEST(StreamConsumerTest, WithoutLimitsASilentStreamWaitsUntilTheTurnIsCancelled) {
  SessionHarness session;
  auto [feed, reply] = ScriptedReply::live();
  session.provider().push(std::move(reply));
  session.send(AgentCommand::SendMessage{"hi", {}});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::StreamOpened>());
  session.clock().advance(std::chrono::hours(24));
  session.send(AgentCommand::Cancel{});
  EXPECT_EQ(session.until_turn_complete().back(),
            AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
}

TEST(StreamConsumerTest, EachReplyBecomesTheMessageItsEventsDescribe) {
  struct Case {
    std::string_view name;
    std::vector<StreamEvent> events;
    bool hook_clears_text;
    std::vector<std::string> expected_kinds;
    StopReason expected_reason;
    std::optional<std::string> expected_text;  // none: no reply is stored
    std::optional<std::string> expected_reasoning;
    std::string expected_finish;
    std::optional<std::string> expected_error;
  };
  const std::vector<std::string> text_turn = {"RoundStarted", "StreamOpened", "TextDelta", "Usage",
                                              "TurnComplete"};
  const std::vector<std::string> empty_turn = {"RoundStarted", "StreamOpened", "Error",
                                               "TurnComplete"};
  const Case cases[] = {
      {"filler-only reasoning is an empty reply",
       {StreamEvent::ReasoningDelta{"no reasoning detected"}, StreamEvent::Done{}},
       false,
       empty_turn,
       StopReason::ProviderError,
       std::nullopt,
       std::nullopt,
       "",
       "模型连续 5 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。"},
      {"an unparsable chunk and nothing else",
       {StreamEvent::Unparsable{}, StreamEvent::Done{}},
       false,
       empty_turn,
       StopReason::ProviderError,
       std::nullopt,
       std::nullopt,
       "",
       "模型连续 5 次返回无法解析的响应（上游偶发）。可直接重试，或稍后再试。"},
      {"a reply of white space is kept as it is",
       {StreamEvent::TextDelta{" \n "}, StreamEvent::Done{}},
       false,
       text_turn,
       StopReason::Stopped,
       " \n ",
       std::nullopt,
       "stop",
       std::nullopt},
      {"reasoning without text becomes the text",
       {StreamEvent::ReasoningDelta{"The answer is 4."}, StreamEvent::Done{}},
       false,
       {"RoundStarted", "StreamOpened", "ReasoningDelta", "TextDelta", "Usage", "TurnComplete"},
       StopReason::Stopped,
       "The answer is 4.",
       std::nullopt,
       "stop",
       std::nullopt},
      {"leaked markup is removed from the reasoning",
       {StreamEvent::ReasoningDelta{"<|DSML|parameter name=\"path\">"},
        StreamEvent::TextDelta{"ok"}, StreamEvent::Done{}},
       false,
       text_turn,
       StopReason::Stopped,
       "ok",
       std::nullopt,
       "stop",
       std::nullopt},
      {"reasoning beside the text is kept",
       {StreamEvent::ReasoningDelta{"think"}, StreamEvent::TextDelta{"said"}, StreamEvent::Done{}},
       false,
       {"RoundStarted", "StreamOpened", "ReasoningDelta", "TextDelta", "Usage", "TurnComplete"},
       StopReason::Stopped,
       "said",
       "think",
       "stop",
       std::nullopt},
      {"a stream without an end event is not cut",
       {StreamEvent::TextDelta{"hi"}},
       false,
       text_turn,
       StopReason::Stopped,
       "hi",
       std::nullopt,
       "stop",
       std::nullopt},
      {"output a hook removed still counts",
       {StreamEvent::TextDelta{"secret"}, StreamEvent::Done{}},
       true,
       {"RoundStarted", "StreamOpened", "Usage", "TurnComplete"},
       StopReason::Stopped,
       "",
       std::nullopt,
       "stop",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a retry budget an empty reply ends the turn at once.
    SessionHarness session(SessionHarness::Options{.configure = [](AgentBuilder builder) {
      builder.retry_budget = Duration::zero();
      return builder;
    }});
    if (c.hook_clears_text)
      session.hooks().edit_text_delta = [](std::string& d) {
        d.clear();
      };
    session.provider().push(ScriptedReply::events(c.events));
    session.send(AgentCommand::SendMessage{"hi", {}});
    const auto turn = session.until_turn_complete();
    EXPECT_EQ(kinds(turn), c.expected_kinds);
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{c.expected_reason}));
    if (c.expected_error) {
      EXPECT_EQ(turn[2].get_if<AgentEvent::Error>()->message, *c.expected_error);
    }
    const auto reply = stored_reply(session);
    ASSERT_EQ(reply.has_value(), c.expected_text.has_value());
    if (!reply) continue;
    EXPECT_EQ(reply->text, *c.expected_text);
    EXPECT_EQ(reply->reasoning, c.expected_reasoning);
    EXPECT_EQ(reply->meta->finish_reason, c.expected_finish);
  }
}

TEST(StreamConsumerTest, TheReplyKeepsItsBlocksUsageIdsAndReportsFragments) {
  SessionHarness session(SessionHarness::Options{.provider = {.context_window = 1000}});
  session.provider().push(ScriptedReply::events({
      StreamEvent::ResponseId{"resp_1"},
      StreamEvent::Model{"model-a"},
      StreamEvent::Usage{TokenUsage{10, 5, 0}},
      StreamEvent::ReasoningDelta{"first"},
      StreamEvent::ReasoningBlock{"sig-1", "anthropic"},
      StreamEvent::ReasoningDelta{" second"},
      StreamEvent::ToolCallDelta{0, "c1", "probe", "{\"a\":"},
      StreamEvent::TextDelta{"answer"},
      StreamEvent::Usage{TokenUsage{8, 7, 3}},
      StreamEvent::ResponseId{"resp_2"},
      StreamEvent::Model{"model-b"},
      StreamEvent::Done{},
  }));
  session.send(AgentCommand::SendMessage{"hi", {}});
  const auto turn = session.until_turn_complete();
  EXPECT_EQ(session.sink().count<AgentEvent::ToolCallStreaming>(), 1u);
  for (const AgentEvent& event : turn) {
    if (const auto* fragment = event.get_if<AgentEvent::ToolCallStreaming>()) {
      EXPECT_EQ(*fragment, (AgentEvent::ToolCallStreaming{"c1", "probe", "{\"a\":", 0}));
    }
  }
  const auto reply = stored_reply(session);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "answer");
  EXPECT_EQ(reply->reasoning, "first second");
  EXPECT_EQ(reply->reasoning_blocks,
            (std::vector<ReasoningBlock>{{"first", "sig-1", "anthropic"}}));
  ASSERT_TRUE(reply->meta);
  const MessageMeta& meta = *reply->meta;
  EXPECT_EQ(meta.tokens, (TokenUsage{10, 7, 3}));
  EXPECT_EQ(meta.used_tokens, 10u);
  EXPECT_EQ(meta.ctx_window, 1000u);
  EXPECT_FLOAT_EQ(meta.utilization, 0.01f);
  EXPECT_EQ(meta.provider_response_id, "resp_2");
  EXPECT_EQ(meta.provider_model, "model-b");
}

TEST(StreamConsumerTest, WithoutAReportedPromptCountTheRequestEstimateIsUsed) {
  SessionHarness session(SessionHarness::Options{.provider = {.context_window = 2000}});
  session.provider().push(
      ScriptedReply::events({StreamEvent::TextDelta{"x"}, StreamEvent::Done{}}));
  session.send(AgentCommand::SendMessage{std::string(400, 'q'), {}});
  (void)session.until_turn_complete();
  const auto reply = stored_reply(session);
  ASSERT_TRUE(reply);
  const std::uint32_t estimate = Message::user(std::string(400, 'q')).estimate_tokens();
  EXPECT_EQ(reply->meta->used_tokens, estimate);
  EXPECT_FLOAT_EQ(reply->meta->utilization, static_cast<float>(estimate) / 2000.0f);
}

TEST(StreamConsumerTest, TheReplysTimingsComeFromTheAgentsClock) {
  SessionHarness session;
  auto [feed, reply] = ScriptedReply::live();
  session.provider().push(std::move(reply));
  session.send(AgentCommand::SendMessage{"hi", {}});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::StreamOpened>());
  session.clock().advance(100ms);
  (void)feed.send(StreamEvent::ReasoningDelta{"hmm"});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::ReasoningDelta>());
  session.clock().advance(40ms);
  (void)feed.send(StreamEvent::TextDelta{"ok"});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::TextDelta>());
  session.clock().advance(60ms);
  (void)feed.send(StreamEvent::Done{});
  const auto usage = session.sink().wait_for<AgentEvent::Usage>();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->meta.first_token_ms, 100u);
  EXPECT_EQ(usage->meta.generation_ms, 100u);
  EXPECT_EQ(usage->meta.reasoning_elapsed_ms, 40u);
  EXPECT_EQ(usage->meta.elapsed_ms, 200u);
}

TEST(StreamConsumerTest, AStreamErrorKeepsThePartialReplyAndEndsTheTurn) {
  struct Case {
    std::string_view name;
    std::optional<std::string> code;
    StopReason expected;
  };
  const Case cases[] = {
      {"an idle time-out reported by the provider", "stream_idle_timeout", StopReason::Timeout},
      {"any other failure", "overloaded", StopReason::ProviderError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(SessionHarness::Options{
        .tools = {std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"})}});
    const ProviderError error{.message = "stream broke", .code = c.code, .retryable = true};
    session.provider().push(ScriptedReply::events({StreamEvent::TextDelta{"half"},
                                                   StreamEvent::ToolCall{"c1", "probe", "{}"},
                                                   StreamEvent::Error{error}}));
    session.send(AgentCommand::SendMessage{"hi", {}});
    const auto turn = session.until_turn_complete();
    EXPECT_EQ(turn[turn.size() - 2],
              AgentEvent(AgentEvent::Error{"stream broke", c.code, std::nullopt, true, true}));
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{c.expected}));
    EXPECT_EQ(session.sink().count<AgentEvent::ToolCallStarted>(), 0u);  // never run
    const auto messages = session.sync().messages;
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], Message::assistant("half", {{"c1", "probe", "{}"}}));
    EXPECT_EQ(messages[2], Message::tool_result("c1", "(interrupted before execution)", true));
  }
}

}  // namespace
}  // namespace vintrel::kernel
