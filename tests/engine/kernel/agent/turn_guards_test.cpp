// How a turn goes on between its rounds: the repeat and tool-loop guards, replies cut by the
// output limit, offered continuations and the round cap, most of them through a whole session.
#include "engine/kernel/agent/turn_guards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/engine/kernel/agent/turn_guards_fixture.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using testing::all_of;
using testing::cut_reply;
using testing::kOutputLimitHit;
using testing::SessionHarness;
using testing::text_reply;
using testing::tool_call_reply;
using testing::with_tool;

// Compared with whole message texts below, so it has to match the engine's wording byte for byte,
// spaces at the joins of the literals included.
constexpr std::string_view kRepeatNudge =
    "You have issued the SAME tool call with the SAME arguments several rounds in a row. Stop "
    "repeating it and change your approach. If you are trying to ask the user something, do not "
    "print it with a shell command; end your turn with a plain-text question, or use a "
    "request-user-input tool when available. If the task is done, reply with a short summary and "
    "no tool calls. If you are blocked, explain what you need.";

// Matches the whole text and ignores the role, so a message that merely quotes the text is not
// counted. A result of 1 therefore shows that a guard message was stored exactly once.
std::size_t count_text(const std::vector<Message>& messages, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                [&](const Message& m) { return m.text == text; }));
}

TEST(TurnGuardsTest, TheRoundSignatureIgnoresCallOrderAndKeepsNamesApartFromArguments) {
  // The two batches differ in call ids as well as in order. An equal signature thus shows that ids
  // are left out too, which the guards need because a model gives a repeated call a new id.
  const std::vector<ToolCall> read_then_write = {{"1", "read", "{}"}, {"2", "write", "{\"a\":1}"}};
  const std::vector<ToolCall> write_then_read = {{"9", "write", "{\"a\":1}"}, {"8", "read", "{}"}};
  EXPECT_EQ(round_tool_signature(read_then_write), round_tool_signature(write_then_read));
  // The length is passed because the text holds NUL bytes: built from the pointer alone, the
  // string would end after "read". The 21 bytes are 4 + 1 + 2 for the first call, 1 for the \x01
  // between the calls, and 5 + 1 + 7 for the second.
  EXPECT_EQ(round_tool_signature(read_then_write), std::string("read\0{}\x01write\0{\"a\":1}", 21));
  // Without a separator both calls would join to "abc" and look the same. The NUL between name and
  // arguments keeps "ab" + "c" apart from "a" + "bc".
  const std::vector<ToolCall> ab_c = {{"1", "ab", "c"}};
  const std::vector<ToolCall> a_bc = {{"1", "a", "bc"}};
  EXPECT_NE(round_tool_signature(ab_c), round_tool_signature(a_bc));
  // Raw argument text counts: the same arguments written differently are another signature.
  EXPECT_NE(round_tool_signature({{{"1", "read", "{\"a\":1}"}}}),
            round_tool_signature({{{"1", "read", "{\"a\": 1}"}}}));
}

TEST(TurnGuardsTest, ACutReplyIsARedumpOnlyWhenItStartsTheLongPreviousOneAgain) {
  // 500 characters reach past the 400 that are compared. In the first case the texts part at
  // character 501 and still count as the same start, while the "y" at character 400 is the last
  // place where a difference matters.
  const std::string long_text(500, 'x');
  // Each of these characters takes three bytes in UTF-8, so the text is 189 bytes but 63
  // characters long. A limit of 64 applied to bytes would let it through. The last case adds one
  // more character and reaches the limit exactly.
  const std::string chinese_63 = [] {
    std::string text;
    for (int i = 0; i < 63; ++i) text += "字";
    return text;
  }();
  struct Case {
    std::string_view name;
    std::string previous;
    std::string next;
    bool expected;
  };
  const Case cases[] = {
      {"the same start", long_text + "A", long_text + "B", true},
      {"leading white space is ignored", "\n  " + long_text, long_text, true},
      {"a difference within the first 400 characters", long_text,
       std::string(399, 'x') + "y" + std::string(100, 'x'), false},
      {"a continuation", long_text, "and then the rest of it, which is new and long enough ...",
       false},
      {"too short to tell", std::string(63, 'x'), std::string(63, 'x'), false},
      {"characters are counted, not bytes", chinese_63, chinese_63, false},
      {"64 characters are enough", chinese_63 + "字", chinese_63 + "字", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncation_is_redump(c.previous, c.next), c.expected);
  }
}

