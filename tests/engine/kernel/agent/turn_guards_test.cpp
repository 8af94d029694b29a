#include "engine/kernel/agent/turn_guards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using testing::all_of;
using testing::kinds;
using testing::SessionHarness;
using testing::text_reply;
using testing::tool_call_reply;

constexpr std::string_view kOutputLimitHit =
    "Output limit hit — your last response was cut off before finishing. If the task is already "
    "complete, reply with a short summary and stop (no tool calls). Otherwise resume where you "
    "left off, writing the remaining content INCREMENTALLY to a file (append the next section "
    "with edit_file) rather than re-emitting it all in one response.";
constexpr std::string_view kRepeatNudge =
    "You have issued the SAME tool call with the SAME arguments several rounds in a row. Stop "
    "repeating it and change your approach. If you are trying to ask the user something, do not "
    "print it with a shell command; end your turn with a plain-text question, or use a "
    "request-user-input tool when available. If the task is done, reply with a short summary and "
    "no tool calls. If you are blocked, explain what you need.";

std::size_t count_text(const std::vector<Message>& messages, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                [&](const Message& m) { return m.text == text; }));
}

ScriptedReply cut_reply(const std::string& text) {
  return ScriptedReply::events({StreamEvent::TextDelta{text}, StreamEvent::Done{true}});
}

SessionHarness::Options with_tool(std::shared_ptr<Tool> tool,
                                  SessionHarness::Configure configure = {}) {
  return SessionHarness::Options{.tools = {std::move(tool)}, .configure = std::move(configure)};
}

// How a turn whose reply was cut ends, with or without asking the host.
struct CutCase {
  std::string_view name;
  bool host_checkpoints;
  std::optional<json::Json> answer;  // none: no host request expected
  std::size_t expected_requests;
  bool expected_notice;
};

SessionHarness::Options checkpoint_options(bool host_checkpoints) {
  return SessionHarness::Options{.configure = [host_checkpoints](AgentBuilder builder) {
    builder.host_checkpoints = host_checkpoints;
    return builder;
  }};
}

// Answers the next host request, after checking what it asked.
void answer_request(SessionHarness& session, std::string_view kind, const json::Json& payload,
                    json::Json answer) {
  const auto request = session.sink().wait_for<AgentEvent::Request>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, kind);
  EXPECT_EQ(request->payload, payload);
  session.send(AgentCommand::Respond{request->request_id, std::move(answer)});
}

TEST(TurnGuardsTest, TheRoundSignatureIgnoresCallOrderAndKeepsNamesApartFromArguments) {
  const std::vector<ToolCall> read_then_write = {{"1", "read", "{}"}, {"2", "write", "{\"a\":1}"}};
  const std::vector<ToolCall> write_then_read = {{"9", "write", "{\"a\":1}"}, {"8", "read", "{}"}};
  EXPECT_EQ(round_tool_signature(read_then_write), round_tool_signature(write_then_read));
  EXPECT_EQ(round_tool_signature(read_then_write), std::string("read\0{}\x01write\0{\"a\":1}", 21));
  const std::vector<ToolCall> ab_c = {{"1", "ab", "c"}};
  const std::vector<ToolCall> a_bc = {{"1", "a", "bc"}};
  EXPECT_NE(round_tool_signature(ab_c), round_tool_signature(a_bc));
  // Raw argument text counts: the same arguments written differently are another signature.
  EXPECT_NE(round_tool_signature({{{"1", "read", "{\"a\":1}"}}}),
            round_tool_signature({{{"1", "read", "{\"a\": 1}"}}}));
}

