/*
 * Checks where a conversation is cut so that its recent part stays; a boundary is the index of the
 * first message kept. keep_budget turns the window size into a token budget, recent_keep_boundary
 * walks back over whole turns within that budget, and the splitting form may cut inside the newest
 * turn when that turn alone is too large. Two lookups over the same kind of message list are
 * tested as well: which assistant messages carry reasoning, and which tool a result came from.
 */
#include "engine/capabilities/compaction/boundaries.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/capabilities/compaction/compaction_fixture.h"

namespace vintrel::compaction {
namespace {

using kernel::Message;
using testing::ByteCounter;
using testing::calling;
using testing::repeat;
using testing::with_reasoning;

TEST(KeepBudget, IsAQuarterOfTheWindowWithinItsBounds) {
  struct Case {
    std::uint32_t window;
    std::size_t budget;
  };
  // Small windows get half their size rather than a quarter: 16000 gives 8000, not 4000. From
  // 40000 the quarter applies, until 1024000 / 4 = 256000 reaches the cap. The last row is the
  // largest 32-bit value, which must stay at the cap too.
  const Case cases[] = {
      {0, 0},          {10000, 5000},     {16000, 8000},     {40000, 10000},
      {200000, 50000}, {1024000, 256000}, {2000000, 256000}, {4294967295u, 256000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(keep_budget(c.window), c.budget);
  }
}

// Three turns of 20 tokens each after the opening task (floor 2).
std::vector<Message> three_turns() {
  return {Message::system("S"),
          Message::user("task"),
          Message::assistant(repeat(10, 'a'), {}),
          Message::user(repeat(10, 'u')),  // 3
          Message::assistant(repeat(10, 'a'), {}),
          Message::user(repeat(10, 'u')),  // 5
          Message::assistant(repeat(10, 'a'), {}),
          Message::user(repeat(10, 'u')),  // 7
          Message::assistant(repeat(10, 'a'), {})};
}

TEST(RecentKeepBoundary, KeepsWholeRecentTurnsWithinTheBudget) {
  struct Case {
    std::string_view name;
    std::size_t budget;
    std::size_t floor;
    std::size_t boundary;
  };
  // The walk goes back from the newest turn, which starts at 7, and adds 20 tokens a turn. A
  // budget of 40 therefore reaches 5, 59 stays there because the third turn needs 60, and 60
  // reaches 3. With a floor of 2 the task at index 1 is out of reach however large the budget is.
  // In the last row the floor lies above the newest turn start and wins.
  const Case cases[] = {
      {"the newest turn stays even over the budget", 5, 2, 7},
      {"a turn that exactly fills the budget stays", 20, 2, 7},
      {"one more turn within the budget", 40, 2, 5},
      {"a turn that would pass the budget is not taken", 59, 2, 5},
      {"every turn above the floor", 60, 2, 3},
      {"a turn start below the floor ends the walk", 1000, 2, 3},
      {"the task turn counts with a floor of 0", 1000, 0, 1},
      {"never below the floor", 5, 8, 8},
  };
  const std::vector<Message> messages = three_turns();
  const ByteCounter counter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recent_keep_boundary(messages, c.budget, c.floor, &counter), c.boundary);
  }
}

TEST(RecentKeepBoundary, IsTheFloorWithoutTurns) {
  const std::vector<Message> messages{Message::system("S"), Message::synthetic_user("note"),
                                      Message::assistant("reply", {})};
  // A synthetic user message does not start a turn, so this conversation has none and the budget
  // plays no part.
  EXPECT_EQ(turn_starts(messages), std::vector<std::size_t>{});
  EXPECT_EQ(recent_keep_boundary(messages, 1000, 1, nullptr), 1u);
  EXPECT_EQ(recent_keep_boundary_splitting(messages, 0, 1, nullptr), 1u);
}

TEST(RecentKeepBoundary, CountsWithTheMessagesOwnEstimateWithoutACounter) {
  // Each message of the newest turns estimates at max(1, 40 / 4) + 4 = 14 tokens.
  std::vector<Message> messages{Message::system("S"), Message::user("task")};
  for (int turn = 0; turn < 3; ++turn) {
    messages.push_back(Message::user(repeat(40, 'u')));
    messages.push_back(Message::assistant(repeat(40, 'a'), {}));
  }
  // A turn is two messages of 14 tokens, 28 in all, and the turns start at 2, 4 and 6. Two of them
  // fit into 56 exactly, while 55 leaves room for the newest alone.
  EXPECT_EQ(recent_keep_boundary(messages, 56, 2, nullptr), 4u);
  EXPECT_EQ(recent_keep_boundary(messages, 55, 2, nullptr), 6u);
}

// One old turn, then a newest turn of 60 tokens made of two tool rounds.
std::vector<Message> big_newest_turn() {
  return {Message::system("S"),
          Message::user("task"),
          Message::assistant(repeat(10, 'a'), {}),
          Message::user(repeat(10, 'u')),  // 3: the newest turn starts
          calling({{"c1", "bash"}}, repeat(10, 'c')),
          Message::tool_result("c1", repeat(10, 'r'), false),
          calling({{"c2", "bash"}}, repeat(10, 'c')),  // 6
          Message::tool_result("c2", repeat(10, 'r'), false),
          Message::assistant(repeat(10, 'd'), {})};
}

// The newest turn's last assistant message calls two tools whose results end the conversation.
std::vector<Message> ends_in_results() {
  // The newest turn takes 10 + 10 + 50 + 50 = 120 tokens, and no message follows the results that
  // a cut could move forward to.
  return {Message::system("S"),
          Message::user("task"),
          Message::user(repeat(10, 'u')),  // 2
          calling({{"c1", "bash"}, {"c2", "bash"}}, repeat(10, 'c')),
          Message::tool_result("c1", repeat(50, 'r'), false),
          Message::tool_result("c2", repeat(50, 'r'), false)};
}

TEST(RecentKeepBoundarySplitting, CutsIntoAnOversizedNewestTurnWithoutOrphaningResults) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::size_t budget;
    std::size_t floor;
    std::size_t boundary;
  };
  // Adding up big_newest_turn from its end gives 10 tokens at index 8, 20 at 7 and 30 at 6. A
  // budget of 30 therefore cuts at 6, while 25 stops at 7, a tool result, and moves on to 8 so
  // that no result is kept without its call. In ends_in_results a budget of 60 stops at 5 and only
  // results follow, so the cut goes back to the call at 3. In the last row that call lies below
  // the floor, so the boundary is 5, the message count.
  const Case cases[] = {
      {"a newest turn within the budget stays whole", big_newest_turn(), 60, 2, 3},
      {"the cut falls on an assistant message", big_newest_turn(), 30, 2, 6},
      {"a cut on a tool result moves past it", big_newest_turn(), 25, 2, 8},
      {"the last message is always kept", big_newest_turn(), 5, 2, 8},
      {"results to the end move the cut back to their call", ends_in_results(), 60, 2, 3},
      {"nothing but results above the floor keeps nothing",
       {Message::system("S"), calling({{"c1", "bash"}}), Message::user("task"),
        Message::tool_result("c1", repeat(50, 'r'), false),
        Message::tool_result("c1", repeat(50, 'r'), false)},
       10,
       3,
       5},
  };
  const ByteCounter counter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recent_keep_boundary_splitting(c.messages, c.budget, c.floor, &counter), c.boundary);
  }
}

