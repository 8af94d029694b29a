// Round recovery through a whole session: streams that stall, fall silent or are cut off.
#include "engine/kernel/agent/round_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/controlled_tool.h"
#include "tests/support/real_time_limit.h"

#include "tests/engine/kernel/agent/round_recovery_support.h"
#include "tests/engine/kernel/agent/session_harness.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedReply;
using namespace std::chrono_literals;
using testing::all_of;
using testing::configured;
using testing::expect_wait_and_pass;
using testing::kinds;
using testing::SessionHarness;
using testing::text_reply;
using testing::tool_call_reply;
using testing::warnings;

// Both cases read output that leaves nothing to save: a tool call cut off inside its arguments,
// and a delta the hook empties. Since output was already received, the session must neither reopen
// the stream nor continue it; it reports an error and ends the turn as timed out.
TEST(RoundRecoveryTest, AStallAfterOutputThatLeftNothingToStoreEndsTheTurnWithoutAReplay) {
  struct Case {
    std::string_view name;
    StreamEvent output;
    bool hooks_drop_text;
  };
  const Case cases[] = {
      {"a tool call still streaming", StreamEvent::ToolCallDelta{0, "c1", "write", "{\"pa"}, false},
      {"text the hooks removed", StreamEvent::TextDelta{"secret"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(configured([](AgentBuilder builder) {
      builder.idle_timeout = 30s;
      return builder;
    }));
    std::promise<void> text_dropped;
    if (c.hooks_drop_text) {
      // The hook empties the text in place, then signals the test. A promise can be fulfilled only
      // once, which holds because this case sends a single delta.
      session.hooks().edit_text_delta = [&text_dropped](std::string& text) {
        text.clear();
        text_dropped.set_value();
      };
    }
    // The feed stays in scope to the end of the case, so the stream is silent and not closed.
    auto [feed, reply] = ScriptedReply::live();
    session.provider().push(std::move(reply));
    session.send(AgentCommand::SendMessage{"hi", {}});
    (void)feed.send(c.output);
    // Time moves only once the output was read, so the silence that ends the turn follows it.
    if (c.hooks_drop_text) {
      ASSERT_EQ(text_dropped.get_future().wait_for(kelvane::testing::kRealTimeLimit),
                std::future_status::ready);
    } else {
      ASSERT_TRUE(session.sink().wait_for<AgentEvent::ToolCallStreaming>());
    }
    expect_wait_and_pass(session, 30s);
    const auto turn = session.until_turn_complete();

    // With fewer than two events, the index turn.size() - 2 below would wrap around.
    ASSERT_GE(turn.size(), 2u);
    EXPECT_EQ(turn[turn.size() - 2],
              AgentEvent(AgentEvent::Error{
                  "stream timeout after partial response; to avoid duplicate output or tool "
                  "execution, the request was not replayed; partial response preserved",
                  std::nullopt, std::nullopt, true, std::nullopt}));
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Timeout}));
    EXPECT_TRUE(all_of<AgentEvent::StreamRecovery>(turn).empty());
    EXPECT_EQ(session.provider().request_count(), 1u);
    // The history holds neither a partial assistant message nor a recovery prompt.
    EXPECT_EQ(session.sync().messages, (std::vector<Message>{Message::user("hi")}));
  }
}