TEST(TurnGuardsTest, ACutReplyIsARedumpOnlyWhenItStartsTheLongPreviousOneAgain) {
  const std::string long_text(500, 'x');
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
  auto read = std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = "read", .read_only = true, .parallel_safe = true, .result = {.output = "same"}});
  SessionHarness session(with_tool(read, [](AgentBuilder builder) {
    builder.tool_loop_policy = ToolLoopPolicy{2, 3};
    return builder;
  }));
  for (int i = 1; i <= 3; ++i) {
    session.provider().push(tool_call_reply("c" + std::to_string(i), "read", R"({"path":"a"})"));
  }
  session.send(AgentCommand::SendMessage{"look", {}});
  const auto turn = session.until_turn_complete();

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
  EXPECT_EQ(requests[2].messages.back(), Message::synthetic_user(warning));
  EXPECT_EQ(count_text(session.sync().messages, warning), 1u);
}

TEST(TurnGuardsTest, TheRepeatGuardNudgesAtTheThirdIdenticalRoundAndStopsAtTheSixth) {
  SessionHarness session(with_tool(std::make_shared<ControlledTool>(
      ControlledTool::Options{.name = "probe", .result = {.output = "changing"}})));
  for (int i = 1; i <= 7; ++i) {
    session.provider().push(tool_call_reply("c" + std::to_string(i), "probe", R"({"x":1})"));
  }
  session.send(AgentCommand::SendMessage{"go", {}});
  const auto turn = session.until_turn_complete();

  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{
                "stopped: the model repeated the same tool-call pattern for 6 consecutive rounds",
                std::nullopt, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::RepeatLoop}));
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[3].messages.back(), Message::synthetic_user(std::string(kRepeatNudge)));
  EXPECT_EQ(count_text(session.sync().messages, kRepeatNudge), 1u);
}

TEST(TurnGuardsTest, SteeringDuringABatchResetsBothGuards) {
  auto read = std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = "read", .read_only = true, .parallel_safe = true, .gated = true});
  SessionHarness session(with_tool(read, [](AgentBuilder builder) {
    builder.tool_loop_policy = ToolLoopPolicy{2, 3};
    return builder;
  }));
  for (int i = 1; i <= 3; ++i) {
    session.provider().push(tool_call_reply("c" + std::to_string(i), "read", R"({"path":"a"})"));
  }
  session.provider().push(text_reply("found it"));
  session.send(AgentCommand::SendMessage{"look", {}});
  ASSERT_TRUE(read->wait_started(1));
  read->release();
  ASSERT_TRUE(read->wait_started(2));
  // Sent before the call returns, so it is waiting when the batch ends.
  session.send(AgentCommand::SendMessage{"look elsewhere", {}});
  read->release_all();
  const auto turn = session.until_turn_complete();

  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  EXPECT_TRUE(all_of<AgentEvent::Warning>(turn).empty());
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 4u);
  // The third round starts with the user's message instead of a guard message.
  EXPECT_EQ(requests[2].messages.back(), Message::user("look elsewhere"));
  for (const Message& message : session.sync().messages) EXPECT_FALSE(message.synthetic);
}

TEST(TurnGuardsTest, ACutReplyIsContinuedFourTimesThenTheNoticeEndsTheTurn) {
  SessionHarness session;
  for (int i = 1; i <= 5; ++i) session.provider().push(cut_reply("part " + std::to_string(i)));
  session.send(AgentCommand::SendMessage{"write a lot", {}});
  const auto turn = session.until_turn_complete();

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
  EXPECT_EQ(messages.back().meta->finish_reason, "length");
}

TEST(TurnGuardsTest, ACutReplyThatStartsOverIsLeftToTheHost) {
  const CutCase cases[] = {
      {"without checkpoints the notice is shown", false, std::nullopt, 2, true},
      {"the host continues", true, json::Json{{"continue", true}}, 3, false},
      {"the host declines", true, json::Json{{"continue", false}}, 2, false},
      {"an answer that is not an object declines", true, json::Json("yes"), 2, false},
  };
  const std::string restart(450, 'r');
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(checkpoint_options(c.host_checkpoints));
    session.provider().push(cut_reply(restart + " first"));
    session.provider().push(cut_reply(restart + " again"));
    session.provider().push(text_reply("summary"));
    session.send(AgentCommand::SendMessage{"write", {}});
    if (c.answer) {
      answer_request(session, "output_truncation_checkpoint",
                     json::Json{{"attempts", 1}, {"max_attempts", 4}}, *c.answer);
    }
    const auto turn = session.until_turn_complete();
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
    EXPECT_EQ(session.provider().request_count(), c.expected_requests);
    EXPECT_EQ(all_of<AgentEvent::OutputLimitContinued>(turn).size(), 1u);
    const auto warnings = all_of<AgentEvent::Warning>(turn);
    EXPECT_EQ(warnings.size(), c.expected_notice ? 1u : 0u);
  }
}

