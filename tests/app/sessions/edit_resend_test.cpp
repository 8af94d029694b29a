// The edit-and-resend cut over real session databases: which prompt each rule selects, the
// refusals and their texts, the preserve-body path and the drafts handed back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chat_message/init_prompt.h"
#include "app/sessions/conversation_edits.h"
#include "tests/app/sessions/edit_fixture.h"

namespace kelvane::sessions {
namespace {

using session_display::DisplaySessionSidecar;
using session_store::DisplayMessage;
using vintrel::kernel::Message;

// Supplies the three-turn conversation that several cuts start from, with prompts at display
// indexes 0, 2 and 4 and user ordinals 1, 2 and 3. Indexes count from zero and include replies,
// while ordinals count from one and cover prompts alone.
class EditResendTest : public EditTest {
 protected:
  // Three finished turns, with their times and recorded events.
  void put_three_turns(std::string id) {
    DisplaySessionSidecar sidecar;
    sidecar.version = 1;
    // Events go in by turn, so the sidecar left by a cut before turn two must equal turn_events(1)
    // exactly. The times differ per turn for the same reason: turn n starts at 10n and completes
    // at 10n+1.
    for (int n = 1; n <= 3; ++n) {
      for (auto& e : turn_events(n)) sidecar.events.push_back(e);
    }
    put({.id = std::move(id),
         .messages = {user("one"), reply("r1"), user("two"), reply("r2"), user("three"),
                      reply("r3")},
         .completed = {11, 21, 31},
         .started = {10, 20, 30},
         .sidecar = sidecar});
  }

  // Cuts in the folder that Stored uses by default. Without a client id, the selection rests on
  // the index, the source text and the ordinal.
  Result<TruncateForEditResult, AppError>
  cut(std::string_view id, std::uint64_t display_index, std::string_view source,
      std::uint64_t ordinal, std::optional<std::string_view> client_id = std::nullopt) {
    return service_.truncate_for_edit("/work/app", id, display_index, source, ordinal, client_id);
  }
};

// All four cases must land on the prompt "two", so one set of assertions serves them, and only the
// log line tells which rule made the choice.
TEST_F(EditResendTest, EachRuleSelectsThePromptToCut) {
  struct Case {
    std::string_view name;
    std::uint64_t display_index;
    std::string source;
    std::uint64_t ordinal;
    std::optional<std::string> client_id;
    std::string log_line;
  };
  // In the second case index 4 points at "three", but ordinal 2 wins and the index is remapped to
  // 2. In the third, index 0 and ordinal 3 name two other prompts and the source is empty, yet c2
  // decides. In the last, ordinal 0 names no prompt, so the source is compared after outer spaces,
  // the zero-width space and the byte order mark are dropped, which leaves "two".
  const Case cases[] = {
      {"by ordinal", 2, "two", 2, std::nullopt, "truncate_for_edit cut session=s"},
      {"stale display index, valid ordinal", 4, "two", 2, std::nullopt,
       "truncate_for_edit remap session=s display_index=4 -> selected_display_index=2"},
      {"client id wins over ordinal and index", 0, "", 3, "c2",
       "truncate_for_edit by_id session=s id=c2 display_index=0->2 user_ordinal=3->2"},
      {"by text with ordinal 0", 0, "  \xE2\x80\x8Btwo\xEF\xBB\xBF \n", 0, std::nullopt,
       "selected_display_index=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_three_turns("s");
    // The ids are registered in prompt order, so cutting at the second prompt must drop c2 and c3
    // and leave c1 as the sole record.
    ASSERT_TRUE(service_.register_user_message("/work/app", "s", "c1", "one"));
    ASSERT_TRUE(service_.register_user_message("/work/app", "s", "c2", "two"));
    ASSERT_TRUE(service_.register_user_message("/work/app", "s", "c3", "three"));

    auto result = cut("s", c.display_index, c.source, c.ordinal, c.client_id);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->draft_content, "two");
    EXPECT_EQ(shown(result->messages), "u:one | a:r1");
    const auto kept = body("s");
    EXPECT_EQ(kept.messages, (std::vector<Message>{user("one"), reply("r1")}));
    // One finished turn remains, so each time list shrinks to one entry. Lists longer than the
    // kept turns would pair times with turns that are gone.
    EXPECT_EQ(kept.turn_completed_at, (std::vector<std::uint64_t>{11}));
    EXPECT_EQ(kept.turn_started_at, (std::vector<std::uint64_t>{10}));
    const DisplaySessionSidecar after = sidecar("s");
    EXPECT_EQ(after.events, turn_events(1));
    ASSERT_EQ(after.user_messages.size(), 1u);
    EXPECT_EQ(after.user_messages[0].id, "c1");
    EXPECT_NE(edit_log().find(c.log_line), std::string::npos) << edit_log();
    // The next case stores its own conversation under the same id, so this one has to go first.
    ASSERT_TRUE(service_.delete_session("/work/app", "s"));
  }
}

// A client id that matches nothing does not refuse the edit; the cut falls back to the ordinal.
TEST_F(EditResendTest, AnUnknownClientIdIsLoggedAndTheOrdinalStillCuts) {
  put_three_turns("s");
  // The id is logged as "nope", without its spaces. Ordinal 3 is the prompt at index 4, so the
  // four messages before it stay.
  auto result = cut("s", 4, "three", 3, "  nope ");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->draft_content, "three");
  EXPECT_EQ(body("s").messages.size(), 4u);
  EXPECT_NE(edit_log().find("truncate_for_edit id_miss session=s id=nope fallback display_index=4 "
                            "user_ordinal=3"),
            std::string::npos);
}

// Cutting at the first prompt keeps zero messages. The session itself stays stored, with an empty
// body, and the cut still hands back the prompt as the draft.
TEST_F(EditResendTest, EditingTheOnlyPromptEmptiesTheConversation) {
  put({.id = "s", .messages = {user("hello"), reply("hi")}});
  auto result = cut("s", 0, "hello", 1);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->messages.empty());
  EXPECT_TRUE(result->todos.empty());
  EXPECT_EQ(result->draft_content, "hello");
  EXPECT_TRUE(body("s").messages.empty());
}

