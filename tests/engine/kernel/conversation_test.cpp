/*
 * Checks the operations that shape a conversation's history: finding the protected head, reading
 * context pressure, pairing tool calls with results, folding images, preparing a compaction and
 * taking a snapshot. Small builders at the top make messages with known ids, sizes and metadata,
 * so the expected indexes, byte counts and token counts can be worked out by hand. The compaction
 * tests pass a CompactionPlan to prepare_plan() and inspect the PreparedCompaction it returns,
 * whose origins link new positions to old ones. The last tests cover the one-line stub for removed
 * tool output and the strategy that plans nothing.
 */
#include "engine/kernel/conversation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kernel/compaction.h"

namespace vintrel::kernel {
namespace {

// The calls differ in their ids alone, since pairing is decided by id. The text is empty, which is
// why such messages show up as "" in texts().
Message assistant_calling(std::initializer_list<std::string> ids) {
  std::vector<ToolCall> calls;
  for (const std::string& id : ids) calls.push_back(ToolCall{id, "bash", "{}"});
  return Message::assistant("", std::move(calls));
}

// The window is fixed at 1000, while utilization is taken as given and not computed, so a test may
// pair 801 tokens with 0.8.
Message assistant_with_meta(std::string text, std::uint32_t used, float utilization) {
  Message m = Message::assistant(std::move(text), {});
  m.meta = MessageMeta{};
  m.meta->used_tokens = used;
  m.meta->ctx_window = 1000;
  m.meta->utilization = utilization;
  return m;
}

std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.text);
  return out;
}

// The floor is the index just past the first typed user message. In the first case the synthetic
// message at 1 does not count, the typed one at 2 does, so the floor is 3. Without a typed request
// it falls back to just past the system message, or to 0 when there is none.
TEST(ConversationSacredFloorTest, SitsAfterTheFirstTypedRequest) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::size_t floor;
  };
  const Case cases[] = {
      {"system, synthetic, user, assistant",
       {Message::system("s"), Message::synthetic_user("r"), Message::user("u"),
        Message::assistant("a", {})},
       3},
      {"system and assistant only", {Message::system("s"), Message::assistant("a", {})}, 1},
      {"only a synthetic user message", {Message::synthetic_user("r")}, 0},
      {"empty", {}, 0},
      {"user first", {Message::user("u"), Message::user("v")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Conversation(c.messages).sacred_floor(), c.floor);
  }
}

TEST(ConversationLastPressureTest, ReadsOnlyTheNewestAssistantMessage) {
  // The newest reply carries no metadata, so the pressure is empty; the 500 tokens of the older
  // reply must not be reported as current. The user message after it does not matter.
  Conversation conversation({Message::user("u"), assistant_with_meta("old", 500, 0.5f),
                             Message::assistant("new", {}), Message::user("next")});
  EXPECT_EQ(conversation.last_pressure(), ContextPressure{});

  conversation.push(assistant_with_meta("newest", 700, 0.7f));
  EXPECT_EQ(conversation.last_pressure(), (ContextPressure{1000, 700, 0.7f}));
  EXPECT_EQ(Conversation().last_pressure(), ContextPressure{});
}

// The call wants results for a and b. The first b is kept and the second dropped as a duplicate.
// The user message ends the run of results, so the late a is dropped too, and a failed
// "(cancelled)" result for a goes in before that message.
TEST(ConversationRepairPairingTest, DropsOrphansAndDuplicatesAndFillsGaps) {
  std::vector<Message> messages{assistant_calling({"a", "b"}),
                                Message::tool_result("b", "B", false),
                                Message::tool_result("b", "again", false), Message::user("u"),
                                Message::tool_result("a", "late", false)};
  Conversation::repair_pairing(messages);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, Role::Assistant);
  EXPECT_EQ(messages[1], Message::tool_result("b", "B", false));
  EXPECT_EQ(messages[2], Message::tool_result("a", "(cancelled)", true));
  EXPECT_EQ(messages[3], Message::user("u"));
}

