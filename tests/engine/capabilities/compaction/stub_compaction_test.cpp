/*
 * Builds one fixed fourteen-message conversation and checks which of its parts
 * StubCompaction::plan() picks for shrinking. The plan names messages by index: large tool outputs
 * in old turns are rewritten to short stubs and old reasoning is stripped, while the newest turn
 * stays whole. Further tests cover the cases where the plan must be empty, the counter that
 * measures the budget, and the result once Conversation::prepare_plan() applies a plan. The
 * expected indexes are positions in conversation(), so inserting a message there shifts them.
 */
#include "engine/capabilities/compaction/stub_compaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/capabilities/compaction/compaction_fixture.h"

namespace vintrel::compaction {
namespace {

using kernel::build_compact_stub;
using kernel::CompactionPlan;
using kernel::CompactionTrigger;
using kernel::Conversation;
using kernel::Message;
using testing::calling;
using testing::input_for;
using testing::repeat;
using testing::with_reasoning;

// The lengths 501 and 500 sit on either side of the size limit: the 501-character bash output is
// stubbed, while the 500-character grep output stays in both cases of the first test.
const std::string kBash501 = repeat(501, 'b');
const std::string kRead600 = repeat(600, 'r');
const std::string kSkill600 = repeat(600, 's');
const std::string kGrep500 = repeat(500, 'g');
// The line break makes this a two-line output. A failure stub quotes the first line, so the text
// before the break appears word for word in the stub checked at the end of the first test.
const std::string kFailed700 = "make: *** [all] Error 2\n" + repeat(700, 'f');

// An old turn with large outputs of every kind, then a newest turn with its own large output.
std::vector<Message> conversation() {
  // The last argument of tool_result marks an error, so c5 at index 8 is the one failed call. The
  // newest turn also holds a 900-character output and reasoning, which shows that its position
  // alone protects it.
  return {
      Message::system("system prompt"),
      Message::user("task"),   // floor 2
      Message::user("go on"),  // 2
      calling({{"c1", "bash"},
               {"c2", "read_file"},
               {"c3", "use_skill"},
               {"c4", "grep"},
               {"c5", "bash"}}),
      Message::tool_result("c1", kBash501, false),                 // 4
      Message::tool_result("c2", kRead600, false),                 // 5
      Message::tool_result("c3", kSkill600, false),                // 6
      Message::tool_result("c4", kGrep500, false),                 // 7
      Message::tool_result("c5", kFailed700, true),                // 8
      with_reasoning(Message::assistant("done", {}), "thinking"),  // 9
      Message::user("next"),                                       // 10: the newest turn
      calling({{"c6", "bash"}}),
      Message::tool_result("c6", repeat(900, 'n'), false),
      with_reasoning(Message::assistant("done too", {}), "more thinking"),
  };
}

TEST(StubCompaction, StubsLargeOldOutputsAndStripsOldReasoning) {
  struct Case {
    std::string_view name;
    bool preserve_reads;
    std::vector<std::pair<std::size_t, std::string>> rewrites;
  };
  // build_compact_stub takes success as its last argument, the opposite of tool_result: the failed
  // c5 is true there and false here. preserve_reads covers use_skill as well as read_file, so
  // indexes 5 and 6 join the list together when it is off.
  const Case cases[] = {
      {"reads preserved",
       true,
       {{4, build_compact_stub("bash", kBash501, true)},
        {8, build_compact_stub("bash", kFailed700, false)}}},
      {"reads stubbed too",
       false,
       {{4, build_compact_stub("bash", kBash501, true)},
        {5, build_compact_stub("read_file", kRead600, true)},
        {6, build_compact_stub("use_skill", kSkill600, true)},
        {8, build_compact_stub("bash", kFailed700, false)}}},
  };
  const std::vector<Message> messages = conversation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubCompaction stubs;
    // The newest turn is worth far more than one token and still stays, so this budget makes the
    // turns before index 10 old without emptying the conversation.
    stubs.keep_recent_tokens = 1;
    stubs.preserve_reads = c.preserve_reads;
    const CompactionPlan plan =
        stubs.plan(input_for(messages, CompactionTrigger::Manual{}, 200000, 1000));
    EXPECT_EQ(plan.stub_rewrites, c.rewrites);
    EXPECT_EQ(plan.strip_reasoning, std::vector<std::size_t>{9});
    EXPECT_EQ(plan.summary, std::nullopt);
    EXPECT_EQ(plan.trailer, std::nullopt);
    // An empty drop range removes no message, which keeps the indexes in the other lists valid for
    // the result.
    EXPECT_EQ(plan.drop_start, plan.drop_end);
  }
  EXPECT_EQ(build_compact_stub("bash", kFailed700, false),
            "[bash FAILED: 2 lines, first: make: *** [all] Error 2]");
}

TEST(StubCompaction, LeavesTheConversationAloneWhenNothingIsOldOrLarge) {
  // The last case below has a budget of 1, which makes the earlier turns old. This copy must
  // therefore hold neither a large output nor reasoning, or the plan would have something to do.
  std::vector<Message> small = conversation();
  for (Message& message : small) {
    if (message.role == kernel::Role::Tool) message.text = "short";
    message.reasoning.reset();
  }
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::optional<std::size_t> keep_recent_tokens;
    std::uint32_t window;
  };
  // A synthetic user message does not open a turn, so the first case has nothing that could be old
  // and its 501-character output stays. In the second, the task turn is also the newest one. The
  // third sets no budget, which leaves it to be derived from the window of 200000.
  const Case cases[] = {
      {"no turn typed by the user",
       {Message::system("S"), Message::synthetic_user("note"), calling({{"c1", "bash"}}),
        Message::tool_result("c1", kBash501, false)},
       std::nullopt,
       0},
      {"only the task turn",
       {Message::system("S"), Message::user("task"), calling({{"c1", "bash"}}),
        Message::tool_result("c1", kBash501, false)},
       1,
       0},
      {"every turn fits the window's budget", conversation(), std::nullopt, 200000},
      {"nothing large or reasoned in the old turns", small, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubCompaction stubs;
    stubs.keep_recent_tokens = c.keep_recent_tokens;
    EXPECT_EQ(stubs.plan(input_for(c.messages, CompactionTrigger::Auto{0.9f}, c.window, 100)),
              CompactionPlan{});
    EXPECT_FALSE(stubs.will_summarize(input_for(c.messages, CompactionTrigger::Manual{}, 0, 0)));
  }
}

TEST(StubCompaction, CountsTheBudgetWithItsCounter) {
  // Every message is worth 1,000,000 tokens, so even a large window keeps only the newest turn;
  // by the messages' own estimates every turn would fit and nothing would change.
  StubCompaction stubs;
  stubs.token_counter = std::make_shared<testing::FlatCounter>(1000000);
  // The temporary conversation lives until the end of this statement, so plan() can read it even
  // where the input merely refers to it.
  const CompactionPlan plan =
      stubs.plan(input_for(conversation(), CompactionTrigger::Auto{0.9f}, 200000, 1000));
  // Four matches indexes 4, 5, 6 and 8 of the case that stubs reads too: preserve_reads keeps its
  // default here, and that default does not spare reads.
  EXPECT_EQ(plan.stub_rewrites.size(), 4u);
  EXPECT_EQ(plan.strip_reasoning, std::vector<std::size_t>{9});
}

TEST(StubCompaction, ItsPlanShrinksTheConversationWhenApplied) {
  const Conversation conversation_before(conversation());
  StubCompaction stubs;
  stubs.keep_recent_tokens = 1;
  stubs.preserve_reads = true;
  const CompactionPlan plan = stubs.plan(
      input_for(conversation_before.messages, CompactionTrigger::Manual{}, 200000, 1000));
  const kernel::PreparedCompaction prepared =
      conversation_before.prepare_plan(plan, conversation_before.sacred_floor());
  ASSERT_TRUE(prepared.committed);
  ASSERT_TRUE(prepared.messages.has_value());
  // Stubs replace text in place, so the count is unchanged and the indexes of conversation() work
  // on the result. Index 5 keeps its text because preserve_reads is on, and 13 keeps its reasoning
  // because it lies in the newest turn.
  EXPECT_EQ(prepared.messages->size(), conversation_before.messages.size());
  EXPECT_EQ((*prepared.messages)[4].text, build_compact_stub("bash", kBash501, true));
  EXPECT_EQ((*prepared.messages)[5].text, kRead600);
  EXPECT_EQ((*prepared.messages)[9].reasoning, std::nullopt);
  EXPECT_EQ((*prepared.messages)[13].reasoning, "more thinking");
}

}  // namespace
}  // namespace vintrel::compaction
