// Turn deletion over real session databases: the body, the time lists, the sidecar's turns and
// records, and the rewind ledger cut together; the refusals and their texts.
#include "app/sessions/turn_deletion.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/sessions/conversation_edits.h"
#include "app/sessions/rewind_ledger.h"
#include "tests/app/sessions/edit_fixture.h"

namespace kelvane::sessions {
namespace {

using session_display::DisplaySessionSidecar;
using session_display::UserMessageIdRecord;
using session_store::DisplayEventRecord;
using session_store::DisplayMessage;
using vintrel::kernel::Message;
using vintrel::kernel::ToolCall;

// Lets a test decide which sessions have a running turn by putting their ids in the set; an empty
// set means that none has.
class RunningTurns final : public TurnActivity {
 public:
  bool turn_running(std::string_view session_id) const override {
    return running.contains(std::string(session_id));
  }
  std::set<std::string> running;
};

class TurnDeletionTest : public EditTest {
 protected:
  // Three turns, the second with a tool call and its result; a ledger point per turn.
  void put_three_turns() {
    DisplaySessionSidecar recorded;
    recorded.version = 1;
    for (int n = 1; n <= 3; ++n) {
      for (auto& e : turn_events(n)) recorded.events.push_back(e);
    }
    recorded.user_messages = {{"c1", "one"}, {"c2", "two"}, {"c3", "three"}};
    // Each turn has its own start and completion time, so a cut at the wrong place in either list
    // shows in the values and not just in the length.
    put({.id = "s",
         .messages = three_turns(),
         .completed = {11, 21, 31},
         .started = {10, 20, 30},
         .sidecar = recorded});
    sqlite::Connection db = open_store();
    for (int n = 1; n <= 3; ++n) {
      // Point n gets turn id 100 + n. The id stays with its turn when prompt numbers move, so
      // "2:103" reads as the third turn's point, now numbered 2. A failed assertion here leaves
      // only this helper, not the calling test.
      ASSERT_TRUE(record_point_with_trees(db, "s", 100 + n, n, "prompt " + std::to_string(n),
                                          1000 + n, std::nullopt, std::nullopt, "[]"));
    }
  }
  // Eight messages: the first turn is at indexes 0 and 1, the second at 2 to 5 and the third at 6
  // and 7. The indexes and counts in the tests below rest on this layout.
  static std::vector<Message> three_turns() {
    // The call and its result share the id "t1" and lie inside the second turn, so a cut of that
    // turn has to take both; one without the other would leave a broken conversation.
    Message call = Message::assistant("", {ToolCall{"t1", "read_file", R"({"path":"a"})"}});
    Message result = Message::tool_result("t1", "content", false);
    return {user("one"), reply("r1"), user("two"),   call,
            result,      reply("r2"), user("three"), reply("r3")};
  }
  // "prompt_number:turn_id" of the session's points, by prompt number.
  std::vector<std::string> ledger() {
    sqlite::Connection db = open_store();
    return texts(db, "SELECT prompt_number || ':' || turn_id FROM session_rewind_points "
                     "WHERE session_id = 's' ORDER BY prompt_number");
  }
  // Deletes with no turn running. The ordinal counts user prompts from 1, and the client id, if
  // there is one, is tried first.
  Result<DeleteTurnResult, AppError> remove(std::uint64_t ordinal,
                                            std::optional<std::string_view> id = std::nullopt) {
    return service_.delete_turn(no_turns_, "s", "/work/app", 0, ordinal, id);
  }