// The results come as y, x although the calls were x, y. Any order within the run is accepted, and
// repair must not sort them.
TEST(ConversationRepairPairingTest, KeepsWellFormedHistoriesAsTheyAre) {
  const std::vector<Message> well_formed{Message::system("s"),
                                         Message::user("u"),
                                         assistant_calling({"x", "y"}),
                                         Message::tool_result("y", "Y", false),
                                         Message::tool_result("x", "X", true),
                                         Message::assistant("done", {})};
  std::vector<Message> messages = well_formed;
  Conversation::repair_pairing(messages);
  EXPECT_EQ(messages, well_formed);
}

// All three results go: one precedes every call, one has no id and one names a call that was never
// made. Each of the two calls then gets its own "(cancelled)" result, which gives four messages.
TEST(ConversationRepairPairingTest, RefusesResultsOfOtherCallsAndWithoutIds) {
  Message no_id = Message::tool_result("z", "?", false);
  no_id.tool_call_id.reset();
  std::vector<Message> messages{
      Message::tool_result("q", "leading orphan", false), assistant_calling({"a"}), no_id,
      Message::tool_result("other", "stray", false), assistant_calling({"c"})};
  Conversation::repair_pairing(messages);
  EXPECT_EQ(texts(messages), (std::vector<std::string>{"", "(cancelled)", "", "(cancelled)"}));
  EXPECT_EQ(messages[1].tool_call_id, "a");
  EXPECT_EQ(messages[3].tool_call_id, "c");
}

// Builds one user message per inner list, with each image holding as many bytes as its number
// says. The first message has no text and later ones say "look", so both ways of placing the fold
// notice can be seen.
std::vector<Message> with_images(std::vector<std::vector<std::size_t>> image_sizes) {
  std::vector<Message> messages;
  for (std::size_t i = 0; i < image_sizes.size(); ++i) {
    std::vector<ImageContent> images;
    for (std::size_t size : image_sizes[i]) images.push_back({"image/png", std::string(size, 'A')});
    messages.push_back(Message::user_with_images(i == 0 ? "" : "look", std::move(images)));
  }
  return messages;
}