TEST(TurnGuardsTest, CutRepliesWithCallsCountTowardTheAutomaticContinuations) {
  const CutCase cases[] = {
      {"without checkpoints the fifth cut ends the turn", false, std::nullopt, 5, true},
      {"the host lets the turn go on", true, json::Json{{"continue", true}}, 6, false},
      {"the host declines", true, json::Json{{"continue", false}}, 5, false},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(checkpoint_options(c.host_checkpoints));
    // Each reply asks for a different oversized write, so no repeat guard steps in.
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      session.provider().push(ScriptedReply::events(
          {StreamEvent::ToolCall{"call-" + n, "write_file", R"({"path":"f)" + n + R"(","conte)"},
           StreamEvent::Done{true}}));
    }
    session.provider().push(text_reply("done in pieces"));
    session.send(AgentCommand::SendMessage{"write a big file", {}});
    if (c.answer) {
      answer_request(session, "output_truncation_checkpoint",
                     json::Json{{"attempts", 4}, {"max_attempts", 4}}, *c.answer);
    }
    const auto turn = session.until_turn_complete();

    EXPECT_EQ(all_of<AgentEvent::OutputLimitContinued>(turn),
              (std::vector<AgentEvent::OutputLimitContinued>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
    EXPECT_EQ(session.provider().request_count(), c.expected_requests);
    const auto warnings = all_of<AgentEvent::Warning>(turn);
    EXPECT_EQ(warnings, c.expected_notice
                            ? std::vector<AgentEvent::Warning>{{std::string(output_limit_notice())}}
                            : std::vector<AgentEvent::Warning>{});
    // Every call of every cut reply still has its answer.
    const auto messages = session.sync().messages;
    const auto answered = std::count_if(messages.begin(), messages.end(),
                                        [](const Message& m) { return m.role == Role::Tool; });
    EXPECT_EQ(answered, 5);
  }
}

TEST(TurnGuardsTest, OfferedContinuationsAreTakenUpToTheLimit) {
  SessionHarness session(SessionHarness::Options{.configure = [](AgentBuilder builder) {
    builder.max_continuations = 2;
    return builder;
  }});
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
  EXPECT_EQ(shown, (std::vector<std::string>{"do", "ne"}));
  const auto messages = session.sync().messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], Message::synthetic_user("verify"));
  EXPECT_EQ(messages[3].internal_origin, std::optional<std::string>("verify_cadence"));
  EXPECT_EQ(messages[3].text, "");
}

TEST(TurnGuardsTest, AtTheRoundCapTheHostMayRaiseTheCapByItsBase) {
  SessionHarness session(
      with_tool(std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"}),
                [](AgentBuilder builder) {
                  builder.max_rounds = 2;
                  builder.host_checkpoints = true;
                  return builder;
                }));
  for (int i = 1; i <= 5; ++i) {
    session.provider().push(
        tool_call_reply("c" + std::to_string(i), "probe", "{\"i\":" + std::to_string(i) + "}"));
  }
  session.send(AgentCommand::SendMessage{"go", {}});
  answer_request(session, "round_cap_checkpoint", json::Json{{"round", 2}, {"cap", 2}, {"base", 2}},
                 json::Json{{"continue", true}});
  answer_request(session, "round_cap_checkpoint", json::Json{{"round", 4}, {"cap", 4}, {"base", 2}},
                 json::Json{{"continue", false}});
  const auto turn = session.until_turn_complete();

  // Declining is the host's choice, not an error.
  EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::MaxRounds}));
  EXPECT_EQ(session.provider().request_count(), 4u);
}

