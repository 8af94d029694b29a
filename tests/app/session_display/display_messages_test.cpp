/*
 * Checks how a kernel conversation becomes the list of messages the page shows. Each case builds
 * kernel messages, runs them through convert() and looks at the resulting user records and
 * assistant turns. The recurring question is where one turn ends and the next begins, since
 * several assistant messages, tool results and hidden user messages can fold into a single record.
 * The other cases cover the text shown for a prompt, the times and token counts of a turn, and the
 * matching of tool results to calls.
 */
#include "app/session_display/display_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chat_message/init_prompt.h"
#include "app/session_display/guard_notice.h"
#include "engine/kernel/agent/tool_call.h"
#include "engine/kernel/cancelled_call.h"

namespace kelvane::display_messages {
namespace {

using session_store::DisplayMessage;
using session_store::DisplayTextPurpose;
using vintrel::json::Json;
using vintrel::kernel::Message;
using vintrel::kernel::MessageMeta;
using vintrel::kernel::ToolCall;

// The two lists hold the completion and start times of turns. Left empty, as in most cases, they
// stand for a conversation without recorded times.
std::vector<DisplayMessage> convert(const std::vector<Message>& messages,
                                    std::vector<std::uint64_t> completed = {},
                                    std::vector<std::uint64_t> started = {}) {
  return display_messages_from_kernel(messages, completed, started);
}

// A record of another kind fails the test without stopping it, and the caller gets a reference to
// an empty turn. That turn is static, so the reference stays valid after the return. An index past
// the end throws from at().
const DisplayMessage::Assistant& turn(const std::vector<DisplayMessage>& display, std::size_t i) {
  const auto* record = display.at(i).get_if<DisplayMessage::Assistant>();
  EXPECT_NE(record, nullptr) << i;
  static const DisplayMessage::Assistant kNone;
  return record ? *record : kNone;
}

// Gives a message the metadata of one model request. The token counts are fixed at 10 and 5, which
// is where the total of 15 in the time cases comes from, and the request id is the same for each
// message built here.
Message with_meta(Message m, std::uint64_t elapsed, std::string finish = "stop") {
  MessageMeta meta;
  meta.elapsed_ms = elapsed;
  meta.request_id = 7;
  meta.finish_reason = std::move(finish);
  meta.tokens.prompt = 10;
  meta.tokens.completion = 5;
  m.meta = meta;
  return m;
}

TEST(DisplayMessagesFromKernel, AnEmptyConversationGivesAnEmptyList) {
  EXPECT_TRUE(convert({}).empty());
}

TEST(DisplayMessagesFromKernel, AToolRoundAndItsAnswerAreOneTurn) {
  const auto display = convert({
      Message::user("列出文件"),
      Message::assistant("先看看", {ToolCall{"c1", "bash", R"({"command":"ls"})"}}),
      Message::tool_result("c1", "a.txt", false),
      Message::assistant("有一个文件", {}),
  });
  ASSERT_EQ(display.size(), 2u);
  EXPECT_EQ(display[0].get_if<DisplayMessage::User>()->content, "列出文件");
  const auto& record = turn(display, 1);
  // Texts on either side of a tool call stay separate segments and are joined with a blank line in
  // content. Text that comes with a tool call is Progress; the text after the last call is
  // FinalCandidate.
  EXPECT_EQ(record.content, "先看看\n\n有一个文件");
  ASSERT_EQ(record.text_segments.size(), 2u);
  EXPECT_EQ(record.text_segments[0].purpose, DisplayTextPurpose::Progress);
  EXPECT_EQ(record.text_segments[1].purpose, DisplayTextPurpose::FinalCandidate);
  ASSERT_EQ(record.tool_calls.size(), 1u);
  EXPECT_EQ(record.tool_calls[0].output, "a.txt");
  // tool_result takes an error flag and the record holds its opposite, so false there becomes
  // success here.
  EXPECT_EQ(record.tool_calls[0].success, true);
  EXPECT_EQ(record.status, "completed");
  ASSERT_EQ(record.timeline.size(), 3u);
  // The timeline gives the order in which to show the parts: a text entry points into
  // text_segments by index, a tool entry names its call by id. Reordering the segments without the
  // timeline would show the wrong text.
  EXPECT_EQ(record.timeline[0], Json::parse(R"({"kind":"text","index":0})"));
  EXPECT_EQ(record.timeline[1], Json::parse(R"({"kind":"tool","callId":"c1"})"));
  EXPECT_EQ(record.timeline[2], Json::parse(R"({"kind":"text","index":1})"));
}

TEST(DisplayMessagesFromKernel, InternalMessagesAreHiddenAndOnlyGoalContinuationsOpenATurn) {
  struct Case {
    std::string_view name;
    Message between;
    std::size_t records;
  };
  // The first prompt and one assistant turn make 2 records. If the message in between opens a
  // turn, the second answer becomes a record of its own and the count is 3; the message itself is
  // not shown in either case.
  const Case cases[] = {
      {"compression notice keeps the turn", Message::user("[Context was compressed]"), 2},
      {"synthetic message keeps the turn", Message::synthetic_user("brief"), 2},
      {"goal continuation opens a turn", Message::user("[Goal continuation] go on"), 3},
      {"synthetic goal continuation opens a turn",
       Message::synthetic_user("[Goal continuation] go on"), 3},
      {"an empty typed prompt is hidden but opens a turn", Message::user(""), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto display = convert({Message::user("开始"), Message::assistant("一", {}), c.between,
                                  Message::assistant("二", {})});
    ASSERT_EQ(display.size(), c.records);
    for (const auto& m : display) {
      // With 3 records the extra one has to be an assistant turn. A user record with any text but
      // the first prompt's would mean that the message in between had leaked into the list.
      if (const auto* user = m.get_if<DisplayMessage::User>()) {
        EXPECT_EQ(user->content, "开始");
      }
    }
  }
}

TEST(DisplayMessagesFromKernel, AnExpandedInitShowsOnlyItsFirstLine) {
  const auto display =
      convert({Message::user("/init 重点看测试\n\n" + std::string(init_prompt::kInitPrompt))});
  ASSERT_EQ(display.size(), 1u);
  EXPECT_EQ(display[0].get_if<DisplayMessage::User>()->content, "/init 重点看测试");
  // "/initialize" begins with the same letters as "/init" but is an ordinary prompt, so its second
  // line stays.
  EXPECT_EQ(user_text_for_display("/initialize\nmore"), "/initialize\nmore");
}

TEST(DisplayMessagesFromKernel, AStreamContinuationExtendsTheLastSegment) {
  const auto display = convert({
      Message::user("写"),
      Message::assistant("前半", {}),
      Message::synthetic_user("[The previous assistant stream was interrupted; continue]"),
      Message::assistant("后半", {}),
  });
  ASSERT_EQ(display.size(), 2u);
  const auto& record = turn(display, 1);
  // The interrupted text goes on directly, with no blank line, unlike the texts around a tool
  // call. A separator here would split a sentence that was cut in the middle. The synthetic
  // message that asked for the rest isn't shown.
  EXPECT_EQ(record.content, "前半后半");
  ASSERT_EQ(record.text_segments.size(), 1u);
  EXPECT_EQ(record.text_segments[0].text, "前半后半");
}

TEST(DisplayMessagesFromKernel, TurnTimesComeFromTheListsAndTheModelTime) {
  struct Case {
    std::string_view name;
    std::vector<std::uint64_t> completed;
    std::vector<std::uint64_t> started;
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> completed_at;
    std::optional<std::uint64_t> duration;
  };
  // The two answers took 1000 and 500 ms, so the model time is 1500. With both times the duration
  // is 4000 - 1000 = 3000. With the completion alone the start is worked back as 4000 - 1500 =
  // 2500. A start of 5000 lies after the completion and is treated as absent. Without a completion
  // the duration falls back to the model time, and no completion time is made up.
  const Case cases[] = {
      {"both", {4000}, {1000}, 1000, 4000, 3000},
      {"completion alone", {4000}, {}, 2500, 4000, 1500},
      {"start after completion", {4000}, {5000}, 2500, 4000, 1500},
      {"start alone", {}, {1000}, 1000, std::nullopt, 1500},
      {"neither", {}, {}, std::nullopt, std::nullopt, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto display = convert({Message::user("q"), with_meta(Message::assistant("a", {}), 1000),
                                  with_meta(Message::assistant("b", {}), 500)},
                                 c.completed, c.started);
    const auto& record = turn(display, 1);
    EXPECT_EQ(record.started_at, c.started_at);
    EXPECT_EQ(record.completed_at, c.completed_at);
    ASSERT_TRUE(record.completion);
    EXPECT_EQ((*record.completion)["duration_ms"], *c.duration);
    // Each of the two answers adds an entry, though both carry the same request id.
    ASSERT_EQ(record.llm_requests.size(), 2u);
    // 15 is the 10 + 5 of one answer, not the 30 that adding up both would give.
    EXPECT_EQ((*record.token_usage)["total_tokens"], 15);
  }
}

TEST(DisplayMessagesFromKernel, ToolResultsFindTheirCallOrChangeNothing) {
  // The marker needs its line feed to be recognised; "out" is what the tool had returned.
  const std::string reused = std::string(vintrel::kernel::kConfirmedResultReused) + "\nout";
  const std::string cancelled(vintrel::kernel::kCancelledCallResult);
  // Three calls in one message, so each result has to be matched by id and not by position. The
  // result for "nobody" has no call: it adds no fourth call and changes none of the three.
  const auto display = convert({
      Message::user("q"),
      Message::assistant("", {ToolCall{"c1", "bash", "{}"}, ToolCall{"c2", "bash", "{}"},
                              ToolCall{"c3", "bash", "{}"}}),
      Message::tool_result("c1", reused, true),
      Message::tool_result("nobody", "x", false),
      // The engine's result for a call its cancelled turn never ran, and a tool's own text.
      Message::tool_result("c2", cancelled, true),
      Message::tool_result("c3", cancelled, false),
  });
  const auto& record = turn(display, 1);
  ASSERT_EQ(record.tool_calls.size(), 3u);
  // The marker line is swapped for the notice even in a failed result, and the error flag still
  // decides success.
  EXPECT_EQ(record.tool_calls[0].output, std::string(guard_notice::kRecoveredResultNotice) + "out");
  EXPECT_EQ(record.tool_calls[0].success, false);
  // A call that never ran failed without output, as the page showed it while the turn ran.
  EXPECT_EQ(record.tool_calls[1].output, std::nullopt);
  EXPECT_EQ(record.tool_calls[1].success, false);
  // c3 returns the same text as c2 but without the error flag, so it counts as real output. Text
  // and flag together mark a call that never ran.
  EXPECT_EQ(record.tool_calls[2].output, cancelled);
  EXPECT_EQ(record.tool_calls[2].success, true);
}

}  // namespace
}  // namespace kelvane::display_messages