TEST(ConversationFoldImagesTest, FoldsOldestFirstUntilTheBudgetHolds) {
  struct Case {
    std::string_view name;
    std::vector<std::vector<std::size_t>> sizes;
    std::size_t budget;
    ImageFold fold;
    std::size_t images_left;
  };
  // The budget is inclusive: 10 + 10 fits into 20. With {10, 10}, {5} and budget 6, the total
  // falls from 25 to 15 to 5, so two images go and both come from the first message. The flag in
  // ImageFold is true in the cases where no image is left.
  const Case cases[] = {
      {"within budget", {{10}, {10}}, 20, {0, false}, 2},
      {"single image over budget", {{50}}, 10, {1, true}, 0},
      {"oldest goes first", {{30}, {10}}, 15, {1, false}, 1},
      {"last image goes too", {{10}, {30}}, 15, {2, true}, 0},
      {"two of one message", {{10, 10}, {5}}, 6, {2, false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> messages = with_images(c.sizes);
    EXPECT_EQ(Conversation::fold_oldest_images_to_budget(messages, c.budget), c.fold);
    std::size_t left = 0;
    for (const Message& m : messages) left += m.images.size();
    EXPECT_EQ(left, c.images_left);
  }
}

TEST(ConversationFoldImagesTest, LeavesTheNoticeOncePerMessage) {
  // The images total 30 bytes against a budget of 5, so all three are folded. The first message
  // loses two yet gets one notice, which becomes its whole text; the second gets it on a new line
  // after "look".
  std::vector<Message> messages = with_images({{10, 10}, {10}});
  Conversation::fold_oldest_images_to_budget(messages, 5);
  EXPECT_EQ(messages[0].text, "[较早的图片已折叠以适应请求大小上限]");
  EXPECT_EQ(messages[1].text, "look\n[较早的图片已折叠以适应请求大小上限]");
}

// Ten messages: a system prompt, the user's request, then alternating replies of 100 bytes.
Conversation ten_messages() {
  Conversation conversation;
  conversation.push(Message::system("system"));
  conversation.push(Message::user("request"));
  // Each filler letter gives away the old index: message 2 is all 'c', message 8 all 'i'. The
  // fillers add 800 bytes to the 6 and 7 of the first two messages.
  for (int i = 2; i < 10; ++i) {
    conversation.push(i % 2 == 0
                          ? Message::user(std::string(100, static_cast<char>('a' + i)))
                          : Message::assistant(std::string(100, static_cast<char>('a' + i)), {}));
  }
  return conversation;
}

// The range is half-open: 2 to 8 drops the six messages 2 through 7. Summary and trailer are then
// added, so 10 - 6 + 2 = 6 messages remain.
TEST(ConversationPreparePlanTest, DropsARangeAndInsertsTheSummary) {
  Conversation conversation = ten_messages();
  conversation.epoch = 4;
  CompactionPlan plan;
  plan.drop_start = 2;
  plan.drop_end = 8;
  plan.summary = "summary";
  plan.trailer = "continue";
  // The floor here is 2, since the request is at index 1, so the range begins exactly at the first
  // message that may be dropped.
  const PreparedCompaction prepared = conversation.prepare_plan(plan, conversation.sacred_floor());
  ASSERT_TRUE(prepared.committed);
  ASSERT_TRUE(prepared.messages);
  EXPECT_EQ(prepared.messages->size(), 6u);
  EXPECT_EQ((*prepared.messages)[2], Message::synthetic_user("summary"));
  EXPECT_EQ((*prepared.messages)[3].text, std::string(100, 'i'));
  EXPECT_EQ(prepared.messages->back(), Message::synthetic_user("continue"));
  // The summary stands where the range began, the trailer after the old end.
  EXPECT_EQ(prepared.origins, (std::vector<std::size_t>{0, 1, 2, 8, 9, 10}));
  EXPECT_EQ(prepared.epoch_before, 4u);
  EXPECT_EQ(prepared.epoch_after, 5u);
  // Counts the net loss, not the dropped messages: six left and two came in.
  EXPECT_EQ(prepared.removed, 4u);
  EXPECT_EQ(prepared.bytes_before, 6u + 7u + 800u);
  // The head keeps its 13 bytes, the summary adds 7, the two surviving fillers 200 and the trailer
  // 8, which makes 228.
  EXPECT_EQ(prepared.bytes_after, 6u + 7u + 7u + 200u + 8u);
  EXPECT_EQ(conversation.messages.size(), 10u) << "preparing must not change the conversation";
}

// A start of 0 is raised to the floor 2 and an end of 99 lowered to the size 10. All eight fillers
// go, and the two messages below the floor survive.
TEST(ConversationPreparePlanTest, ClampsTheRangeToTheFloorAndTheEnd) {
  const Conversation conversation = ten_messages();
  CompactionPlan plan;
  plan.drop_start = 0;
  plan.drop_end = 99;
  const PreparedCompaction prepared = conversation.prepare_plan(plan, 2);
  ASSERT_TRUE(prepared.committed);
  EXPECT_EQ(texts(*prepared.messages), (std::vector<std::string>{"system", "request"}));
  EXPECT_EQ(prepared.removed, 8u);
}

TEST(ConversationPreparePlanTest, AnEmptyPlanCommitsNothing) {
  const Conversation conversation = ten_messages();
  // A default plan and one whose start lies behind its end both ask for nothing. No message list
  // is built then, so callers must look at committed before they read messages.
  for (const CompactionPlan& plan : {CompactionPlan{}, CompactionPlan{5, 3, {}, {}, {}, {}}}) {
    const PreparedCompaction prepared = conversation.prepare_plan(plan, 2);
    EXPECT_FALSE(prepared.committed);
    EXPECT_FALSE(prepared.messages);
    EXPECT_EQ(prepared.epoch_after, prepared.epoch_before);
    EXPECT_EQ(prepared.removed, 0u);
  }
}

TEST(ConversationPreparePlanTest, MapsRewritesAndStripsToTheirNewPlaces) {
  Conversation conversation = ten_messages();
  conversation.messages[3].reasoning = "long reasoning";
  conversation.messages[3].reasoning_blocks = {ReasoningBlock{"block", {}, {}}};
  conversation.messages[9].reasoning = "kept";
  CompactionPlan plan;
  plan.drop_start = 4;
  plan.drop_end = 6;
  plan.summary = "s";
  // Indexes refer to the conversation before the drop. With floor 2 and range 4 to 6, index 1 is
  // protected, 5 is going away and 42 does not exist, so those three have no effect.
  plan.stub_rewrites = {{1, "floor rewrite ignored"}, {5, "inside the dropped range, ignored"},
                        {7, "first rewrite of 7"},    {7, "later rewrite of 7 wins"},
                        {3, "head rewrite"},          {42, "out of range"}};
  // Message 3 is both rewritten and stripped, and the two changes must not cancel each other.
  // Index 0 lies below the floor.
  plan.strip_reasoning = {3, 0};
  const PreparedCompaction prepared = conversation.prepare_plan(plan, 2);
  ASSERT_TRUE(prepared.committed);
  const std::vector<Message>& out = *prepared.messages;
  ASSERT_EQ(out.size(), 9u);
  // Rewrites and strips leave messages where they are.
  EXPECT_EQ(prepared.origins, (std::vector<std::size_t>{0, 1, 2, 3, 4, 6, 7, 8, 9}));
  EXPECT_EQ(out[1].text, "request");
  EXPECT_EQ(out[3].text, "head rewrite");
  // Stripping clears the plain reasoning and the structured blocks together. Message 9 was not
  // listed, so its reasoning stays.
  EXPECT_EQ(out[3].reasoning, std::nullopt);
  EXPECT_TRUE(out[3].reasoning_blocks.empty());
  EXPECT_EQ(out[4], Message::synthetic_user("s"));
  // Old index 7 lands at 7 - 6 + 4 + 1 = 6.
  EXPECT_EQ(out[6].text, "later rewrite of 7 wins");
  EXPECT_EQ(out[8].reasoning, "kept");
}

// The sizes are chosen to make the ratio easy: 1 + 299 + 100 = 400 bytes before, and 1 + 100 = 101
// after the middle message is dropped. The token count loses its fraction, while utilization is
// scaled by the same ratio without rounding to a whole number.
TEST(ConversationPreparePlanTest, RescalesTheNewestAssistantReply) {
  Conversation conversation;
  conversation.push(Message::user("u"));
  conversation.push(Message::user(std::string(299, 'x')));
  conversation.push(assistant_with_meta(std::string(100, 'y'), 801, 0.8f));
  CompactionPlan plan;
  plan.drop_start = 1;
  plan.drop_end = 2;
  const PreparedCompaction prepared = conversation.prepare_plan(plan, 1);
  ASSERT_TRUE(prepared.committed);
  // 101 of 400 bytes remain: 801 * 0.2525 = 202.25 tokens.
  const MessageMeta& meta = *prepared.messages->back().meta;
  EXPECT_EQ(meta.used_tokens, 202u);
  EXPECT_FLOAT_EQ(meta.utilization, 0.8f * 0.2525f);
}

TEST(ConversationPreparePlanTest, RepairsPairingOfTheResult) {
  Conversation conversation;
  conversation.push(Message::user("u"));
  conversation.push(assistant_calling({"a"}));
  conversation.push(Message::tool_result("a", std::string(500, 'o'), false));
  conversation.push(Message::assistant("done", {}));
  CompactionPlan plan;
  plan.drop_start = 2;
  plan.drop_end = 3;  // drops the result and leaves its call unanswered
  const PreparedCompaction prepared = conversation.prepare_plan(plan, 1);
  ASSERT_TRUE(prepared.committed);
  EXPECT_EQ((*prepared.messages)[2], Message::tool_result("a", "(cancelled)", true));
  // The filled-in result belongs with its call.
  EXPECT_EQ(prepared.origins, (std::vector<std::size_t>{0, 1, 1, 3}));

  // The same conversation can be planned on again because the first preparation left it unchanged.
  // This time the result has no call before it, so it is removed and not filled in, and origins
  // skips from 0 to 3.
  plan.drop_start = 1;
  plan.drop_end = 2;  // drops the call and leaves its result orphaned
  const PreparedCompaction orphaned = conversation.prepare_plan(plan, 1);
  ASSERT_TRUE(orphaned.committed);
  EXPECT_EQ(texts(*orphaned.messages), (std::vector<std::string>{"u", "done"}));
  EXPECT_EQ(orphaned.origins, (std::vector<std::size_t>{0, 3}));
}

// The two maxima sit in different messages, 9 in the first and 11 in the second. Reading only the
// newest metadata would give a turn id of 4. An empty conversation gives 0.
TEST(SessionSnapshotTest, TakesTheLargestIdsOfTheMetadata) {
  Conversation conversation({Message::user("u")}, 3);
  Message first = Message::assistant("a", {});
  first.meta = MessageMeta{};
  first.meta->turn_id = 9;
  first.meta->request_id = 2;
  Message second = first;
  second.meta->turn_id = 4;
  second.meta->request_id = 11;
  conversation.push(first);
  conversation.push(second);
  const SessionSnapshot snapshot = SessionSnapshot::from_conversation(conversation);
  EXPECT_EQ(snapshot.messages, conversation.messages);
  EXPECT_EQ(snapshot.epoch, 3u);
  EXPECT_EQ(snapshot.max_turn_id, 9u);
  EXPECT_EQ(snapshot.max_request_id, 11u);
  EXPECT_EQ(snapshot.version, 1u);
  EXPECT_EQ(SessionSnapshot::from_conversation(Conversation()).max_turn_id, 0u);
}

TEST(BuildCompactStubTest, DescribesTheRemovedOutput) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string output;
    bool ok;
    std::string stub;
  };
  // An elapsed header counts as a line but is passed over as the first one, unless nothing follows
  // it. A final newline adds no line, a carriage return is cut off, and "(empty)" stands for no
  // lines at all, while a blank first line is shown as blank.
  const Case cases[] = {
      {"empty output", "bash", "", true, "[bash ok: 0 lines, first: (empty)]"},
      {"elapsed header", "bash", "[elapsed: 2s]\ndone\n", true, "[bash ok: 2 lines, first: done]"},
      {"elapsed header alone", "bash", "[elapsed: 2s]", true,
       "[bash ok: 1 lines, first: [elapsed: 2s]]"},
      {"failed call", "grep", "no match\r\nsecond", false,
       "[grep FAILED: 2 lines, first: no match]"},
      {"long first line", "read_file", std::string(100, 'x') + "\n", true,
       "[read_file ok: 1 lines, first: " + std::string(80, 'x') + "]"},
      {"cut counts characters", "t", std::string(90, 'x').replace(0, 0, "中"), true,
       "[t ok: 1 lines, first: 中" + std::string(79, 'x') + "]"},
      {"blank lines count", "t", "\n\nthird", true, "[t ok: 3 lines, first: ]"},
  };
  // The first line is cut to 80 characters, not bytes: the three-byte "中" counts once, so 79 of
  // the 90 x's follow it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_compact_stub(c.tool, c.output, c.ok), c.stub);
  }
}

// Even at 900 of 1000 tokens and with a manual trigger, the plan equals a default one, which
// prepare_plan() does not commit.
TEST(NoCompactionTest, PlansNothing) {
  NoCompaction strategy;
  const std::vector<Message> messages{Message::user("u")};
  const CompactionInput input{CompactionTrigger::Manual{}, messages, 1, 1000, 900, 0.9f};
  EXPECT_EQ(strategy.plan(input), CompactionPlan{});
  EXPECT_FALSE(strategy.will_summarize(input));
}

}  // namespace
}  // namespace vintrel::kernel