TEST(TurnGuardsTest, TheToolLoopGuardWarnsAtTheSecondIdenticalBatchAndStopsAtTheThird) {
  // Every call returns the same output, which this guard needs: it counts batches that repeat both
  // the call and its result. The tool is not gated, so the rounds run through without help from
  // the test.
  auto read = std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = "read", .read_only = true, .parallel_safe = true, .result = {.output = "same"}});
  SessionHarness session(with_tool(read, [](AgentBuilder builder) {
    // The first number is the count of identical batches that brings the warning, the second the
    // count that stops the turn. Here batch 2 warns and batch 3 stops.
    builder.tool_loop_policy = ToolLoopPolicy{2, 3};
    return builder;
  }));
  for (int i = 1; i <= 3; ++i) {
    session.provider().push(tool_call_reply("c" + std::to_string(i), "read", R"({"path":"a"})"));
  }
  session.send(AgentCommand::SendMessage{"look", {}});
  const auto turn = session.until_turn_complete();

  // The size is unsigned, so with fewer than two events the index size() - 2 would wrap around.
  // The assertion ends the test before that happens.
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Warning{
                "Stopped: the model repeated the same action 3 times with no new result and did "
                "not change course — it looks stuck (for example an edit that keeps failing the "
                "same way). Send a new message to continue: rephrase the request, or give a "
                "concrete hint."}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::ToolLoopDetected}));
  const std::string warning =
      "[Tool-loop guard] The same tool call or read-only batch has returned the same result(s) 2 "
      "times. Do not repeat it unchanged. Reassess the task, use a different action, or explain "
      "why no further progress is possible. If repetition is intentional, make the progress "
      "observable instead of issuing the identical call again.";
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 3u);
  // Index 2 is the third request, the first one sent after the second identical batch. The guard
  // speaks as a synthetic user message at the very end, so the earlier messages stay as they were.
  EXPECT_EQ(requests[2].messages.back(), Message::synthetic_user(warning));
  // The warning is stored in the conversation and not just added to one request, and the third
  // batch stops the turn without adding another.
  EXPECT_EQ(count_text(session.sync().messages, warning), 1u);
}

TEST(TurnGuardsTest, TheRepeatGuardNudgesAtTheThirdIdenticalRoundAndStopsAtTheSixth) {
  SessionHarness session(with_tool(std::make_shared<ControlledTool>(
      ControlledTool::Options{.name = "probe", .result = {.output = "changing"}})));
  // Seven replies are scripted but six are asked for. The spare one shows that the guard ends the
  // turn, and not a script that has run out.
  for (int i = 1; i <= 7; ++i) {
    session.provider().push(tool_call_reply("c" + std::to_string(i), "probe", R"({"x":1})"));
  }
  session.send(AgentCommand::SendMessage{"go", {}});
  const auto turn = session.until_turn_complete();

  ASSERT_GE(turn.size(), 2u);
  // This guard reports its stop as an Error, where the tool-loop guard above uses a Warning. Code
  // that tells the two stops apart can also rely on the stop reason.
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{
                "stopped: the model repeated the same tool-call pattern for 6 consecutive rounds",
                std::nullopt, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::RepeatLoop}));
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 6u);
  // Index 3 is the fourth request: rounds 1 to 3 made the same call, so the nudge goes out with
  // the next one. Rounds 4 to 6 repeat it still and add no second nudge, as the count below shows.
  EXPECT_EQ(requests[3].messages.back(), Message::synthetic_user(std::string(kRepeatNudge)));
  EXPECT_EQ(count_text(session.sync().messages, kRepeatNudge), 1u);
}

TEST(TurnGuardsTest, SteeringDuringABatchResetsBothGuards) {
  // A gated call waits until the test releases it. That makes it possible to send a message while
  // the second batch is certainly still running.
  auto read = std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = "read", .read_only = true, .parallel_safe = true, .gated = true});
  SessionHarness session(with_tool(read, [](AgentBuilder builder) {
    builder.tool_loop_policy = ToolLoopPolicy{2, 3};
    return builder;
  }));
  // These are enough identical calls to trip both guards if the steering did not count: batch 2
  // would bring the tool-loop warning, and batch 3 the tool-loop stop and the repeat nudge. The
  // fourth reply is reached because the third call counts as a first one again.
  for (int i = 1; i <= 3; ++i) {
    session.provider().push(tool_call_reply("c" + std::to_string(i), "read", R"({"path":"a"})"));
  }
  session.provider().push(text_reply("found it"));
  session.send(AgentCommand::SendMessage{"look", {}});
  // The order matters here. The first call must start and be let go before the second can start,
  // and the steering message has to be sent while the second is held.
  ASSERT_TRUE(read->wait_started(1));
  read->release();
  ASSERT_TRUE(read->wait_started(2));
  // Sent before the call returns, so it is waiting when the batch ends.
  session.send(AgentCommand::SendMessage{"look elsewhere", {}});
  // Opens the gate for the third call as well, which nobody releases one by one. A single release
  // would leave the third round waiting and the turn without an end.
  read->release_all();
  const auto turn = session.until_turn_complete();

  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  EXPECT_TRUE(all_of<AgentEvent::Warning>(turn).empty());
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 4u);
  // The third round starts with the user's message instead of a guard message.
  EXPECT_EQ(requests[2].messages.back(), Message::user("look elsewhere"));
  // Both guards write synthetic messages, so finding none covers the repeat nudge as well as the
  // tool-loop warning.
  for (const Message& message : session.sync().messages) EXPECT_FALSE(message.synthetic);
}

