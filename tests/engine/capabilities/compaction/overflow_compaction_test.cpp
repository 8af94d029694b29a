/*
 * Pins down which plan the strategy returns for auto, manual and overflow triggers, and how it
 * asks the model for a summary. Conversations with fixed sizes and positions go through input_for
 * into will_summarize or plan, and the rewrites, dropped range, stripped reasoning and summary
 * that come back are compared with plans built by small helpers. The fixture holds a provider that
 * plays queued replies and a clock that the tests move by hand. A test queues its reply before
 * planning; where that reply hangs, it plans on another thread, waits until the request and its
 * deadline are in place, and only then advances the clock.
 */
#include "engine/capabilities/compaction/overflow_compaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/capabilities/compaction/anchor.h"
#include "engine/capabilities/compaction/summary_prompt.h"
#include "engine/toolkit/utf8.h"
#include "tests/engine/capabilities/compaction/compaction_fixture.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/watched_clock.h"

namespace vintrel::compaction {
namespace {

using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using kelvane::testing::WatchedClock;
using kernel::build_compact_stub;
using kernel::CompactionInput;
using kernel::CompactionPlan;
using kernel::CompactionTrigger;
using kernel::Conversation;
using kernel::Message;
using kernel::StreamEvent;
using testing::anchor;
using testing::calling;
using testing::FlatCounter;
using testing::input_for;
using testing::repeat;
using testing::with_reasoning;

using namespace std::chrono_literals;

// The 78% mark that decides an automatic summary lies at 31,200 tokens of this window, between the
// two use levels below.
constexpr std::uint32_t kWindow = 40000;    // a keep budget of 10,000 tokens
constexpr std::uint32_t kUsedHigh = 36000;  // pressure 0.9
// Only 400 tokens short of the 78% mark, so an automatic trigger at this level stubs and does not
// summarise.
constexpr std::uint32_t kUsedLow = 30800;   // pressure 0.77
constexpr std::string_view kSummaryBody = "## Goal\n- ship the parser";

// The task, an old turn with a large shell output and a large read (floor 2, old part [2, 5)),
// then two recent turns.
std::vector<Message> session() {
  // Tests name these messages by index and rely on their sizes, so an inserted message or a
  // changed length breaks the expected plans. The texts add up to 4,856 bytes, of which the old
  // part holds 7 + 600 + 3,000 = 3,607. The outputs of 161 and 160 bytes sit on either side of the
  // size above which an output is stubbed.
  return {
      Message::system("system prompt"),
      Message::user("task"),
      with_reasoning(calling({{"c1", "bash"}, {"c2", "read_file"}}, "looking"), "hmm"),  // 2
      Message::tool_result("c1", repeat(600, 'b'), false),                               // 3
      Message::tool_result("c2", repeat(3000, 'r'), false),                              // 4
      Message::user("second"),                                                           // 5
      calling({{"c6", "bash"}}),
      Message::tool_result("c6", repeat(600, 'q'), false),  // 7
      Message::user("third"),                               // 8
      calling({{"c3", "read_file"}, {"c4", "bash"}, {"c5", "bash"}}),
      Message::tool_result("c3", repeat(300, 'y'), false),  // 10
      Message::tool_result("c4", repeat(161, 'z'), false),  // 11
      Message::tool_result("c5", repeat(160, 'w'), false),  // 12
  };
}

// As `session`, but the newest turn holds so much text that dropping the old part would leave the
// context above 78% full.
std::vector<Message> heavy_session() {
  std::vector<Message> messages = session();
  // Message 10 belongs to the newest turn, so its text is kept whatever happens to the old part.
  // Growing it from 300 to 30,000 bytes raises the total to 34,556 while the old part stays at
  // 3,607.
  messages[10].text = repeat(30000, 'y');
  return messages;
}

// The old part is an earlier summary only.
std::vector<Message> summarised_session() {
  // The turns at 3 and 5 are the two recent ones, which leaves the anchor at 2 as the whole old
  // part, [2, 3).
  return {Message::system("S"),          Message::user("task"),        anchor("old summary"),
          Message::user("second"),       Message::assistant("ok", {}), Message::user("third"),
          Message::assistant("done", {})};
}

// The task is the only user message, so there is no earlier turn to summarise, although the shell
// output is as large as the one that gets stubbed in the session above.
std::vector<Message> single_turn() {
  return {Message::system("S"), Message::user("task"), calling({{"c1", "bash"}}),
          Message::tool_result("c1", repeat(600, 'b'), false)};
}

// Takes the expected text from the kernel's own stub builder, so the tests check which messages
// are stubbed and not how a stub is worded. The index must point at the output of a bash call,
// since the tool name is fixed, and the messages must still hold their original texts.
std::string bash_stub(const std::vector<Message>& messages, std::size_t i) {
  return build_compact_stub("bash", messages[i].text, true);
}

// The exact text expected of a finished summary: marker, header and body, joined by two newlines.
// Those two bytes are counted again where the size test works out its frame.
std::string anchor_text(std::string_view body) {
  return std::string(kAnchorMarker) + "\n" + std::string(kAnchorHeader) + "\n" + std::string(body);
}

StubCompaction host_stubs() {
  StubCompaction stubs;
  // Keeps the old read at index 4 of the session out of the ordinary stub plan. The first overflow
  // stubs it all the same.
  stubs.preserve_reads = true;
  return stubs;
}

// The closing event matters: it ends the reply, so the plan returns without the clock having to
// move.
ScriptedReply summary_reply(std::string_view text) {
  return ScriptedReply::events({StreamEvent::TextDelta{std::string(text)}, StreamEvent::Done{}});
}

// The plan the embedded stubs give for `session`: the old shell output stubbed, the read kept.
CompactionPlan session_stub_plan() {
  CompactionPlan plan;
  // Only index 3 qualifies: index 4 is a read, which the host's stubs preserve, and the large
  // shell outputs at 7 and 11 belong to the two recent turns.
  plan.stub_rewrites = {{3, bash_stub(session(), 3)}};
  plan.strip_reasoning = {2};
  return plan;
}

// The summary plan for `session`: the old part replaced by `summary`.
CompactionPlan session_summary_plan(std::optional<std::string> summary) {
  CompactionPlan plan;
  // Reasoning is listed for index 2 although that message also lies in the dropped range. Leaving
  // it out would make the comparison fail.
  plan.strip_reasoning = {2};
  plan.summary = std::move(summary);
  // The range is half-open: messages 2, 3 and 4 go and the user message at 5 stays. It is set even
  // when no summary is given, because the last overflow attempt drops the old part regardless.
  plan.drop_start = 2;
  plan.drop_end = 5;
  return plan;
}

// Strategies and background plans are locals of the test bodies, so they are destroyed before the
// provider and the clock held here.
class OverflowCompactionTest : public ::testing::Test {
 protected:
  // Hands over whatever provider_ holds at the time of the call. Tests that replace the provider
  // do so before building the strategy, so that their queued reply and their request count belong
  // to the same provider.
  OverflowCompaction strategy() { return OverflowCompaction(host_stubs(), provider_, clock_); }

  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  WatchedClock clock_;
};

// Runs a plan on its own thread while the test moves the clock. Whatever happens to the test, the
// clock is moved far ahead before the thread is joined, so a failing test cannot hang.
class BackgroundPlan {
 public:
  // The input is captured by value because the parameter is gone once the constructor returns,
  // while the thread may still be running. The strategy is captured by reference and must outlive
  // this object, so tests declare it first.
  BackgroundPlan(OverflowCompaction& strategy, CompactionInput input, WatchedClock& clock)
      : clock_(clock), thread_([this, &strategy, input] { plan_ = strategy.plan(input); }) {}
  // Runs its body only when get was not reached, for instance after a failed assertion has left
  // the test early. A day is far beyond the 180 seconds a summary may take, so the pending wait
  // ends and the join can return.
  ~BackgroundPlan() {
    if (thread_.joinable()) {
      clock_.advance(24h);
      thread_.join();
    }
  }