// A stream that never sent anything can be reopened without repeating output. Six streams are
// scripted, the first and five reopenings; each runs into the 45 s limit, and the sixth time-out
// ends the turn.
TEST(RoundRecoveryTest, AStreamSilentFromTheStartIsReopenedFiveTimesThenEndsTheTurn) {
  SessionHarness session(configured([](AgentBuilder builder) {
    builder.idle_timeout = 45s;  // also the first-event limit, none being set
    return builder;
  }));
  std::vector<Sender<StreamEvent>> feeds;
  for (int i = 0; i < 6; ++i) {
    auto [feed, reply] = ScriptedReply::live();
    feeds.push_back(std::move(feed));
    session.provider().push(std::move(reply));
  }
  session.send(AgentCommand::SendMessage{"hi", {}});
  for (int i = 0; i < 6; ++i) {
    expect_wait_and_pass(session, 45s);
    // The pause doubles from 200 ms: 200, 400, 800, 1600 and 3200 ms. None follows the sixth
    // time-out, because no further stream is opened.
    if (i < 5) expect_wait_and_pass(session, 200ms * (1 << i));
  }
  const auto turn = session.until_turn_complete();

  const std::string reason = "模型响应超时";
  // Each entry holds the coming attempt, the reason, the pause and the time left, both in whole
  // seconds rounded down. The time left fits 600 s minus the time on the clock: 600 - 45 = 555
  // before attempt 2, and 600 - 90 - 0.2 = 509.8, shown as 509, before attempt 3. The last pause
  // of 3.2 s shows as 3.
  EXPECT_EQ(all_of<AgentEvent::RoundRetrying>(turn),
            (std::vector<AgentEvent::RoundRetrying>{{2, reason, 0, 555},
                                                    {3, reason, 0, 509},
                                                    {4, reason, 0, 464},
                                                    {5, reason, 1, 418},
                                                    {6, reason, 3, 372}}));
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{"stream timeout after automatic reconnects", std::nullopt,
                                         std::nullopt, true, std::nullopt}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Timeout}));
  EXPECT_EQ(session.sync().messages, (std::vector<Message>{Message::user("hi")}));
}

// Text already shown can't be taken back, so the session stores it, adds a recovery prompt and
// asks for the rest in a second request. The second stall ends the turn, and its text is stored
// too.
TEST(RoundRecoveryTest, AStreamThatStallsAfterTextIsContinuedOnceThenEndsTheTurn) {
  SessionHarness session(configured([](AgentBuilder builder) {
    builder.idle_timeout = 30s;
    return builder;
  }));
  auto [first_feed, first] = ScriptedReply::live();
  auto [second_feed, second] = ScriptedReply::live();
  session.provider().push(std::move(first));
  session.provider().push(std::move(second));
  session.send(AgentCommand::SendMessage{"write it", {}});
  (void)first_feed.send(StreamEvent::TextDelta{"Part one. "});
  // The text must be read before the clock moves; otherwise it could arrive after the advance, and
  // the silence would be measured from another moment.
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::TextDelta>());
  expect_wait_and_pass(session, 30s);
  ASSERT_TRUE(session.provider().wait_for_requests(2));
  (void)second_feed.send(StreamEvent::TextDelta{"Part two."});
  // Matching the exact text keeps the first stream's delta from satisfying this wait.
  ASSERT_TRUE(session.sink().wait_for(
      [](const AgentEvent& e) { return e == AgentEvent(AgentEvent::TextDelta{"Part two."}); }));
  expect_wait_and_pass(session, 30s);
  const auto turn = session.until_turn_complete();

  // Only the start of the continuation is reported. The entry with true, which the next test
  // expects after a finished continuation, is absent because the second stream stalled.
  EXPECT_EQ(all_of<AgentEvent::StreamRecovery>(turn),
            (std::vector<AgentEvent::StreamRecovery>{{1, 1, false}}));
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{
                "stream timed out again after one safe continuation; current progress was "
                "preserved; send 'continue' to resume",
                std::nullopt, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Timeout}));
  // The prompt stands between the two partial replies and is compared word for word, so a new
  // wording in the engine has to be copied here.
  const Message recovery = Message::synthetic_user(
      "[The previous assistant stream was interrupted. The preserved assistant messages and "
      "paired tool results above are authoritative. Continue from that saved progress. Do not "
      "repeat completed tool calls or restart the task.]");
  EXPECT_EQ(session.sync().messages,
            (std::vector<Message>{Message::user("write it"), Message::assistant("Part one. ", {}),
                                  recovery, Message::assistant("Part two.", {})}));
  // The continuation is a round of its own.
  const auto rounds = session.hooks().rounds();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[1].round, 2u);
}