TEST(ReasoningIndices, FindsAssistantMessagesWithReasoningInTheRange) {
  Message with_block = Message::assistant("b", {});
  // Only a block is added and the plain reasoning text is left alone, so this message shows that
  // either form counts.
  with_block.reasoning_blocks.push_back({"thought", std::nullopt, std::nullopt});
  const std::vector<Message> messages{
      Message::system("S"),
      with_reasoning(Message::assistant("a", {}), "thinking"),  // 1
      with_reasoning(Message::assistant("e", {}), ""),          // empty reasoning text
      with_block,                                               // 3
      with_reasoning(Message::user("u"), "not an assistant"),
      with_reasoning(Message::assistant("z", {}), "late"),  // 5
  };
  EXPECT_EQ(reasoning_indices(messages, 0, messages.size()), (std::vector<std::size_t>{1, 3, 5}));
  // The end of the range is exclusive, so the message at 5 is left out.
  EXPECT_EQ(reasoning_indices(messages, 2, 5), (std::vector<std::size_t>{3}));
  // An end past the last message is accepted and stops at the list's size.
  EXPECT_EQ(reasoning_indices(messages, 4, 100), (std::vector<std::size_t>{5}));
}

TEST(ToolNames, NameResultsThroughTheirCallIds) {
  const std::vector<Message> messages{
      calling({{"c1", "bash"}, {"c2", "grep"}}),
      calling({{"c1", "read_file"}}),  // a reused id: the later call wins
  };
  const ToolNames names = tool_names_by_call_id(messages);
  Message without_id = Message::tool_result("x", "out", false);
  // tool_result sets an id, so it is cleared by hand to get a result that cannot be looked up.
  without_id.tool_call_id.reset();
  struct Case {
    std::string_view name;
    Message result;
    std::string_view tool;
  };
  // A result whose call cannot be found is named with the general word "tool", whether its id is
  // unknown or absent.
  const Case cases[] = {
      {"known id", Message::tool_result("c2", "out", false), "grep"},
      {"overwritten id", Message::tool_result("c1", "out", false), "read_file"},
      {"unknown id", Message::tool_result("c9", "out", false), "tool"},
      {"no id", without_id, "tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_result_name(names, c.result), c.tool);
  }
}

}  // namespace
}  // namespace vintrel::compaction
