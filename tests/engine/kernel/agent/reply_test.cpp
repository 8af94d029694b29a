/*
 * Covers the steps that decide what is kept of a model's reply. Reasoning is first cleaned of
 * filler and leaked markup, and the cleaned text then helps decide whether the reply counts as
 * empty. When a turn is cut short, the partial reply is stored, and calls without a result are
 * answered so that each call id in the conversation has one.
 */
#include "engine/kernel/agent/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kernel/agent/running_agent.h"

namespace vintrel::kernel {
namespace {

TEST(ReplyTest, StripReasoningFillerRemovesLeakedMarkupAndFillerOnly) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view expected;
  };
  // White space is trimmed only if something was removed, so the first case keeps its spaces while
  // the filler case loses them. A marker is cut from its opening to its closing bracket, and what
  // stands between two markers stays, such as "src".
  const Case cases[] = {
      {"plain reasoning stays byte for byte", "  thinking about it \n", "  thinking about it \n"},
      {"a middle dot alone", "\u00B7", ""},
      {"a bare filler phrase", "no reasoning detected", ""},
      {"a bracketed filler phrase goes whole", " (no reasoning recorded) ", ""},
      {"filler inside text, trimmed afterwards", "  step one\u00B7 step two  ",
       "step one step two"},
      {"leaked parameter markup",
       "before <|DSML|parameter name=\"path\">src</|DSML|parameter> after", "before src after"},
      {"markup without the word parameter is kept", "a <|DSML|invoke name=\"x\"> b",
       "a <|DSML|invoke name=\"x\"> b"},
      {"the word is matched without regard to case", "x<DSML PARAMETER=1>y", "xy"},
      {"a marker without a closing bracket is kept", "see <DSML parameter", "see <DSML parameter"},
      {"a leading closing tag left over is dropped", "</Parameter>  rest \u00B7", "rest"},
      {"the closing tag is only dropped at the start", "rest </parameter>\u00B7",
       "rest </parameter>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_reasoning_filler(c.text), c.expected);
  }
}

TEST(ReplyTest, AReplyIsEmptyOnlyWhenNothingOfTheAnswerArrived) {
  const auto with = [](auto change) {
    ReplyAccumulator reply;
    // Starting with output seen lets each case show the effect of a single change.
    reply.output_seen = true;
    change(reply);
    return reply;
  };
  struct Case {
    std::string_view name;
    ReplyAccumulator reply;
    std::string cleaned_reasoning;
    bool expected;
  };
  // Reasoning is judged by its cleaned form, so "no reasoning detected" counts as empty. Output
  // that hooks removed does not, because something did arrive, and neither does a reply cut by the
  // output limit.
  const Case cases[] = {
      {"no output at all", ReplyAccumulator{}, "", true},
      {"cut by the output limit without output",
       [] {
         ReplyAccumulator reply;
         reply.cut_by_output_limit = true;
         return reply;
       }(),
       "", false},
      {"text", with([](ReplyAccumulator& r) { r.text = "hi"; }), "", false},
      {"white space only, removed by nothing", with([](ReplyAccumulator& r) { r.text = " \n"; }),
       "", false},
      {"tool calls", with([](ReplyAccumulator& r) {
         r.tool_calls.push_back({"c", "t", "{}"});
       }),
       "", false},
      {"reasoning blocks", with([](ReplyAccumulator& r) { r.reasoning_blocks.push_back({}); }), "",
       false},
      {"reasoning", with([](ReplyAccumulator& r) { r.reasoning = "hmm"; }), "hmm", false},
      {"output removed by hooks", with([](ReplyAccumulator&) {}), "", false},
      {"filler-only reasoning", with([](ReplyAccumulator& r) { r.filler_only_reasoning = true; }),
       "", true},
      {"reasoning that cleans to nothing",
       with([](ReplyAccumulator& r) { r.reasoning = "no reasoning detected"; }), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_is_empty(c.reply, c.cleaned_reasoning), c.expected);
  }
}

TEST(ReplyTest, CloseUnansweredCallsAnswersEachOpenCallOnceInConversationOrder) {
  Conversation conversation;
  conversation.push(Message::user("go"));
  // The id "a" appears twice but must get one result, and "b" is answered by the next message.
  conversation.push(Message::assistant("", {{"a", "t", "{}"}, {"b", "t", "{}"}, {"a", "t", "{}"}}));
  conversation.push(Message::tool_result("b", "done", false));
  conversation.push(Message::assistant("", {{"c", "t", "{}"}}));
  close_unanswered_calls(conversation, "(cancelled)");
  // Four messages went in and two were added at the end, for "a" and "c"; the existing result for
  // "b" is left alone.
  ASSERT_EQ(conversation.messages.size(), 6u);
  EXPECT_EQ(conversation.messages[4], Message::tool_result("a", "(cancelled)", true));
  EXPECT_EQ(conversation.messages[5], Message::tool_result("c", "(cancelled)", true));
}

TEST(ReplyTest, APartialReplyIsStoredWithItsCallsAnsweredAsNeverRun) {
  const std::vector<ReasoningBlock> blocks = {{"thought", "sig", "anthropic"}};
  // The repeated id must be stored as one call with one result.
  const std::vector<ToolCall> calls = {{"c1", "write", "{}"}, {"c1", "write", "{}"}};

  // Filler reasoning without text, blocks or calls leaves nothing worth storing, so not even an
  // empty message is added.
  Conversation nothing;
  RunningAgent::persist_partial_assistant(nothing, "", "no reasoning recorded", {}, {}, false);
  EXPECT_TRUE(nothing.messages.empty());

  Conversation visible;
  RunningAgent::persist_partial_assistant(visible, "half", " why ", blocks, calls, false);
  ASSERT_EQ(visible.messages.size(), 2u);
  Message expected = Message::assistant("half", {{"c1", "write", "{}"}});
  // Real reasoning is stored with its surrounding spaces, as cleaning found nothing to remove.
  expected.reasoning = " why ";
  expected.reasoning_blocks = blocks;
  EXPECT_EQ(visible.messages[0], expected);
  EXPECT_EQ(visible.messages[1],
            Message::tool_result("c1", "(interrupted before execution)", true));

  Conversation hidden;
  // With the last argument true, text, reasoning and blocks are all dropped, and an empty
  // assistant message marked by its origin takes their place.
  RunningAgent::persist_partial_assistant(hidden, "half", "why", blocks, {}, true);
  ASSERT_EQ(hidden.messages.size(), 1u);
  Message marker = Message::assistant("", {});
  marker.internal_origin = "verify_cadence";
  EXPECT_EQ(hidden.messages[0], marker);
}

}  // namespace
}  // namespace vintrel::kernel