// In both cases the list holds three user messages but only two count as prompts. If the internal
// one counted, ordinal 2 would select it at position 2, and the draft would not be "two".
TEST_F(EditResendTest, InternalMessagesNeverCountAsPromptsAndAGoalContinuationIsItsOwnTurn) {
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::uint64_t ordinal;
    std::size_t kept;
  };
  // The kept count is 4 because the cut falls just before "two": the internal message and its
  // reply belong to the history and survive.
  const Case cases[] = {
      {"auto-read notice",
       {user("one"), reply("r1"), user("[Auto-read from error: x]"), reply("fix"), user("two"),
        reply("r2")},
       2,
       4},
      {"goal continuation",
       {user("one"), reply("r1"), user("[Goal continuation] go on"), reply("more"), user("two"),
        reply("r2")},
       2,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put({.id = "s", .messages = c.messages});
    // Index 0 is the prompt "one", so a correct result shows that the ordinal made the choice.
    auto result = cut("s", 0, "two", c.ordinal);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->draft_content, "two");
    EXPECT_EQ(body("s").messages,
              std::vector<Message>(c.messages.begin(),
                                   c.messages.begin() + static_cast<std::ptrdiff_t>(c.kept)));
    ASSERT_TRUE(service_.delete_session("/work/app", "s"));
  }
}

// The body holds the command followed by its long expansion. The draft must be the short command,
// or the user would get the whole expansion back in the input box.
TEST_F(EditResendTest, AnEditedInitRequestComesBackAsItsCommandLine) {
  const std::string expanded = "/init\n\n" + std::string(init_prompt::kInitPrompt);
  put({.id = "s", .messages = {user("one"), reply("r1"), user(expanded), reply("done")}});
  auto result = cut("s", 2, "/init", 2);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->draft_content, "/init");
  EXPECT_EQ(body("s").messages.size(), 2u);
}

