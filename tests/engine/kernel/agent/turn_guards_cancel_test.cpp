// Cancelling a turn through a whole session: while the host is asked at a checkpoint, while a
// slow tool runs, and after a compaction, with what each leaves of the conversation.
#include "engine/kernel/agent/turn_guards.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/kernel/compaction.h"
#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/engine/kernel/agent/turn_guards_fixture.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using testing::all_of;
using testing::cut_reply;
using testing::kinds;
using testing::kOutputLimitHit;
using testing::SessionHarness;
using testing::text_reply;
using testing::tool_call_reply;
using testing::with_tool;

// Cancel is sent in place of an answer to the host request, so the turn has to end from inside the
// wait at the checkpoint.
TEST(TurnGuardsTest, CancellingWhileTheHostIsAskedCancelsTheTurn) {
  struct Case {
    std::string_view name;
    std::string_view kind;
    // An empty value leaves the builder without a round cap, so the cut-reply cases can't stop at
    // that checkpoint instead.
    std::optional<std::uint32_t> max_rounds;
    std::function<void(ScriptedProvider&)> script;
    bool keep_partial;
    std::vector<std::string> expected_texts;  // of the stored messages afterwards
  };
  // Both replies open with the same 450 characters, which makes the second read as starting over.
  // The first cut is continued automatically; the second brings up the checkpoint.
  const std::string restart(450, 'r');
  const auto two_cut_replies = [&restart](ScriptedProvider& provider) {
    provider.push(cut_reply(restart + " first"));
    provider.push(cut_reply(restart + " again"));
  };
  // Taken from the factory, so the expected text follows the marker the engine stores.
  const std::string interruption = Message::user_interruption().text;
  // With a cap of 1, the single tool round uses up the allowance and the host is asked before a
  // second request. When nothing is kept, even the prompt "write" goes and the marker stands
  // alone. When the replies are kept, the output-limit text that was put between them stays as
  // well, giving five messages.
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
    // Waiting for the request puts the turn at the checkpoint before Cancel goes out. Without the
    // wait, the cancel could land while a reply is still being handled.
    const auto request = session.sink().wait_for<AgentEvent::Request>();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, c.kind);
    session.send(AgentCommand::Cancel{});
    const auto turn = session.until_turn_complete();
    const auto names = kinds(turn);
    // This check has to be fatal, because names.end() - 2 on a shorter vector is undefined. Only
    // the tail is compared, since the events before it differ from case to case.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"TurnCancelled", "TurnComplete"}));
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
    std::vector<std::string> texts;
    for (const Message& message : session.sync().messages) texts.push_back(message.text);
    EXPECT_EQ(texts, c.expected_texts);
  }
}

// Two calls arrive in one reply and the turn is cancelled while the first runs, so the test covers
// both a call that may already have done something and one that never began.
TEST(TurnGuardsTest, CancellingASlowToolKeepsWhatTheSettingsSayAndLeavesTheMarker) {
  struct Case {
    std::string_view name;
    bool keep_partial;
    bool abandon;
    std::vector<Message> expected;
  };
  const std::vector<ToolCall> calls = {{"c1", "slow", R"({"n":1})"}, {"c2", "slow", R"({"n":2})"}};
  // In the kept case every call in the assistant message has a result, so the stored conversation
  // holds no unanswered call. c1 was running, so its side effects are unknown; c2 was still queued
  // and gets the plain "(cancelled)".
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
      // One tool at a time keeps c2 waiting behind c1. With more, both could have started and c2
      // would no longer be the call that never ran.
      builder.max_parallel_tools = 1;
      return builder;
    }));
    session.provider().push(ScriptedReply::events(
        {StreamEvent::ToolCall{"c1", "slow", R"({"n":1})"},
         StreamEvent::ToolCall{"c2", "slow", R"({"n":2})"}, StreamEvent::Done{}}));
    session.send(AgentCommand::SendMessage{"go", {}});
    // The cancel must not go out before c1 has started, or c1 too would count as a call that never
    // ran.
    ASSERT_TRUE(slow->wait_started(1));
    session.send(AgentCommand::Cancel{});
    const auto turn = session.until_turn_complete();

    const auto names = kinds(turn);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
              (std::vector<std::string>{"ToolCallResult", "ToolBatchCompleted", "TurnCancelled",
                                        "TurnComplete"}));
    // The event is expected in both cases: the host still hears how c1 ended even when the
    // messages are then cut back to before the prompt.
    EXPECT_EQ(all_of<AgentEvent::ToolCallResult>(turn).front().result.output,
              "(cancelled — side effects unknown)");
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
    const auto messages = session.sync().messages;
    // A fatal size check keeps the indexing into the expected list within bounds.
    ASSERT_EQ(messages.size(), c.expected.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].role, c.expected[i].role) << i;
      EXPECT_EQ(messages[i].text, c.expected[i].text) << i;
      EXPECT_EQ(messages[i].tool_calls, c.expected[i].tool_calls) << i;
    }
  }
}