TEST(TurnGuardsTest, ARoundTheCapStopsUsesUpNoRequestId) {
  SessionHarness session(
      with_tool(std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"}),
                [](AgentBuilder builder) {
                  builder.max_rounds = 1;
                  return builder;
                }));
  session.provider().push(tool_call_reply("c1", "probe"));
  session.send(AgentCommand::SendMessage{"go", {}});
  EXPECT_EQ(session.until_turn_complete().back(),
            AgentEvent(AgentEvent::TurnComplete{StopReason::MaxRounds}));

  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"again", {}});
  (void)session.until_turn_complete();
  const auto rounds = session.hooks().rounds();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[0].request_id, 1u);
  EXPECT_EQ(rounds[1].request_id, 2u);  // the stopped second round of the first turn took none
}

TEST(TurnGuardsTest, CancellingWhileTheHostIsAskedCancelsTheTurn) {
  struct Case {
    std::string_view name;
    std::string_view kind;
    std::optional<std::uint32_t> max_rounds;
    std::function<void(ScriptedProvider&)> script;
    bool keep_partial;
    std::vector<std::string> expected_texts;  // of the stored messages afterwards
  };
  const std::string restart(450, 'r');
  const auto two_cut_replies = [&restart](ScriptedProvider& provider) {
    provider.push(cut_reply(restart + " first"));
    provider.push(cut_reply(restart + " again"));
  };
  const std::string interruption = Message::user_interruption().text;
  const Case cases[] = {
      {"at the round cap",
       "round_cap_checkpoint",
       1,
       [](ScriptedProvider& provider) { provider.push(tool_call_reply("c1", "probe")); },
       false,
       {interruption}},
      {"at a cut reply, cut back",
       "output_truncation_checkpoint",
       std::nullopt,
       two_cut_replies,
       false,
       {interruption}},
      {"at a cut reply, the replies kept",
       "output_truncation_checkpoint",
       std::nullopt,
       two_cut_replies,
       true,
       {"write", restart + " first", std::string(kOutputLimitHit), restart + " again",
        interruption}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(
        with_tool(std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"}),
                  [&c](AgentBuilder builder) {
                    builder.max_rounds = c.max_rounds;
                    builder.host_checkpoints = true;
                    builder.keep_partial_on_cancel = c.keep_partial;
                    return builder;
                  }));
    c.script(session.provider());
    session.send(AgentCommand::SendMessage{"write", {}});
    const auto request = session.sink().wait_for<AgentEvent::Request>();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, c.kind);
    session.send(AgentCommand::Cancel{});
    const auto turn = session.until_turn_complete();
    const auto names = kinds(turn);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"TurnCancelled", "TurnComplete"}));
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
    std::vector<std::string> texts;
    for (const Message& message : session.sync().messages) texts.push_back(message.text);
    EXPECT_EQ(texts, c.expected_texts);
  }
}