// The continued case has the transport code, no HTTP status, visible text and no tool call begun.
// Each other case breaks one of these conditions and must end with a provider error.
TEST(RoundRecoveryTest, AnInterruptedStreamIsContinuedOnlyWhereNothingCanRunTwice) {
  struct Case {
    std::string_view name;
    std::vector<StreamEvent> broken;
    std::vector<std::string> expected_tail;
    StopReason expected;
  };
  const ProviderError interrupted{.message = "connection reset",
                                  .code = "stream_transport_interrupted"};
  ProviderError with_status = interrupted;
  with_status.http_status = 502;
  // Only the tail of the event names is compared. In the first case it starts at the break:
  // recovery is announced, a new stream opens, text_reply sends "the " and "rest", then usage, and
  // the second StreamRecovery marks success.
  const Case cases[] = {
      {"after visible text",
       {StreamEvent::TextDelta{"Half"}, StreamEvent::Error{interrupted}},
       {"StreamRecovery", "StreamOpened", "TextDelta", "TextDelta", "Usage", "StreamRecovery",
        "TurnComplete"},
       StopReason::Stopped},
      {"with a status from the service",
       {StreamEvent::TextDelta{"Half"}, StreamEvent::Error{with_status}},
       {"TextDelta", "Error", "TurnComplete"},
       StopReason::ProviderError},
      {"before any text",
       {StreamEvent::Error{interrupted}},
       {"StreamOpened", "Error", "TurnComplete"},
       StopReason::ProviderError},
      {"while a tool call streamed",
       {StreamEvent::TextDelta{"Half"}, StreamEvent::ToolCallDelta{0, "c1", "probe", "{"},
        StreamEvent::Error{interrupted}},
       {"ToolCallStreaming", "Error", "TurnComplete"},
       StopReason::ProviderError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session;
    session.provider().push(ScriptedReply::events(c.broken));
    // Queued in every case, but used only where the stream is continued.
    session.provider().push(text_reply("the rest"));
    session.send(AgentCommand::SendMessage{"hi", {}});
    const auto turn = session.until_turn_complete();
    const auto names = kinds(turn);
    ASSERT_GE(names.size(), c.expected_tail.size());
    EXPECT_EQ(std::vector<std::string>(
                  names.end() - static_cast<std::ptrdiff_t>(c.expected_tail.size()), names.end()),
              c.expected_tail);
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{c.expected}));
    if (c.expected == StopReason::Stopped) {
      EXPECT_EQ(all_of<AgentEvent::StreamRecovery>(turn),
                (std::vector<AgentEvent::StreamRecovery>{{1, 1, false}, {1, 1, true}}));
    }
  }
}

// The second stream breaks before any text, yet the turn goes on, unlike the same break in a turn
// without tool results: the finished write is progress to continue from. The model then asks for
// the same write under a new id and gets the stored result.
TEST(RoundRecoveryTest, AContinuationAfterAConfirmedBatchReplaysItsResultsInsteadOfRunningAgain) {
  auto write = std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = "write", .parallel_safe = false, .result = ToolResult{.output = "written"}});
  SessionHarness session(SessionHarness::Options{.tools = {write}});
  const ProviderError interrupted{.message = "connection reset",
                                  .code = "stream_transport_interrupted"};
  session.provider().push(tool_call_reply("c1", "write", R"({"n":1})"));
  session.provider().push(ScriptedReply::events({StreamEvent::Error{interrupted}}));
  // The arguments differ from the first call's by one space, so the match can't rest on the raw
  // text.
  session.provider().push(tool_call_reply("c2", "write", R"({"n": 1})"));
  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"write once", {}});
  const auto turn = session.until_turn_complete();

  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  EXPECT_EQ(write->started(), 1u);
  const auto results = all_of<AgentEvent::ToolCallResult>(turn);
  // The repeated call still gets a result event of its own, marked by a leading line, although the
  // tool started once.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].result.output,
            "[Recovery: confirmed result reused; tool not executed again]\nwritten");
}

}  // namespace
}  // namespace vintrel::kernel