  // Joining first makes the thread's write to plan_ visible here. Call it once at most: a second
  // join on the same thread would throw.
  CompactionPlan get() {
    thread_.join();
    return plan_;
  }

 private:
  WatchedClock& clock_;
  CompactionPlan plan_;
  // Must stay the last member. Members are initialised in declaration order, and the thread writes
  // to plan_ as soon as it starts, so plan_ has to exist by then.
  std::thread thread_;
};

// The projection is the used tokens times the share of text outside the old part, and it must come
// out below 78% of the window. With no window or no used tokens there is nothing to project, and
// the answer is yes.
TEST(SummaryRelievesPressure, ProjectsTheUseLeftAfterDroppingTheOldPart) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::uint32_t window;
    std::uint32_t used;
    bool relieves;
  };
  // The last case has a total length of zero, so the answer has to come without dividing by it.
  // With no old text to remove, it is no.
  const Case cases[] = {
      // 36,000 x (4,856 - 3,607) / 4,856 = 9,259 < 31,200
      {"most of the text is old", session(), kWindow, kUsedHigh, true},
      // 36,000 x (34,556 - 3,607) / 34,556 = 32,242 >= 31,200
      {"most of the text is recent", heavy_session(), kWindow, kUsedHigh, false},
      {"no window to project against", session(), 0, kUsedHigh, true},
      {"no used tokens to project", session(), kWindow, 0, true},
      {"nothing old above the floor", single_turn(), kWindow, kUsedHigh, false},
      {"no text at all",
       {Message::system(""), Message::user(""), Message::assistant("", {}), Message::user("")},
       kWindow,
       kUsedHigh,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With nullptr as the second argument the messages are weighed by the length of their text
    // alone. The reasoning and the tool calls of message 2 do not appear in the 3,607.
    EXPECT_EQ(summary_relieves_pressure(
                  input_for(c.messages, CompactionTrigger::Auto{0.9f}, c.window, c.used), nullptr),
              c.relieves);
  }
}

// A trigger on a conversation, and whether a summary is asked for.
struct TriggerCase {
  std::string_view name;
  std::vector<Message> messages;
  CompactionTrigger trigger;
  std::uint32_t used;
  bool summarizes;
};

// An automatic trigger needs both a use above 78% and enough relief. A manual one needs neither,
// only an old part that is more than an earlier summary. Of the overflow attempts, 0 and 1 never
// summarise and attempt 2 does if there is something to drop.
TEST_F(OverflowCompactionTest, AnnouncesASummaryOnlyWhereThePlanAsksForOne) {
  const TriggerCase cases[] = {
      {"auto below 78%", session(), CompactionTrigger::Auto{0.77f}, kUsedLow, false},
      {"auto above 78% with relief", session(), CompactionTrigger::Auto{0.9f}, kUsedHigh, true},
      {"auto without relief", heavy_session(), CompactionTrigger::Auto{0.9f}, kUsedHigh, false},
      {"auto over an earlier summary", summarised_session(), CompactionTrigger::Auto{0.9f},
       kUsedHigh, false},
      {"manual", session(), CompactionTrigger::Manual{}, kUsedLow, true},
      {"manual over an earlier summary", summarised_session(), CompactionTrigger::Manual{},
       kUsedLow, false},
      {"manual with nothing old", single_turn(), CompactionTrigger::Manual{}, kUsedLow, false},
      {"overflow attempt 0", session(), CompactionTrigger::Overflow{0}, kUsedHigh, false},
      {"overflow attempt 1", session(), CompactionTrigger::Overflow{1}, kUsedHigh, false},
      {"overflow attempt 2", session(), CompactionTrigger::Overflow{2}, kUsedHigh, true},
      {"overflow attempt 2 before the newest turn", summarised_session(),
       CompactionTrigger::Overflow{2}, kUsedHigh, true},
      {"overflow attempt 2 with one turn", single_turn(), CompactionTrigger::Overflow{2}, kUsedHigh,
       false},
  };
  const OverflowCompaction overflow = strategy();
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overflow.will_summarize(input_for(c.messages, c.trigger, kWindow, c.used)),
              c.summarizes);
  }
}