// The reply is held open by the test and stopped part way. What remains depends on three things:
// whether anything was shown, whether partial output is kept, and whether the cancel asks to keep
// the turn.
TEST(TurnGuardsTest, AStopWhileTheReplyStreamsKeepsWhatTheUserSawWhenTheSettingsSaySo) {
  struct Case {
    std::string_view name;
    bool keep_partial;
    std::vector<StreamEvent> streamed;
    // When this is empty, the cancel goes out as soon as the stream has opened.
    std::string_view shown_last;  // the text delta the stop waits for; none when empty
    std::vector<Message> expected;
    bool keep_turn = false;  // the cancel asks to keep the turn, as a pause does
  };
  // The deltas "half " and "an answer" are stored joined as one text. The reasoning is set
  // separately because it is held in its own field, not in the text.
  Message thought = Message::assistant("half an answer", {});
  thought.reasoning = "thinking";
  // In the second row, the text on either side of the call joins into "half more", and the call
  // gets "(cancelled)" because the reply never finished. The last two rows repeat the two before
  // them with keep_turn set: the prompt "slow" now stays, but the partial "half" is still dropped
  // where the settings keep none.
  const Case cases[] = {
      {"text and reasoning kept, with the prompt",
       true,
       {StreamEvent::ReasoningDelta{"thinking"}, StreamEvent::TextDelta{"half "},
        StreamEvent::TextDelta{"an answer"}},
       "an answer",
       {Message::user("slow"), thought, Message::user_interruption()}},
      {"a call that arrived is answered as cancelled",
       true,
       {StreamEvent::TextDelta{"half"}, StreamEvent::ToolCall{"c1", "probe", "{}"},
        StreamEvent::TextDelta{" more"}},
       " more",
       {Message::user("slow"), Message::assistant("half more", {{"c1", "probe", "{}"}}),
        Message::tool_result("c1", "(cancelled)", true), Message::user_interruption()}},
      {"nothing shown yet: cut back to before the prompt",
       true,
       {},
       "",
       {Message::user_interruption()}},
      {"not kept: cut back to before the prompt",
       false,
       {StreamEvent::TextDelta{"half"}},
       "half",
       {Message::user_interruption()}},
      {"nothing shown yet, the turn kept: the prompt stays",
       true,
       {},
       "",
       {Message::user("slow"), Message::user_interruption()},
       true},
      {"the settings keep no partial reply, the turn kept: the prompt stays",
       false,
       {StreamEvent::TextDelta{"half"}},
       "half",
       {Message::user("slow"), Message::user_interruption()},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(
        with_tool(std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"}),
                  [&c](AgentBuilder builder) {
                    builder.keep_partial_on_cancel = c.keep_partial;
                    return builder;
                  }));
    // The feed stays with the test while the reply goes to the provider. No row sends a Done
    // event, so the reply is still streaming when the stop arrives.
    auto [feed, reply] = ScriptedReply::live();
    session.provider().push(std::move(reply));
    session.send(AgentCommand::SendMessage{"slow", {}});
    ASSERT_TRUE(session.sink().wait_for<AgentEvent::StreamOpened>());
    for (const StreamEvent& event : c.streamed) ASSERT_FALSE(feed.send(event));
    if (!c.shown_last.empty()) {
      // Feeding an event doesn't prove that the session has handled it, so the test waits until
      // the last delta reaches the sink. Cancelling sooner could store less text than expected. In
      // the second row " more" follows the call, so seeing it means the call has arrived too.
      ASSERT_TRUE(session.sink().wait_for([&c](const AgentEvent& e) {
        const auto* delta = std::get_if<AgentEvent::TextDelta>(&e.form);
        return delta != nullptr && delta->text == c.shown_last;
      }));
    }
    session.send(AgentCommand::Cancel{c.keep_turn});
    const auto turn = session.until_turn_complete();
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
    const auto messages = session.sync().messages;
    ASSERT_EQ(messages.size(), c.expected.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].role, c.expected[i].role) << i;
      EXPECT_EQ(messages[i].text, c.expected[i].text) << i;
      EXPECT_EQ(messages[i].reasoning, c.expected[i].reasoning) << i;
      EXPECT_EQ(messages[i].tool_calls, c.expected[i].tool_calls) << i;
    }
  }
}