TEST(TurnGuardsTest, CancellingASlowToolKeepsWhatTheSettingsSayAndLeavesTheMarker) {
  struct Case {
    std::string_view name;
    bool keep_partial;
    bool abandon;
    std::vector<Message> expected;
  };
  const std::vector<ToolCall> calls = {{"c1", "slow", R"({"n":1})"}, {"c2", "slow", R"({"n":2})"}};
  const Case cases[] = {
      {"cut back to before the prompt", false, false, {Message::user_interruption()}},
      {"kept, the call that never started answered as cancelled",
       true,
       false,
       {Message::user("go"), Message::assistant("", calls),
        Message::tool_result("c1", "(cancelled — side effects unknown)", true),
        Message::tool_result("c2", "(cancelled)", true), Message::user_interruption()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slow =
        std::make_shared<ControlledTool>(ControlledTool::Options{.name = "slow", .gated = true});
    SessionHarness session(with_tool(slow, [&c](AgentBuilder builder) {
      builder.keep_partial_on_cancel = c.keep_partial;
      builder.max_parallel_tools = 1;
      return builder;
    }));
    session.provider().push(ScriptedReply::events(
        {StreamEvent::ToolCall{"c1", "slow", R"({"n":1})"},
         StreamEvent::ToolCall{"c2", "slow", R"({"n":2})"}, StreamEvent::Done{}}));
    session.send(AgentCommand::SendMessage{"go", {}});
    ASSERT_TRUE(slow->wait_started(1));
    session.send(AgentCommand::Cancel{});
    const auto turn = session.until_turn_complete();

    const auto names = kinds(turn);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
              (std::vector<std::string>{"ToolCallResult", "ToolBatchCompleted", "TurnCancelled",
                                        "TurnComplete"}));
    EXPECT_EQ(all_of<AgentEvent::ToolCallResult>(turn).front().result.output,
              "(cancelled — side effects unknown)");
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
    const auto messages = session.sync().messages;
    ASSERT_EQ(messages.size(), c.expected.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].role, c.expected[i].role) << i;
      EXPECT_EQ(messages[i].text, c.expected[i].text) << i;
      EXPECT_EQ(messages[i].tool_calls, c.expected[i].tool_calls) << i;
    }
  }
}

// Drops the messages between the first one and the newest two, leaving a summary in their place.
class DropMiddleStrategy final : public CompactionStrategy {
 public:
  CompactionPlan plan(const CompactionInput& input) override {
    if (input.messages.size() < 4) return {};
    CompactionPlan plan;
    plan.drop_start = 1;
    plan.drop_end = input.messages.size() - 2;
    plan.summary = "summary of the early work";
    return plan;
  }
  bool will_summarize(const CompactionInput&) const override { return false; }
};

TEST(TurnGuardsTest, ACancelAfterACompactionCutsBackOnlyWhatTheTurnAdded) {
  SessionHarness session(SessionHarness::Options{.configure = [](AgentBuilder builder) {
    return std::move(builder).compaction(std::make_shared<DropMiddleStrategy>());
  }});
  // Long enough for the summary to be the shorter form.
  const std::vector<std::string> replies = {std::string(200, '1'), std::string(200, '2'),
                                            std::string(200, '3')};
  for (const std::string& text : replies) session.provider().push(text_reply(text));
  for (const char* prompt : {"first", "second", "third"}) {
    session.send(AgentCommand::SendMessage{prompt, {}});
    (void)session.until_turn_complete();
  }
  // The provider refuses the request as too long: the turn compacts, then waits for the retry.
  session.provider().push(
      ScriptedReply::fail({.message = "HTTP 400: prompt is too long", .http_status = 400}));
  session.provider().push(ScriptedReply::hang_until_cancelled());
  session.send(AgentCommand::SendMessage{"fourth", {}});
  ASSERT_TRUE(session.provider().wait_for_requests(5));
  session.send(AgentCommand::Cancel{});
  const auto turn = session.until_turn_complete();
  ASSERT_EQ(all_of<AgentEvent::Compacted>(turn).size(), 1u);
  EXPECT_TRUE(all_of<AgentEvent::Compacted>(turn).front().committed);

  // Before the turn: first, reply, second, reply, third, reply. The compaction kept the first
  // message and the newest two (the third reply and "fourth"); the cut-back removes only the
  // turn's prompt.
  const auto messages = session.sync().messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], Message::user("first"));
  EXPECT_EQ(messages[1], Message::synthetic_user("summary of the early work"));
  EXPECT_EQ(messages[2].text, replies[2]);
  EXPECT_TRUE(messages[3].is_user_interruption());
}