// Unlike the ordinary stub plan, this one does not spare the recent turns: the shell outputs at 7
// and 11 go as well. The output at 11 has 161 bytes, one more than the largest size that is left
// alone.
TEST_F(OverflowCompactionTest, StubsEveryLargeOutputOnTheFirstOverflow) {
  const std::vector<Message> messages = session();
  OverflowCompaction overflow = strategy();
  CompactionPlan expected;
  // The old read goes too; the recent read and the 160-byte output stay.
  expected.stub_rewrites = {{3, bash_stub(messages, 3)},
                            {4, build_compact_stub("read_file", messages[4].text, true)},
                            {7, bash_stub(messages, 7)},
                            {11, bash_stub(messages, 11)}};
  expected.strip_reasoning = {2};
  EXPECT_EQ(overflow.plan(input_for(messages, CompactionTrigger::Overflow{0}, kWindow, kUsedHigh)),
            expected);

  // With nothing else to gain, recent reads are stubbed as well.
  const std::vector<Message> only_reads{Message::system("S"), Message::user("task"),
                                        Message::user("read it"), calling({{"c1", "read_file"}}),
                                        Message::tool_result("c1", repeat(300, 'r'), false)};
  // Clears the reasoning entry of the first plan too, since these messages carry no reasoning.
  expected = {};
  expected.stub_rewrites = {{4, build_compact_stub("read_file", only_reads[4].text, true)}};
  EXPECT_EQ(
      overflow.plan(input_for(only_reads, CompactionTrigger::Overflow{0}, kWindow, kUsedHigh)),
      expected);

  // A short output in wide characters is smaller than its own stub (54 three-byte characters
  // make 162 bytes, the stub repeats them all), so it stays as it is.
  const std::vector<Message> wide{Message::system("S"), Message::user("task"), Message::user("q"),
                                  calling({{"c1", "bash"}}),
                                  Message::tool_result("c1", repeat(54, "字"), false)};
  EXPECT_EQ(overflow.plan(input_for(wide, CompactionTrigger::Overflow{0}, kWindow, kUsedHigh)),
            CompactionPlan{});

  const std::vector<Message> nothing{Message::system("S"), Message::user("task"),
                                     Message::user("q"), Message::assistant("fine", {})};
  EXPECT_EQ(overflow.plan(input_for(nothing, CompactionTrigger::Overflow{0}, kWindow, kUsedHigh)),
            CompactionPlan{});
  // None of the four plans above may reach the model: a first overflow works on the texts at hand.
  EXPECT_EQ(provider_->request_count(), 0u);
}