TEST(TurnGuardsTest, ACutReplyIsContinuedFourTimesThenTheNoticeEndsTheTurn) {
  SessionHarness session;
  // Five cut replies are needed: four are continued and the fifth meets the limit. The texts are
  // short and all different, so truncation_is_redump cannot hold for two in a row.
  for (int i = 1; i <= 5; ++i) session.provider().push(cut_reply("part " + std::to_string(i)));
  session.send(AgentCommand::SendMessage{"write a lot", {}});
  const auto turn = session.until_turn_complete();

  // The first number counts the continuations from 1, the second is the limit. The fifth reply
  // emits no such event and brings the notice instead.
  EXPECT_EQ(all_of<AgentEvent::OutputLimitContinued>(turn),
            (std::vector<AgentEvent::OutputLimitContinued>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Warning{std::string(output_limit_notice())}));
  EXPECT_EQ(
      output_limit_notice(),
      "模型这次回复达到了长度上限，内容可能没写完。可以让它「继续」，会接着把剩下的部分补完。");
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  EXPECT_EQ(session.provider().request_count(), 5u);
  const auto messages = session.sync().messages;
  EXPECT_EQ(count_text(messages, kOutputLimitHit), 4u);
  // The last stored message is the fifth reply itself. The notice is an event for the user and
  // does not enter the conversation, so the model never reads it there.
  EXPECT_EQ(messages.back().meta->finish_reason, "length");
}

TEST(TurnGuardsTest, OfferedContinuationsAreTakenUpToTheLimit) {
  SessionHarness session(SessionHarness::Options{.configure = [](AgentBuilder builder) {
    // Traced: reply 1 and reply 2 are each followed by "keep going", and the offer after reply 3
    // is refused because two have been taken. That gives three requests and two stored prompts.
    builder.max_continuations = 2;
    return builder;
  }});
  // The hook offers a continuation every time it is asked, so nothing but the limit can end this
  // turn.
  session.hooks().offer = [](const Conversation&) {
    return std::optional<TypedContinuation>(TypedContinuation{"keep going", std::nullopt});
  };
  for (int i = 1; i <= 3; ++i) session.provider().push(text_reply("reply " + std::to_string(i)));
  session.send(AgentCommand::SendMessage{"go", {}});
  const auto turn = session.until_turn_complete();

  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{"max offer_continuation continuations (2) reached",
                                         std::nullopt, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::MaxContinuations}));
  EXPECT_EQ(count_text(session.sync().messages, "keep going"), 2u);
  EXPECT_EQ(session.provider().request_count(), 3u);
}

TEST(TurnGuardsTest, AContinuationsRoundModeAppliesToTheNextRoundOnly) {
  SessionHarness session;
  int offers = 0;
  session.hooks().offer = [&offers](const Conversation&) -> std::optional<TypedContinuation> {
    // The hook may be asked again after the continued round. Declining from the second time on
    // lets the turn end normally instead of running into the continuation limit.
    if (++offers > 1) return std::nullopt;
    return TypedContinuation{"verify", RoundMode{.quiet = true, .verification = true}};
  };
  session.provider().push(text_reply("done"));
  session.provider().push(text_reply("checked quietly"));
  session.send(AgentCommand::SendMessage{"go", {}});
  const auto turn = session.until_turn_complete();

  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  std::vector<std::string> shown;
  for (const auto& delta : all_of<AgentEvent::TextDelta>(turn)) shown.push_back(delta.text);
  // A scripted text arrives in two halves, so "done" is shown as "do" and "ne". A round that was
  // not quiet would add two more pieces for "checked quietly".
  EXPECT_EQ(shown, (std::vector<std::string>{"do", "ne"}));
  const auto messages = session.sync().messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], Message::synthetic_user("verify"));
  // The reply of the quiet verification round is still stored, so the history keeps its shape, but
  // it is marked with its origin and its text is left empty.
  EXPECT_EQ(messages[3].internal_origin, std::optional<std::string>("verify_cadence"));
  EXPECT_EQ(messages[3].text, "");
}

TEST(TurnGuardsTest, ARoundTheCapStopsUsesUpNoRequestId) {
  SessionHarness session(
      with_tool(std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"}),
                [](AgentBuilder builder) {
                  builder.max_rounds = 1;
                  return builder;
                }));
  // The reply asks for a tool, so the turn wants a second round to hand back the result. With a
  // cap of 1 that round is stopped before any request is made.
  session.provider().push(tool_call_reply("c1", "probe"));
  session.send(AgentCommand::SendMessage{"go", {}});
  EXPECT_EQ(session.until_turn_complete().back(),
            AgentEvent(AgentEvent::TurnComplete{StopReason::MaxRounds}));

  // The cap counts the rounds of one turn, so this turn may run a round of its own although the
  // first turn used up its cap.
  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"again", {}});
  (void)session.until_turn_complete();
  const auto rounds = session.hooks().rounds();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[0].request_id, 1u);
  EXPECT_EQ(rounds[1].request_id, 2u);  // the stopped second round of the first turn took none
}

}  // namespace
}  // namespace vintrel::kernel