// Plans what the test's function plans; never summarises.
class PlanningStrategy final : public CompactionStrategy {
 public:
  explicit PlanningStrategy(std::function<CompactionPlan(const CompactionInput&)> plan)
      : plan_(std::move(plan)) {}
  CompactionPlan plan(const CompactionInput& input) override { return plan_(input); }
  bool will_summarize(const CompactionInput&) const override { return false; }

 private:
  const std::function<CompactionPlan(const CompactionInput&)> plan_;
};

// The first compaction after the provider refused a request as too long: tool outputs from the
// floor on become stubs and replies lose their reasoning, the turn's own messages included, all
// in place.
CompactionPlan first_overflow_plan(const CompactionInput& input, bool stub, bool strip,
                                   bool notice) {
  CompactionPlan plan;
  for (std::size_t i = input.floor; i < input.messages.size(); ++i) {
    const Message& message = input.messages[i];
    if (stub && message.role == Role::Tool) {
      plan.stub_rewrites.emplace_back(i, build_compact_stub("read", message.text, true));
    }
    if (strip && message.reasoning) plan.strip_reasoning.push_back(i);
  }
  if (notice) plan.trailer = "the summary timed out; large tool outputs were folded";
  return plan;
}

TEST(TurnGuardsTest, ACancelAfterARewritingCompactionRemovesAllOfTheTurnAndNothingOlder) {
  struct Case {
    std::string_view name;
    bool stub;
    bool strip;
    bool notice;
  };
  const Case cases[] = {
      {"the turn's tool output stubbed", true, false, false},
      {"reasoning stripped from the older reply and the turn's", false, true, false},
      {"stubbed, with a notice after everything", true, false, true},
      {"stubbed and stripped", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = std::make_shared<ControlledTool>(
        ControlledTool::Options{.name = "read", .result = {.output = std::string(400, 'x')}});
    auto strategy = std::make_shared<PlanningStrategy>([&c](const CompactionInput& input) {
      if (input.trigger != CompactionTrigger(CompactionTrigger::Overflow{0})) {
        return CompactionPlan{};
      }
      return first_overflow_plan(input, c.stub, c.strip, c.notice);
    });
    SessionHarness session(with_tool(
        read, [&](AgentBuilder builder) { return std::move(builder).compaction(strategy); }));
    session.provider().push(
        ScriptedReply::events({StreamEvent::ReasoningDelta{"weighing it"},
                               StreamEvent::TextDelta{"answer one"}, StreamEvent::Done{}}));
    session.send(AgentCommand::SendMessage{"first", {}});
    (void)session.until_turn_complete();
    const std::vector<Message> before = session.sync().messages;
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(before[1].reasoning);

    // A round with a call, then a request refused as too long, compacted and retried.
    session.provider().push(
        ScriptedReply::events({StreamEvent::ReasoningDelta{"the file first"},
                               StreamEvent::ToolCall{"c1", "read", "{}"}, StreamEvent::Done{}}));
    session.provider().push(
        ScriptedReply::fail({.message = "HTTP 400: prompt is too long", .http_status = 400}));
    session.provider().push(ScriptedReply::hang_until_cancelled());
    session.send(AgentCommand::SendMessage{"second", {}});
    ASSERT_TRUE(session.provider().wait_for_requests(4));
    session.send(AgentCommand::Cancel{});
    const auto turn = session.until_turn_complete();
    ASSERT_EQ(all_of<AgentEvent::Compacted>(turn).size(), 1u);
    EXPECT_TRUE(all_of<AgentEvent::Compacted>(turn).front().committed);
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));

    // The older reply keeps the compaction's changes; the turn's prompt, call, result and any
    // notice after them are gone.
    std::vector<Message> expected = before;
    if (c.strip) expected[1].reasoning.reset();
    expected.push_back(Message::user_interruption());
    EXPECT_EQ(session.sync().messages, expected);
  }
}

}  // namespace
}  // namespace vintrel::kernel