// The limit is the larger of 8,000 characters and twice the window, so windows of 1,000, 5,000 and
// 6,000 give 8,000, 10,000 and 12,000. It counts characters, not bytes: 8,000 two-byte letters are
// kept whole in the expected text of message 8.
TEST_F(OverflowCompactionTest, TruncatesLongTextsOnTheSecondOverflow) {
  const std::string long_task = repeat(12000, 't');
  // One character over the smallest limit. Cutting it to 8,000 and adding a note of 40 characters
  // would make it longer, so message 3 only loses its reasoning.
  const std::string over = repeat(8001, "é");
  // Already ends in a truncation note, so it is never cut again. Its 12,034 characters exceed even
  // the 12,000 allowed by the largest window here, which shows that the note protects it and not
  // its length.
  const std::string cut_before = repeat(12000, 'c') + "\n[truncated: showing 1 of 2 chars]";
  const std::vector<Message> messages{
      Message::system("S"),
      Message::user(long_task),                                                 // below the floor
      Message::user("q"), with_reasoning(Message::assistant(over, {}), "hmm"),  // 3
      Message::assistant(repeat(8000, 'x'), {}), Message::assistant(cut_before, {}),
      Message::tool_result("c1", repeat(12000, 'o'), false),  // 6
      // With the limit at 8,000 the note takes 40 characters: the first would come back as long
      // as it was, the second one shorter.
      Message::assistant(repeat(8040, "é"), {}),  // 7
      Message::assistant(repeat(8041, "é"), {}),  // 8
  };
  struct Case {
    std::string_view name;
    std::uint32_t window;
    std::vector<std::pair<std::size_t, std::string>> rewrites;
  };
  const Case cases[] = {
      {"at least 8,000 characters, and never a text the note would not shorten",
       1000,
       {{6, repeat(8000, 'o') + "\n[truncated: showing 8000 of 12000 chars]"},
        {8, repeat(8000, "é") + "\n[truncated: showing 8000 of 8041 chars]"}}},
      {"twice the window",
       5000,
       {{6, repeat(10000, 'o') + "\n[truncated: showing 10000 of 12000 chars]"}}},
      {"nothing over the limit", 6000, {}},
  };
  OverflowCompaction overflow = strategy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionPlan expected;
    expected.stub_rewrites = c.rewrites;
    expected.strip_reasoning = {3};
    EXPECT_EQ(overflow.plan(input_for(messages, CompactionTrigger::Overflow{1}, c.window, 100)),
              expected);
  }
  // Here the limit is 80,000 characters and no text comes near it. The shell outputs are not
  // stubbed at this attempt either, so stripping the reasoning is all that remains.
  EXPECT_EQ(overflow.plan(input_for(session(), CompactionTrigger::Overflow{1}, kWindow, 100)), [] {
    CompactionPlan plan;
    plan.strip_reasoning = {2};
    return plan;
  }());
}

TEST_F(OverflowCompactionTest, SummarisesTheOldPartOnTheThirdOverflow) {
  const std::vector<Message> messages = session();
  provider_->push(summary_reply(kSummaryBody));
  OverflowCompaction overflow = strategy();

  CompactionPlan expected = session_summary_plan(anchor_text(kSummaryBody));
  // Outputs after the dropped range are stubbed in the same plan. Those at 3 and 4 need no stub
  // because they disappear with the range.
  expected.stub_rewrites = {{7, bash_stub(messages, 7)}, {11, bash_stub(messages, 11)}};
  EXPECT_EQ(overflow.plan(input_for(messages, CompactionTrigger::Overflow{2}, kWindow, kUsedHigh)),
            expected);

  ASSERT_EQ(provider_->request_count(), 1u);
  const kelvane::testing::ProviderRequest request = provider_->requests()[0];
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0], Message::system(kSummarySystemPrompt));
  const std::vector<Message> old_part(messages.begin() + 2, messages.begin() + 5);
  // The model sees the dropped messages and nothing else of the conversation. Both optional parts
  // of the prompt are empty, as there is no earlier summary and an overflow carries no
  // instructions.
  EXPECT_EQ(request.messages[1], Message::user(build_summary_prompt(
                                     std::nullopt, render_transcript(old_part), std::nullopt)));
  EXPECT_TRUE(request.tools.empty());
  // Comparing the whole structure also checks that no option but the output limit departs from its
  // default.
  kernel::ChatOptions options;
  options.max_output_tokens = 16000;
  EXPECT_EQ(request.options, options);
}