// Drops the messages between the first one and the newest two, leaving a summary in their place.
class DropMiddleStrategy final : public CompactionStrategy {
 public:
  CompactionPlan plan(const CompactionInput& input) override {
    // An empty plan asks for no change. From four messages on, the range between the first and the
    // newest two holds at least one message.
    if (input.messages.size() < 4) return {};
    CompactionPlan plan;
    plan.drop_start = 1;
    // The end is exclusive. With the seven messages of the test below, the range is 1 to 5:
    // indexes 1 to 4 are dropped, while 0, 5 and 6 stay.
    plan.drop_end = input.messages.size() - 2;
    plan.summary = "summary of the early work";
    return plan;
  }
  // The summary is a fixed string, so no provider request is spent on writing one and the request
  // counts in the test stay simple.
  bool will_summarize(const CompactionInput&) const override { return false; }
};

// The start of the turn moves when the history shrinks. Six messages stood before the prompt, but
// after the compaction the list is "first", the summary, the third reply and "fourth", so the cut
// has to fall at index 3. Cutting at the old position 6 would leave the prompt in place.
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
  // The retry never completes by itself, so the turn is still open, with its compaction done, when
  // Cancel arrives.
  session.provider().push(ScriptedReply::hang_until_cancelled());
  session.send(AgentCommand::SendMessage{"fourth", {}});
  // Three finished turns, the refused request and its retry make five. The retry follows the
  // compaction, so seeing the fifth request means the compacted history is in place.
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
  // The summary stands as a synthetic user message where the dropped range was.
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
  // Indexes refer to input.messages, and nothing is dropped, so they all stay valid together. In
  // the test below the list is "first", "answer one", "second", the call and its result: stripping
  // picks 1 and 3, stubbing picks 4.
  for (std::size_t i = input.floor; i < input.messages.size(); ++i) {
    const Message& message = input.messages[i];
    if (stub && message.role == Role::Tool) {
      plan.stub_rewrites.emplace_back(i, build_compact_stub("read", message.text, true));
    }
    if (strip && message.reasoning) plan.strip_reasoning.push_back(i);
  }
  // The trailer is added after the turn's own messages, so a cancel has to remove it along with
  // them.
  if (notice) plan.trailer = "the summary timed out; large tool outputs were folded";
  return plan;
}

// Here the compaction rewrites messages on both sides of the turn's start without dropping any.
// The cancel must remove the whole turn, rewritten or not, yet leave the older reply as the
// compaction made it.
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
      // Any trigger other than the first overflow gets an empty plan, so the history changes only
      // once, after the refused request.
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
    // Without reasoning on the older reply, the stripping cases would have nothing to remove and
    // would prove nothing.
    ASSERT_TRUE(before[1].reasoning);

    // A round with a call, then a request refused as too long, compacted and retried.
    session.provider().push(
        ScriptedReply::events({StreamEvent::ReasoningDelta{"the file first"},
                               StreamEvent::ToolCall{"c1", "read", "{}"}, StreamEvent::Done{}}));
    session.provider().push(
        ScriptedReply::fail({.message = "HTTP 400: prompt is too long", .http_status = 400}));
    session.provider().push(ScriptedReply::hang_until_cancelled());
    session.send(AgentCommand::SendMessage{"second", {}});
    // One request for the first turn, then the tool round, the refused request and the retry: the
    // fourth shows that the compaction is over.
    ASSERT_TRUE(session.provider().wait_for_requests(4));
    session.send(AgentCommand::Cancel{});
    const auto turn = session.until_turn_complete();
    ASSERT_EQ(all_of<AgentEvent::Compacted>(turn).size(), 1u);
    EXPECT_TRUE(all_of<AgentEvent::Compacted>(turn).front().committed);
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));

    // The older reply keeps the compaction's changes; the turn's prompt, call, result and any
    // notice after them are gone.
    std::vector<Message> expected = before;
    // Stubbing leaves the older messages as they were, since the first turn had no tool output;
    // only stripping reaches back to "answer one".
    if (c.strip) expected[1].reasoning.reset();
    expected.push_back(Message::user_interruption());
    EXPECT_EQ(session.sync().messages, expected);
  }
}

}  // namespace
}  // namespace vintrel::kernel