// Ordinal 2 lies past the single prompt in the body, so there is nothing to cut from the body. The
// draft comes from the source the caller passed, since the body holds no such text.
TEST_F(EditResendTest, APromptThatNeverReachedTheBodyKeepsTheBodyAndCutsTheDisplay) {
  DisplaySessionSidecar recorded;
  recorded.version = 1;
  recorded.events = turn_events(1);
  // The second turn started, and the crash came before its save.
  recorded.events.push_back(event("agent-started", {{"turn", 2}}));
  put({.id = "s", .messages = {user("one"), reply("r1")}, .completed = {11}, .sidecar = recorded});
  auto result = cut("s", 2, "second try", 2);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->draft_content, "second try");
  EXPECT_EQ(shown(result->messages), "u:one | a:r1");
  EXPECT_EQ(body("s").messages, (std::vector<Message>{user("one"), reply("r1")}));
  // The dangling start of the second turn is removed from the sidecar too, which leaves exactly
  // the events of the finished one.
  EXPECT_EQ(sidecar("s").events, turn_events(1));
  // The log gives the reason for this path: the requested ordinal is 2 while the body counts one
  // user prompt.
  EXPECT_NE(edit_log().find("truncate_for_edit preserve-body session=s display_index=2 "
                            "user_ordinal=2 body_users=1"),
            std::string::npos);
  EXPECT_NE(edit_log().find("truncate_for_edit preserved session=s body_messages=2"),
            std::string::npos);
}

TEST_F(EditResendTest, RefusalsUseTheirTextsAndLeaveTheSessionAsStored) {
  const DisplaySessionSidecar archive = archived_turn("old");
  struct Case {
    std::string_view name;
    Stored session;
    std::uint64_t display_index;
    std::string source;
    std::uint64_t ordinal;
    std::string_view error;
    std::string log_line;
  };
  // The first session has no messages, although its archive shows a turn. In the second, ordinal
  // counting starts in the archive, so ordinal 1 means the archived "old" and not "new". In the
  // third, index 1 is a reply, ordinal 0 names no prompt and the text matches none.
  const Case cases[] = {
      {"empty body under a display with replies",
       {.id = "empty", .sidecar = archive},
       0,
       "old",
       1,
       kEditEmptyBody,
       "truncate_for_edit reject-empty-body session=empty"},
      {"ordinal inside the archived history",
       {.id = "archived", .messages = {user("new"), reply("r")}, .sidecar = archive},
       0,
       "old",
       1,
       kEditArchived,
       "truncate_for_edit reject-archived session=archived user_ordinal=1 archived_users=1"},
      {"no rule selects",
       {.id = "nomatch", .messages = {user("one"), reply("r1")}},
       1,
       "something else",
       0,
       kEditNotUserMessage,
       "truncate_for_edit reject session=nomatch display_index=1 user_ordinal=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.session);
    // The row is read after storing and before the cut, so the comparison below catches any
    // rewrite of the body.
    const session_store::SessionRow before = stored(c.session.id);
    auto result = cut(c.session.id, c.display_index, c.source, c.ordinal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(stored(c.session.id).body, before.body);
    EXPECT_NE(edit_log().find(c.log_line), std::string::npos) << edit_log();
  }
}

TEST_F(EditResendTest, ABodyThatDidNotDecodeIsNeverCut) {
  put({.id = "s", .messages = {user("one"), reply("r1"), user("two"), reply("r2")}});
  // The text is valid JSON; it is the entry 42 that cannot be read as a message. One prompt still
  // reads, so ordinal 2 would look just like a prompt that never reached the body.
  const std::string damaged = R"({"id":"s","messages":[{"role":"user","text":"one"},42]})";
  put_raw_body("s", damaged);
  // The preserve-body path would otherwise store the one message that read over the body.
  auto result = cut("s", 2, "two", 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), kEditUnreadableBody);
  // The stored text is compared as a whole, so even a rewrite that kept the readable message would
  // fail here.
  EXPECT_EQ(stored("s").body, damaged);
}

TEST_F(EditResendTest, AnUnknownSessionIsNotFound) {
  auto result = cut("missing", 0, "x", 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), kSessionNotFound);
}

}  // namespace
}  // namespace kelvane::sessions