TEST_F(OverflowCompactionTest, ThirdOverflowDropsTheOldPartEvenWithoutASummary) {
  const std::vector<Message> messages = session();
  provider_->push(ScriptedReply::hang_until_cancelled());
  OverflowCompaction overflow = strategy();
  BackgroundPlan planned(
      overflow, input_for(messages, CompactionTrigger::Overflow{2}, kWindow, kUsedHigh), clock_);
  ASSERT_TRUE(provider_->wait_for_requests(1));
  // The request alone is not enough to go on. If the clock moved before the wait was registered,
  // the deadline could end up 180 seconds after the new time, and the plan would hang.
  ASSERT_TRUE(clock_.wait_for_pending(1));
  clock_.advance(180s);

  // The timeout costs only the summary: range, stubs and stripped reasoning are the same as on
  // success. No notice is attached, unlike a manual plan that falls back to stubs.
  CompactionPlan expected = session_summary_plan(std::nullopt);
  expected.stub_rewrites = {{7, bash_stub(messages, 7)}, {11, bash_stub(messages, 11)}};
  EXPECT_EQ(planned.get(), expected);
}

TEST_F(OverflowCompactionTest, ThirdOverflowNeverSummarisesAnEarlierSummaryAgain) {
  std::vector<Message> messages = summarised_session();
  // The two added messages take indices 7 and 8, and the shell output at 8 is the one thing the
  // plan changes. The earlier summary at 2 stays, with no dropped range.
  messages.push_back(calling({{"c1", "bash"}}));
  messages.push_back(Message::tool_result("c1", repeat(600, 'b'), false));
  OverflowCompaction overflow = strategy();
  CompactionPlan expected;
  expected.stub_rewrites = {{8, bash_stub(messages, 8)}};
  EXPECT_EQ(overflow.plan(input_for(messages, CompactionTrigger::Overflow{2}, kWindow, kUsedHigh)),
            expected);
  // A conversation of one turn comes back with an empty plan, even at the last attempt and with a
  // 600-byte output in it.
  EXPECT_EQ(
      overflow.plan(input_for(single_turn(), CompactionTrigger::Overflow{2}, kWindow, kUsedHigh)),
      CompactionPlan{});
  EXPECT_EQ(provider_->request_count(), 0u);
}

TEST_F(OverflowCompactionTest, AutoAndManualSummariseOrStubByTheirTrigger) {
  const TriggerCase cases[] = {
      {"auto with relief", session(), CompactionTrigger::Auto{0.9f}, kUsedHigh, true},
      {"auto below 78%", session(), CompactionTrigger::Auto{0.77f}, kUsedLow, false},
      {"manual", session(), CompactionTrigger::Manual{}, kUsedLow, true},
      {"manual with blank instructions", session(), CompactionTrigger::Manual{"  "}, kUsedLow,
       true},
  };
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh provider for each case keeps the request count at 0 or 1 and discards the reply that
    // a stubbing case leaves unused.
    provider_ = std::make_shared<ScriptedProvider>();
    provider_->push(summary_reply(kSummaryBody));
    OverflowCompaction overflow = strategy();
    const CompactionPlan plan = overflow.plan(input_for(c.messages, c.trigger, kWindow, c.used));
    // A summary under these triggers leaves the recent shell outputs at 7 and 11 alone. Only an
    // overflow stubs them along with the summary.
    EXPECT_EQ(plan,
              c.summarizes ? session_summary_plan(anchor_text(kSummaryBody)) : session_stub_plan());
    EXPECT_EQ(provider_->request_count(), c.summarizes ? 1u : 0u);
  }

  provider_ = std::make_shared<ScriptedProvider>();
  OverflowCompaction overflow = strategy();
  // The use is at 90%, but dropping the old part would leave 32,242 tokens, above the mark of
  // 31,200, so the plan settles for stubs and does not pay for a request.
  EXPECT_EQ(
      overflow.plan(input_for(heavy_session(), CompactionTrigger::Auto{0.9f}, kWindow, kUsedHigh)),
      session_stub_plan());
  EXPECT_EQ(overflow.plan(
                input_for(summarised_session(), CompactionTrigger::Manual{}, kWindow, kUsedLow)),
            CompactionPlan{});
  EXPECT_EQ(provider_->request_count(), 0u);
}