  RunningTurns no_turns_;
};

TEST_F(TurnDeletionTest, DeletingTheMiddleTurnCutsEverythingAndRenumbersTheLedger) {
  put_three_turns();
  auto result = remove(2);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(shown(result->messages), "u:one | a:r1 | u:three | a:r3");

  const auto after = body("s");
  const std::vector<Message> all = three_turns();
  // The whole range from the second prompt up to the third goes, with the tool call, its result
  // and the reply.
  EXPECT_EQ(after.messages, (std::vector<Message>{all[0], all[1], all[6], all[7]}));
  EXPECT_EQ(after.turn_completed_at, (std::vector<std::uint64_t>{11, 31}));
  EXPECT_EQ(after.turn_started_at, (std::vector<std::uint64_t>{10, 30}));
  const DisplaySessionSidecar recorded = sidecar("s");
  std::vector<DisplayEventRecord> expected = turn_events(1);
  // The expected events are those of turns 1 and 3, joined in their old order.
  for (auto& e : turn_events(3)) expected.push_back(e);
  EXPECT_EQ(recorded.events, expected);
  EXPECT_EQ(recorded.user_messages,
            (std::vector<UserMessageIdRecord>{{"c1", "one"}, {"c3", "three"}}));
  // The point of turn 102 is gone and turn 103 moves from prompt 3 to prompt 2, so prompt numbers
  // keep matching the prompts left in the body.
  EXPECT_EQ(ledger(), (std::vector<std::string>{"1:101", "2:103"}));
  // The range is half open: 2..6 covers the messages 2, 3, 4 and 5, which leaves 4 of the 8.
  EXPECT_NE(edit_log().find("delete_turn cut session=s kernel_range=2..6 turns_before=1 "
                            "turns_removed=1 kept_body_messages=4"),
            std::string::npos)
      << edit_log();
}

TEST_F(TurnDeletionTest, TheLastTurnGoesToTheEndOfTheConversation) {
  put_three_turns();
  // No later prompt marks the end of this turn, so the cut runs to the end of the body: 8 messages
  // less 2 are 6. No later point needs a new number.
  auto result = remove(3);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(body("s").messages.size(), 6u);
  EXPECT_EQ(body("s").turn_completed_at, (std::vector<std::uint64_t>{11, 21}));
  EXPECT_EQ(ledger(), (std::vector<std::string>{"1:101", "2:102"}));
}

TEST_F(TurnDeletionTest, AClientIdWinsAndAMissingOneFallsBackToTheOrdinal) {
  struct Case {
    std::string_view name;
    std::uint64_t ordinal;
    std::string id;
    std::string remaining;
    std::vector<UserMessageIdRecord> records;
  };
  // In the first case the ordinal says 3 but the id "c2" names the second prompt, and the second
  // turn goes. In the second case "zz" matches nothing, so ordinal 2 decides.
  const Case cases[] = {
      {"the id is found",
       3,
       "c2",
       "u:one | a:r1 | u:three | a:r3",
       {{"c1", "one"}, {"c3", "three"}}},
      // The record is looked up by the id even then: none has it, so all stay.
      {"the id is not found",
       2,
       "zz",
       "u:one | a:r1 | u:three | a:r3",
       {{"c1", "one"}, {"c2", "two"}, {"c3", "three"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_three_turns();
    auto result = remove(c.ordinal, c.id);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(shown(result->messages), c.remaining);
    EXPECT_EQ(sidecar("s").user_messages, c.records);
    // The cases share the session id, so each one removes its session before the next is stored.
    ASSERT_TRUE(service_.delete_session("/work/app", "s"));
  }
}

TEST_F(TurnDeletionTest, ALedgerWithoutThePointStillRenumbersTheLaterOnes) {
  put_three_turns();
  {
    sqlite::Connection db = open_store();
    // Takes away the point of the very turn that is deleted next. Renumbering must not depend on
    // finding it: prompt 3 still becomes 2.
    ASSERT_TRUE(db.execute("DELETE FROM session_rewind_points WHERE prompt_number = 2"));
  }
  ASSERT_TRUE(remove(2));
  EXPECT_EQ(ledger(), (std::vector<std::string>{"1:101", "2:103"}));
}

TEST_F(TurnDeletionTest, RefusalsUseTheirTextsAndChangeNothing) {
  const DisplaySessionSidecar archive = archived_turn("first");
  struct Case {
    std::string_view name;
    Stored session;
    std::uint64_t ordinal;
    std::string_view error;
  };
  // The order of the checks shows here: ordinal 0 in a conversation of one turn gets the text for
  // a missing user message, not the one for the only turn. Ordinals count the shown prompts,
  // archived ones included, so with the archive ordinal 1 names "first", which is not in the body.
  // Without any body messages the empty body is reported instead.
  const Case cases[] = {
      {"the only turn", {.id = "s", .messages = {user("one"), reply("r1")}}, 1, kDeleteOnlyTurn},
      {"an archived turn",
       {.id = "s",
        .messages = {user("new"), reply("r"), user("newer"), reply("r2")},
        .sidecar = archive},
       1,
       kDeleteArchived},
      {"no ordinal and no id",
       {.id = "s", .messages = {user("one"), reply("r1")}},
       0,
       kDeleteNotUserMessage},
      {"an ordinal beyond the prompts",
       {.id = "s", .messages = {user("one"), reply("r1"), user("two"), reply("r2")}},
       5,
       kDeleteNotUserMessage},
      {"an empty body under an archived display",
       {.id = "s", .sidecar = archive},
       1,
       kDeleteEmptyBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.session);
    // Taken after the session is stored, so the comparison below covers just the refused call.
    const session_store::SessionRow before = stored("s");
    auto result = remove(c.ordinal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(stored("s").body, before.body);
    ASSERT_TRUE(service_.delete_session("/work/app", "s"));
  }
}

TEST_F(TurnDeletionTest, AFirstPromptKeptInTheArchiveAndTheBodyIsCountedOnce) {
  const DisplaySessionSidecar archive = archived_turn("first");
  // The archive and the body both begin with the prompt "first". Counting it twice would give
  // first, first, second, and ordinal 2 would then cut the body's first turn instead of its
  // second.
  put({.id = "s",
       .messages = {user("first"), reply("r"), user("second"), reply("r2")},
       .sidecar = archive});
  // The loaded list shows "first" once, so the second prompt is the body's second one.
  auto result = remove(2);
  ASSERT_TRUE(result) << result.error().display();
  // The archived reply and the body's reply both follow the single "first"; only "second" and its
  // reply are gone.
  EXPECT_EQ(shown(result->messages), "u:first | a:old reply | a:r");
  EXPECT_EQ(body("s").messages, (std::vector<Message>{user("first"), reply("r")}));
}

TEST_F(TurnDeletionTest, ARunningTurnRefusesTheDeletion) {
  put_three_turns();
  RunningTurns turns;
  // The session is otherwise fit for deletion, so the refusal can come only from the running turn.
  turns.running.insert("s");
  auto result = service_.delete_turn(turns, "s", "/work/app", 2, 2, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), kDeleteWhileTurnRuns);
  EXPECT_EQ(body("s").messages, three_turns());
  EXPECT_EQ(ledger(), (std::vector<std::string>{"1:101", "2:102", "3:103"}));

  turns.running.clear();
  // The same call succeeds once the set is empty, which shows that the refusal left nothing behind
  // that blocks a later try.
  EXPECT_TRUE(service_.delete_turn(turns, "s", "/work/app", 2, 2, std::nullopt));
}

TEST_F(TurnDeletionTest, ALedgerFailureLeavesTheBodyAsStored) {
  put_three_turns();
  const std::string before = stored("s").body;
  {
    // The schema is set up once per path and process, so the table stays gone.
    sqlite::Connection db = open_store();
    // Makes the ledger part of the deletion fail while the body could still be cut.
    ASSERT_TRUE(db.execute("DROP TABLE session_rewind_points"));
  }
  auto result = remove(2);
  ASSERT_FALSE(result);
  // The database error reaches the caller with the name of the table in it.
  EXPECT_NE(result.error().display().find("session_rewind_points"), std::string::npos)
      << result.error().display();
  // The body and the ledger change together or not at all; a body cut alone would leave points
  // numbered for prompts that are gone.
  EXPECT_EQ(stored("s").body, before);
}

TEST_F(TurnDeletionTest, ABodyThatDidNotDecodeIsNeverCut) {
  put_three_turns();
  // Valid JSON, but an array and not a session object. Cutting what could be decoded and writing
  // it back would replace the stored text for good.
  put_raw_body("s", "[1,2]");
  auto result = remove(2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), kDeleteUnreadableBody);
  EXPECT_EQ(stored("s").body, "[1,2]");
  // All three points are still there, so the refusal comes before any lasting change to the
  // ledger.
  EXPECT_EQ(ledger().size(), 3u);
}

// A display event carrying only a tag, and the tags of a sidecar's events in order.
DisplayEventRecord tagged(std::string type, std::string tag) {
  // The tag names the recorded turn for the test's own reading; the event type is what marks where
  // a turn begins and ends.
  return DisplayEventRecord{std::move(type), vintrel::json::Json{{"tag", tag}}, 0};
}

std::string tags(const DisplaySessionSidecar& sidecar) {
  std::string out;
  // A space follows every tag, the last one too, so expected strings end in a space and a sidecar
  // without events gives "".
  for (const auto& event : sidecar.events) out += event.data["tag"].get<std::string>() + " ";
  return out;
}

TEST(SidecarWithoutTurns, RemovesTheEventsOfTheNamedTurnsAndLateEndEventsWithThem) {
  DisplaySessionSidecar sidecar;
  // Three recorded turns, tagged 0, 1 and 2. The cancelled event comes after turn 1 has already
  // completed and before turn 2 starts, so it has to go or stay with turn 1.
  sidecar.events = {tagged("agent-started", "0"),       tagged("agent-text", "0"),
                    tagged("agent-turn-complete", "0"), tagged("agent-started", "1"),
                    tagged("agent-turn-complete", "1"), tagged("agent-turn-cancelled", "1-late"),
                    tagged("agent-started", "2"),       tagged("agent-turn-complete", "2")};
  sidecar.user_messages = {{"c", "x"}};
  struct Case {
    std::size_t first;
    std::size_t count;
    std::string kept;
  };
  // Turns count from 0 here, unlike the ordinals of delete_turn. 1+1 drops turn 1 with its late
  // event, 0+0 drops nothing, and 0+3 drops everything.
  const Case cases[] = {
      {1, 1, "0 0 0 2 2 "},
      {0, 1, "1 1 1-late 2 2 "},
      {2, 1, "0 0 0 1 1 1-late "},
      {0, 0, "0 0 0 1 1 1-late 2 2 "},
      {0, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    const DisplaySessionSidecar out = sidecar_without_turns(sidecar, c.first, c.count);
    EXPECT_EQ(tags(out), c.kept);
    // Only events are cut here; the user message records stay, even when all turns go.
    EXPECT_EQ(out.user_messages, sidecar.user_messages);
  }
}

TEST(SidecarWithoutTurns, ASteeredTurnHoldsATurnOfTheConversationPerSteering) {
  DisplayEventRecord steered = tagged("agent-steered", "0");
  // One entry in the inputs stands for one steering, so this recorded turn covers two turns of the
  // conversation.
  steered.data["inputs"] = vintrel::json::Json::array({{{"text", "插话"}}});
  DisplaySessionSidecar sidecar;
  // The conversation's turns: 0 and 1 in the first recorded turn (steered once), 2, then 3.
  sidecar.events = {tagged("agent-started", "0"),       steered,
                    tagged("agent-turn-complete", "0"), tagged("agent-started", "1"),
                    tagged("agent-turn-complete", "1"), tagged("agent-started", "2"),
                    tagged("agent-turn-complete", "2")};
  struct Case {
    std::size_t first;
    std::size_t count;
    std::string kept;
  };
  // Conversation turn 2 is the recorded turn tagged 1, because the steering moves the count on by
  // one. 0+2 covers both halves of the steered turn, so its events go.
  const Case cases[] = {
      {2, 1, "0 0 0 2 2 "},
      {3, 1, "0 0 0 1 1 "},
      {0, 2, "1 1 2 2 "},
      {1, 1, "0 0 0 1 1 2 2 "},  // half of the steered turn: its events stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    EXPECT_EQ(tags(sidecar_without_turns(sidecar, c.first, c.count)), c.kept);
  }
}

}  // namespace
}  // namespace kelvane::sessions