TEST_F(OverflowCompactionTest, ManualInstructionsFocusTheSummary) {
  provider_->push(summary_reply(kSummaryBody));
  OverflowCompaction overflow = strategy();
  (void)overflow.plan(
      input_for(session(), CompactionTrigger::Manual{"  the parser  "}, kWindow, kUsedLow));
  ASSERT_EQ(provider_->request_count(), 1u);
  // The spaces around the instructions are trimmed before they are placed in the sentence.
  EXPECT_NE(provider_->requests()[0].messages[1].text.find(
                "\n\nPay special attention to anything related to: the parser.\n\n"),
            std::string::npos);
}

TEST_F(OverflowCompactionTest, ASummaryUpdatesTheEarlierOneAndLeavesOneAnchor) {
  // Gives the old part a real message of 1,008 bytes besides the earlier summary, so there is
  // something new to summarise.
  const std::string worked = "worked: " + repeat(1000, 'w');
  const std::vector<Message> messages{
      Message::system("S"),
      Message::user("task"),
      anchor(std::string(kAnchorHeader) + "\n## Goal\n- old goal"),
      Message::assistant(worked, {}),
      Message::user("second"),  // 4
      Message::assistant("ok", {}),
      Message::user("third"),
      Message::assistant("done", {}),
  };
  provider_->push(summary_reply(kSummaryBody));
  OverflowCompaction overflow = strategy();
  const CompactionPlan plan =
      overflow.plan(input_for(messages, CompactionTrigger::Manual{}, kWindow, kUsedLow));
  EXPECT_EQ(plan.drop_start, 2u);
  EXPECT_EQ(plan.drop_end, 4u);

  ASSERT_EQ(provider_->request_count(), 1u);
  const std::string prompt = provider_->requests()[0].messages[1].text;
  // The earlier summary goes into a section of its own, without its marker and header.
  EXPECT_NE(prompt.find("<previous-summary>\n## Goal\n- old goal\n</previous-summary>\n\n"),
            std::string::npos)
      << prompt;
  // The transcript holds only the assistant's message. Were the anchor rendered here as well, the
  // model would see the old summary twice.
  EXPECT_TRUE(prompt.ends_with("Conversation history to summarize:\n\nASSISTANT: " + worked + "\n"))
      << prompt;

  const Conversation conversation(messages);
  // Applies the plan to the conversation. The old anchor at 2 lies inside the dropped range [2,
  // 4), so the new summary takes its place instead of joining it.
  const kernel::PreparedCompaction prepared = conversation.prepare_plan(plan, 2);
  ASSERT_TRUE(prepared.committed);
  std::vector<std::string> anchors;
  for (const Message& message : *prepared.messages) {
    if (is_anchor_message(message)) anchors.push_back(message.text);
  }
  EXPECT_EQ(anchors, std::vector<std::string>{anchor_text(kSummaryBody)});
}

TEST_F(OverflowCompactionTest, ASlowSummaryFallsBackToStubsWithANotice) {
  auto [feed, reply] = ScriptedReply::live();
  provider_->push(std::move(reply));
  const std::vector<Message> messages = session();
  OverflowCompaction overflow = strategy();
  const TimePoint start = clock_.now();
  BackgroundPlan planned(
      overflow, input_for(messages, CompactionTrigger::Manual{}, kWindow, kUsedLow), clock_);
  ASSERT_TRUE(provider_->wait_for_requests(1));
  ASSERT_TRUE(clock_.wait_for_pending(1));
  // The clock moves only when the test moves it, so the deadline can be compared exactly with the
  // time read before planning.
  EXPECT_EQ(clock_.pending().front() - start, 180s);
  (void)feed.send(StreamEvent::TextDelta{"## Goal"});  // a reply that never ends
  clock_.advance(179s);
  // The text that arrived must not extend the deadline, nor may the wait end early: after 179
  // seconds it is still pending, and one more second ends it.
  ASSERT_TRUE(clock_.wait_for_pending(1));
  clock_.advance(1s);

  CompactionPlan expected = session_stub_plan();
  // The piece of text already received is thrown away, and the notice is added to the ordinary
  // stub plan.
  expected.trailer = std::string(kSummaryTimeoutNotice);
  EXPECT_EQ(planned.get(), expected);
}

TEST_F(OverflowCompactionTest, ASlowSummaryWithNothingToStubLeavesNoNotice) {
  // The old answer is large enough for a summary to shrink it, and no tool output to stub.
  const std::vector<Message> messages{Message::system("S"), Message::user("task"),
                                      Message::assistant(repeat(2000, 'a'), {}),
                                      Message::user("second"), Message::assistant("b", {})};
  provider_->push(ScriptedReply::hang_until_cancelled());
  OverflowCompaction overflow = strategy();
  BackgroundPlan planned(overflow, input_for(messages, CompactionTrigger::Manual{}, kWindow, 100),
                         clock_);
  ASSERT_TRUE(provider_->wait_for_requests(1));
  ASSERT_TRUE(clock_.wait_for_pending(1));
  clock_.advance(180s);
  // The notice only accompanies stubs. With none to make, a timed-out manual request gives a
  // wholly empty plan.
  EXPECT_EQ(planned.get(), CompactionPlan{});
}

// These failures end in the same stub plan for both triggers and carry no notice, which is
// reserved for the timeout.
TEST_F(OverflowCompactionTest, ASummaryThatYieldsNothingFallsBackToStubs) {
  enum class Reply { Blank, OpenFails, NoProvider };
  struct Case {
    std::string_view name;
    CompactionTrigger trigger;
    std::uint32_t used;
    Reply reply;
  };
  const Case cases[] = {
      {"manual, blank reply", CompactionTrigger::Manual{}, kUsedLow, Reply::Blank},
      {"auto, blank reply", CompactionTrigger::Auto{0.9f}, kUsedHigh, Reply::Blank},
      {"manual, request refused", CompactionTrigger::Manual{}, kUsedLow, Reply::OpenFails},
      {"auto, request refused", CompactionTrigger::Auto{0.9f}, kUsedHigh, Reply::OpenFails},
      {"manual, no provider", CompactionTrigger::Manual{}, kUsedLow, Reply::NoProvider},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_shared<ScriptedProvider>();
    if (c.reply == Reply::Blank) provider_->push(summary_reply(" \n\n "));
    if (c.reply == Reply::OpenFails) {
      provider_->push(ScriptedReply::fail({.message = "HTTP 500", .http_status = 500}));
    }
    OverflowCompaction overflow(host_stubs(), c.reply == Reply::NoProvider ? nullptr : provider_,
                                clock_);
    EXPECT_EQ(overflow.plan(input_for(session(), c.trigger, kWindow, c.used)), session_stub_plan());
  }
}

TEST_F(OverflowCompactionTest, ReadsTheReplyToItsEndOrItsCap) {
  const std::vector<Message> span = session();
  struct Case {
    std::string_view name;
    std::vector<StreamEvent> events;
    std::optional<std::string> body;
  };
  // The second case has no closing event, so the end of the stream alone must finish the reply. In
  // the fourth, marker and header arrive in separate pieces, so they have to be removed from the
  // joined text, or the anchor would carry them twice.
  const Case cases[] = {
      {"pieces in order",
       {StreamEvent::TextDelta{"## Goal"}, StreamEvent::ReasoningDelta{"hmm"},
        StreamEvent::TextDelta{"\n- ship"}, StreamEvent::Done{}},
       "## Goal\n- ship"},
      {"an error inside the stream does not end the reply",
       {StreamEvent::TextDelta{"## Goal"},
        StreamEvent::Error{kernel::ProviderError{.message = "reset"}},
        StreamEvent::TextDelta{"\n- more"}},
       "## Goal\n- more"},
      {"the stream's end ends the reply",
       {StreamEvent::TextDelta{"## Goal"}, StreamEvent::Done{}, StreamEvent::TextDelta{"late"}},
       "## Goal"},
      {"a repeated marker and header are dropped",
       {StreamEvent::TextDelta{std::string(kAnchorMarker) + "\n"},
        StreamEvent::TextDelta{std::string(kAnchorHeader) + "\n## Goal"}},
       "## Goal"},
      {"blank", {StreamEvent::TextDelta{"\n  \n"}, StreamEvent::Done{}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_->push(ScriptedReply::events(c.events));
    const OverflowCompaction overflow = strategy();
    const std::optional<std::string> text =
        overflow.summarize(span, std::nullopt, CancellationToken::never());
    EXPECT_EQ(text, c.body ? std::optional(anchor_text(*c.body)) : std::nullopt);
  }
}

TEST_F(OverflowCompactionTest, CapsTheAnchorAtACharacterBoundary) {
  // Two-byte characters, so that the cap can fall inside one.
  provider_->push(ScriptedReply::events({StreamEvent::TextDelta{"## Goal\n"},
                                         StreamEvent::TextDelta{repeat(40000, "é")},
                                         StreamEvent::TextDelta{"TAIL"}, StreamEvent::Done{}}));
  const OverflowCompaction overflow = strategy();
  // A span larger than the cap, so that the 64 KiB are what limits the anchor.
  std::vector<Message> span = session();
  span.push_back(Message::user(repeat(100000, 'u')));
  const std::optional<std::string> text =
      overflow.summarize(span, std::nullopt, CancellationToken::never());
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), kMaxAnchorBytes);
  // Stepping back to a character boundary gives up at most one byte, as the letters at the cut
  // take two. A larger gap would mean that more was cut than needed.
  EXPECT_GE(text->size(), kMaxAnchorBytes - 1);
  EXPECT_TRUE(utf8::is_valid(*text));
  EXPECT_TRUE(text->starts_with(anchor_text("## Goal\né")));
  EXPECT_EQ(text->find("TAIL"), std::string::npos);
}

TEST_F(OverflowCompactionTest, AnAnchorIsAlwaysSmallerThanTheSpanItReplaces) {
  // The bytes an anchor takes before its body begins. A span of exactly this size leaves no room
  // for a body in an anchor that must be smaller than the span.
  const std::size_t frame = kAnchorMarker.size() + kAnchorHeader.size() + 2;
  struct Case {
    std::string_view name;
    std::vector<Message> span;
    std::size_t reply_bytes;
    bool expect_anchor;
  };
  const Case cases[] = {
      {"a long reply is cut below the span", {Message::user(repeat(5000, 'u'))}, 20000, true},
      {"a short reply stays whole", {Message::user(repeat(5000, 'u'))}, 100, true},
      {"no anchor fits a span no larger than its frame",
       {Message::user(repeat(frame, 'u'))},
       100,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_shared<ScriptedProvider>();
    provider_->push(summary_reply("## Goal\n" + repeat(c.reply_bytes, 'g')));
    const OverflowCompaction overflow = strategy();
    const std::optional<std::string> text =
        overflow.summarize(c.span, std::nullopt, CancellationToken::never());
    std::size_t span_bytes = 0;
    for (const Message& message : c.span) span_bytes += kernel::message_size(message);
    if (!c.expect_anchor) {
      EXPECT_EQ(text, std::nullopt);
      // Nothing could come of it, so the model is not asked.
      EXPECT_EQ(provider_->request_count(), 0u);
      continue;
    }
    ASSERT_TRUE(text.has_value());
    // Strictly smaller, so that replacing the span always shrinks the conversation. For the
    // 5,000-byte span, this cuts the reply of 20,008 bytes and leaves the one of 108 whole.
    EXPECT_LT(text->size(), span_bytes);
    EXPECT_TRUE(text->starts_with(anchor_text("## Goal\ng")));
  }

  // The whole conversation shrinks when the overflow summary replaces the old part.
  provider_ = std::make_shared<ScriptedProvider>();
  // Far longer than the 3,607 bytes of text it would replace, so the conversation shrinks only if
  // the reply is cut.
  provider_->push(summary_reply(repeat(60000, 's')));
  OverflowCompaction overflow = strategy();
  const Conversation conversation(session(), 0);
  const CompactionPlan plan = overflow.plan(
      input_for(conversation.messages, CompactionTrigger::Overflow{2}, kWindow, kUsedHigh));
  ASSERT_TRUE(plan.summary.has_value());
  const kernel::PreparedCompaction prepared = conversation.prepare_plan(plan, 2);
  EXPECT_TRUE(prepared.committed);
  EXPECT_LT(prepared.bytes_after, prepared.bytes_before);
}

TEST_F(OverflowCompactionTest, ATokenCounterServesTheBoundariesAndTheStubs) {
  // At a million tokens a message, only the newest turn fits the budget, and an overflow summary
  // cuts into it up to its last assistant message.
  const auto counter = std::make_shared<FlatCounter>(1000000);
  const std::vector<Message> messages = session();
  provider_->push(summary_reply(kSummaryBody));
  OverflowCompaction overflow = strategy().with_token_counter(counter);

  CompactionPlan expected;
  // The output at 7 now falls inside the dropped range [2, 9), which leaves 11 as the only shell
  // output to stub.
  expected.stub_rewrites = {{11, bash_stub(messages, 11)}};
  expected.strip_reasoning = {2};
  expected.summary = anchor_text(kSummaryBody);
  expected.drop_start = 2;
  expected.drop_end = 9;
  EXPECT_EQ(overflow.plan(input_for(messages, CompactionTrigger::Overflow{2}, kWindow, kUsedHigh)),
            expected);

  expected = {};
  // Compared with the ordinary stub plan, index 7 is added because its turn no longer fits the
  // budget and counts as old. The output at 11 is still protected by the newest turn, and the read
  // at 4 is still preserved.
  expected.stub_rewrites = {{3, bash_stub(messages, 3)}, {7, bash_stub(messages, 7)}};
  expected.strip_reasoning = {2};
  EXPECT_EQ(overflow.plan(input_for(messages, CompactionTrigger::Auto{0.5f}, kWindow, 20000)),
            expected);
  // Shows that the given counter was really consulted and that the plans did not come from text
  // lengths alone.
  EXPECT_GT(counter->calls(), 0u);
}

}  // namespace
}  // namespace vintrel::compaction
