/*
 * Checks how a stored session body is read, how much is saved from a damaged one, and that damaged
 * bodies are protected from being overwritten. parse_stored_session takes a row and returns the
 * session, the form it recognised and the problem if something did not read. The first tests use
 * rows in memory; the StoreTest ones put bodies into a real database and try to save over them.
 * The link between both halves is clean(): a body that is not clean may be shown in part, but
 * writes that would change it are refused.
 */
#include "app/session_store/body_decode.h"

#include <gtest/gtest.h>

#include "app/session_store/database.h"
#include "app/session_store/legacy_messages.h"
#include "engine/toolkit/json.h"
#include "tests/app/session_store/goal_texts.h"
#include "tests/app/session_store/store_fixture.h"
#include "tests/support/log_capture.h"

namespace kelvane::session_store {
namespace {

using session_settings::PermissionMode;
using session_settings::SessionKind;
using vintrel::kernel::Message;
using vintrel::kernel::Role;

// The head of a current body, up to and including the opening of its `messages` list.
constexpr std::string_view kHead =
    R"({"id":"s1","name":"body name","working_dir":"/old","created_at":10,"updated_at":20,)";
// A message in the current form, with its keys in the order in which they are written back; the
// byte-for-byte test depends on that order.
constexpr std::string_view kUserMessage =
    R"({"role":"User","text":"hi","tool_calls":[],"tool_call_id":null,"is_error":false,)"
    R"("meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]})";
constexpr std::string_view kAssistantMessage =
    R"({"role":"Assistant","text":"yo","tool_calls":[],"tool_call_id":null,"is_error":false,)"
    R"("meta":null,"synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]})";
// Starts with a comma and ends with the closing brace, because it continues the object after the
// messages list.
constexpr std::string_view kTail =
    R"(,"turn_completed_at":[30],"turn_started_at":[25],"goal_generation":2})";

// Builds a body from a list of messages without brackets and a tail that must close the object.
// The tail "}" gives a body without the turn lists and the goal generation, which then take their
// defaults.
std::string body(std::string_view messages, std::string_view tail = kTail) {
  return std::string(kHead) + R"("messages":[)" + std::string(messages) + "]" + std::string(tail);
}

// The row's name, folder and times differ on purpose from those in kHead, so a test can tell from
// a value whether it came from the row or from the body.
SessionRow row_with(std::string text) {
  SessionRow row;
  row.id = "s1";
  row.kind = "project";
  row.working_dir = "/row/dir";
  row.name = "row name";
  row.created_at = 1000;
  row.updated_at = 2000;
  row.permission = "accept_edits";
  row.body = std::move(text);
  return row;
}

const std::string kTwoMessages = std::string(kUserMessage) + "," + std::string(kAssistantMessage);
// Three older messages that exercise the conversion: the call c2 has no name and is dropped, and
// the result for c1 has success false, which becomes an error flag.
const std::string kLegacyConversation =
    R"({"role":"User","content":{"Text":"fix it"}},)"
    R"({"role":"Assistant","content":{"AssistantWithToolCalls":{"text":"ok","tool_calls":[)"
    R"({"id":"c1","name":"bash","arguments":"{}"},{"id":"c2"}]}}},)"
    R"({"role":"Tool","content":{"ToolResult":{"call_id":"c1","summary":"failed","success":false}}})";

// The form is judged apart from the damage: a body with one bad message is still Current and keeps
// the good ones, while a cut text is Unreadable and keeps none. For older bodies, losing some
// messages is accepted, so one converted out of two is clean. Losing all of them is a problem,
// because saving would then wipe the conversation. An empty older list lost nothing and is clean.
TEST(BodyDecodeTest, EveryBodyShapeDecodesWithItsFlagAndKeepsWhatReads) {
  struct Case {
    std::string_view name;
    std::string body;
    BodyForm form;
    bool clean;
    std::size_t messages;
    // The body's name when it reads as text. A missing or numeric name and an unreadable body fall
    // back to the row's name.
    std::string_view session_name;
    std::string_view problem;  // a part of the reason; empty when clean
  };
  const Case cases[] = {
      {"current", body(kTwoMessages), BodyForm::Current, true, 2, "body name", ""},
      {"current without the defaulted and optional keys", body(kTwoMessages, "}"),
       BodyForm::Current, true, 2, "body name", ""},
      {"current with optional nulls",
       body(kUserMessage, R"(,"goal":null,"forked_from":null,"context_stats_seed":null})"),
       BodyForm::Current, true, 1, "body name", ""},
      {"current with a valid goal",
       body(kUserMessage, R"(,"goal":)" + full_goal_text("paused", "null", R"("user_pause")") + "}"),
       BodyForm::Current, true, 1, "body name", ""},
      {"partly migrated: current and older messages mixed",
       body(std::string(kUserMessage) + R"(,{"role":"Assistant","content":{"Text":"older"}})"),
       BodyForm::Current, true, 2, "body name", ""},
      {"older form", R"({"name":"legacy name","messages":[)" + kLegacyConversation + "]}",
       BodyForm::Legacy, true, 3, "legacy name", ""},
      {"older form, one of two messages converts",
       R"({"messages":[{"role":"System","content":{"Text":"s"}},)"
       R"({"role":"User","content":{"Text":"u"}}]})",
       BodyForm::Legacy, true, 1, "row name", ""},
      {"older form with a numeric name", R"({"name":7,"messages":[]})", BodyForm::Legacy, true, 0,
       "row name", ""},
      {"older form with an empty list", R"({"id":"s1","messages":[]})", BodyForm::Legacy, true, 0,
       "row name", ""},
      {"older form whose only message is a system one",
       R"({"messages":[{"role":"System","content":{"Text":"s"}}]})", BodyForm::Legacy, false, 0,
       "row name", "none of the 1 messages"},
      {"older form with a repeated key",
       R"({"messages":[{"role":"User","content":{"Text":"a","Text":"b"}}]})", BodyForm::Legacy,
       false, 1, "row name", "duplicate field `Text`"},
      {"one malformed message among good ones",
       body(std::string(kUserMessage) +
            R"(,{"role":"Robot","text":"x","tool_calls":[],)"
            R"("is_error":false},)" +
            std::string(kAssistantMessage)),
       BodyForm::Current, false, 2, "body name", "unknown variant `Robot` at $.messages[1].role"},
      {"a goal with an unknown status",
       body(kTwoMessages, R"(,"goal":)" + full_goal_text("dreaming") + "}"), BodyForm::Current,
       false, 2, "body name", "unknown variant `dreaming` at $.goal.status"},
      {"a repeated key", body(kTwoMessages, R"(,"goal_generation":1,"goal_generation":2})"),
       BodyForm::Current, false, 2, "body name", "duplicate field `goal_generation`"},
      {"a missing created_at with current messages",
       R"({"id":"s1","name":"n","working_dir":"/w","updated_at":2,"messages":[)" +
           std::string(kUserMessage) + "]}",
       BodyForm::Current, false, 1, "n", "missing field `created_at` at $"},
      {"a fork origin without message_count",
       body(kUserMessage, R"(,"forked_from":{"session_id":"p"}})"), BodyForm::Current, false, 1,
       "body name", "missing field `message_count` at $.forked_from"},
      {"a null turn list", body(kUserMessage, R"(,"turn_started_at":null})"), BodyForm::Current,
       false, 1, "body name", "$.turn_started_at"},
      {"truncated JSON", body(kTwoMessages).substr(0, 150), BodyForm::Unreadable, false, 0,
       "row name", "parse error"},
      {"cut inside a long text",
       std::string(kHead) + R"("messages":[{"role":"User","text":")" + std::string(70'000, 'w'),
       BodyForm::Unreadable, false, 0, "row name", "missing closing quote"},
      {"not JSON", "not json", BodyForm::Unreadable, false, 0, "row name", "parse error"},
      {"not an object", "[1,2]", BodyForm::Unreadable, false, 0, "row name", "not a JSON object"},
      {"messages not a list", R"({"messages":{}})", BodyForm::Unreadable, false, 0, "row name",
       "no `messages` list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyDecode read = parse_stored_session(row_with(c.body));
    EXPECT_EQ(read.form, c.form);
    EXPECT_EQ(read.clean(), c.clean) << read.problem.value_or("");
    EXPECT_EQ(read.session.messages.size(), c.messages);
    EXPECT_EQ(read.session.name, c.session_name);
    // The folder comes from the row in every form, although current bodies carry their own,
    // "/old".
    EXPECT_EQ(read.session.working_dir, "/row/dir");
    if (c.problem.empty()) {
      EXPECT_EQ(read.problem, std::nullopt);
    } else {
      ASSERT_TRUE(read.problem);
      EXPECT_NE(read.problem->find(c.problem), std::string::npos) << *read.problem;
      // The reason goes into log lines: it quotes no more than a short excerpt of the body.
      EXPECT_LT(read.problem->size(), 400u);
    }
  }
}

// A goal that does not read is left out of the session, but the messages survive. goal_clean()
// looks at the goal alone: a repeated goal_generation makes the body unclean, as the previous test
// shows, yet the goal beside it still reads.
TEST(BodyDecodeTest, ABadGoalCostsOnlyItselfAndIsKeptRawForTheGuards) {
  const BodyDecode bare = parse_stored_session(row_with(body(kTwoMessages)));
  // No goal at all counts as clean and leaves nothing unread, so absence is not mistaken for
  // damage.
  EXPECT_TRUE(bare.goal_clean());
  EXPECT_FALSE(bare.unread_goal);

  // Makes one damaged goal by replacing the first match in the full goal text. The fragment must
  // occur there exactly as spelled; otherwise find returns npos and replace throws.
  auto replaced = [](std::string_view from, std::string_view to) {
    std::string text = full_goal_text();
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string_view name;
    std::string tail;
    std::string_view problem;  // empty: the goal reads
  };
  const Case goals[] = {
      {"a full goal", R"(,"goal":)" + full_goal_text() + "}", ""},
      {"a repeated key elsewhere keeps the goal",
       R"(,"goal_generation":1,"goal_generation":2,"goal":)" + full_goal_text() + "}", ""},
      {"only the status", R"(,"goal":{"status":"active"}})", "missing field `version` at $.goal"},
      {"unknown stop reason",
       R"(,"goal":)" + replaced(R"("stop_reason":null)", R"("stop_reason":"bored")") + "}",
       "unknown variant `bored` at $.goal.stop_reason"},
      {"auto approval as text",
       R"(,"goal":)" + replaced(R"("auto_approve":true)", R"("auto_approve":"yes")") + "}",
       "$.goal.auto_approve"},
      {"a repeated key in the goal",
       R"(,"goal":)" + replaced(R"("tool_calls":14)", R"("tool_calls":14,"tool_calls":15)") + "}",
       "duplicate field `tool_calls`"},
      {"a repeated key in the goal's evidence",
       R"(,"goal":)" + replaced(R"("turn_id":6})", R"("turn_id":6,"ok":true})") + "}",
       "duplicate field `ok`"},
      {"not an object", R"(,"goal":"active"})", "at $.goal"},
  };
  for (const Case& c : goals) {
    SCOPED_TRACE(c.name);
    const BodyDecode decoded = parse_stored_session(row_with(body(kTwoMessages, c.tail)));
    EXPECT_EQ(decoded.session.messages.size(), 2u);
    if (c.problem.empty()) {
      EXPECT_TRUE(decoded.goal_clean()) << *decoded.goal_problem;
      ASSERT_TRUE(decoded.session.goal);
      // Comparing the written text shows that the whole goal was read, without naming its fields
      // one by one.
      EXPECT_EQ(vintrel::json::dump(to_json(*decoded.session.goal)), full_goal_text());
      continue;
    }
    ASSERT_TRUE(decoded.goal_problem);
    EXPECT_NE(decoded.goal_problem->find(c.problem), std::string::npos) << *decoded.goal_problem;
    // A bad goal makes the whole body unclean, which is what later blocks a write from dropping
    // it.
    EXPECT_FALSE(decoded.clean());
    EXPECT_FALSE(decoded.session.goal);
    // The session has no goal, so this is what tells a caller that one is stored but could not be
    // read.
    EXPECT_TRUE(decoded.unread_goal);
  }
}

// Byte equality is a strict check on purpose: it covers the key order, the optional keys and
// nested objects at once, so a field that is read but not written back, or written in another
// place, fails here.
TEST(BodyDecodeTest, CurrentBodiesKeepTheirFieldsAndWriteBackByteForByte) {
  const std::string full =
      body(kTwoMessages,
           R"(,"turn_completed_at":[30],"turn_started_at":[25],"goal_generation":2,)"
           R"("goal":)" + full_goal_text() + R"(,"forked_from":{"session_id":"p",)"
           R"("message_count":4,"worktree":true,"worktree_log":"made"},)"
           R"("context_stats_seed":{"used":3}})");
  const BodyDecode read = parse_stored_session(row_with(full));
  ASSERT_TRUE(read.clean()) << *read.problem;
  EXPECT_EQ(read.session.id, "s1");
  EXPECT_EQ(read.session.created_at, 10u);
  StoredSession back = read.session;
  back.working_dir = "/old";  // the column wins on reading; the body keeps what it had
  EXPECT_EQ(to_body(back), full);

  // Written again, a body without the defaulted keys gains them and still lacks the optional ones.
  const BodyDecode sparse = parse_stored_session(row_with(body(kUserMessage, "}")));
  ASSERT_TRUE(sparse.clean());
  const std::string rewritten = to_body(sparse.session);
  // The match begins at the bracket that closes the messages and ends at the final brace. This
  // proves both that the three defaults were added and that no optional key follows them.
  EXPECT_NE(rewritten.find(R"(],"turn_completed_at":[],"turn_started_at":[],"goal_generation":0})"),
            std::string::npos)
      << rewritten;
}

// The key inside content decides the conversion, not the role alone. Bad parts are dropped or
// emptied while the message itself stays: an image with a numeric media type is left out, and a
// tool result that is not an object becomes an empty result. None is returned when the role, its
// spelling or the content key is not recognised.
TEST(BodyDecodeTest, OlderMessagesConvertByTheirContentKey) {
  struct Case {
    std::string_view name;
    std::string element;
    std::optional<Message> expected;
  };
  // The empty reasoning_content adds nothing, the block without text is skipped, and the blocks A
  // and B are joined by a blank line.
  Message reasoning_both = Message::assistant("", {});
  reasoning_both.reasoning = "A\n\nB";
  Message reasoning_own = Message::assistant("t", {});
  reasoning_own.reasoning = "R";
  const Case cases[] = {
      {"user text", R"({"role":"User","content":{"Text":"u"}})", Message::user("u")},
      {"multi-part with one good image",
       R"({"role":"User","content":{"MultiPart":{"text":"see","images":[)"
       R"({"media_type":"image/png","data":"AA=="},{"media_type":1,"data":"x"}]}}})",
       Message::user_with_images("see", {{"image/png", "AA=="}})},
      {"multi-part that is not an object", R"({"role":"User","content":{"MultiPart":3}})",
       Message::user_with_images("", {})},
      {"tool summary, failed",
       R"({"role":"Tool","content":{"ToolResult":{"call_id":"c","summary":"s","success":false}}})",
       Message::tool_result("c", "s", true)},
      {"tool output that is a number hides the summary",
       R"({"role":"Tool","content":{"ToolResult":{"call_id":"c","summary":"s","output":5}}})",
       Message::tool_result("c", "", false)},
      {"tool result reference with its summary",
       R"({"role":"Tool","content":{"ToolResultRef":{"call_id":"c","summary":"s","success":true}}})",
       Message::tool_result("c", "s", false)},
      {"tool result that is not an object", R"({"role":"Tool","content":{"ToolResult":"x"}})",
       Message::tool_result("", "", false)},
      {"assistant with thinking blocks",
       R"({"role":"Assistant","content":{"AssistantWithToolCalls":{"reasoning_content":"",)"
       R"("thinking_blocks":[{"text":"A"},{"x":1},{"text":"B"}]}}})",
       reasoning_both},
      {"assistant with its own reasoning only",
       R"({"role":"Assistant","content":{"AssistantWithToolCalls":{"text":"t",)"
       R"("reasoning_content":"R"}}})",
       reasoning_own},
      {"assistant tool calls: missing arguments, non-text arguments, no name",
       R"({"role":"Assistant","content":{"AssistantWithToolCalls":{"tool_calls":[)"
       R"({"id":"a","name":"n"},{"id":"b","name":"m","arguments":{}},{"id":"c"}]}}})",
       Message::assistant("", {{"a", "n", ""}, {"b", "m", ""}})},
      {"assistant text", R"({"role":"Assistant","content":{"Text":"t"}})",
       Message::assistant("t", {})},
      {"capitalisation counts", R"({"role":"user","content":{"Text":"u"}})", std::nullopt},
      {"system role", R"({"role":"System","content":{"Text":"s"}})", std::nullopt},
      {"content not an object", R"({"role":"User","content":"u"})", std::nullopt},
      {"no known content key", R"({"role":"User","content":{"Other":"u"}})", std::nullopt},
      {"not an object", R"("User")", std::nullopt},
  };
  // Two rows are easy to misread. A numeric output still hides the summary, because the key is
  // present, so the text is empty and "s" is not used. Arguments that are absent or not text
  // become empty text and the call is kept, while a call without a name is dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(migrate_core_message(vintrel::json::Json::parse(c.element)), c.expected);
  }

  // The same rules through the whole path: c2 is gone from the assistant's calls, and success
  // false has become an error result.
  const BodyDecode read = parse_stored_session(
      row_with(R"({"name":"legacy","messages":[)" + kLegacyConversation + "]}"));
  ASSERT_EQ(read.session.messages.size(), 3u);
  EXPECT_EQ(read.session.messages[0], Message::user("fix it"));
  EXPECT_EQ(read.session.messages[1], Message::assistant("ok", {{"c1", "bash", "{}"}}));
  EXPECT_EQ(read.session.messages[2], Message::tool_result("c1", "failed", true));
  EXPECT_EQ(read.session.created_at, 1000u);  // older bodies take their times from the row
  EXPECT_EQ(read.session.goal_generation, 0u);
}

// The broken bodies a write must never replace, each stored over a real row by plain SQL.
struct Broken {
  std::string_view name;
  std::string body;
};
// The list covers different kinds of damage: a cut text that yields nothing, bodies from which
// messages can be saved, and older messages that all fail to convert. The write test asserts that
// each one is unclean, so an entry that reads cleanly would fail there.
std::vector<Broken> broken_bodies() {
  return {
      {"truncated JSON", body(kTwoMessages).substr(0, 120)},
      {"a repeated key", body(kTwoMessages, R"(,"goal_generation":1,"goal_generation":2})")},
      {"an unknown role",
       body(std::string(kUserMessage) + R"(,{"role":"Robot","text":"x","tool_calls":[],)"
                                        R"("is_error":false})")},
      {"a goal with an unknown status",
       body(kTwoMessages, R"(,"goal":)" + full_goal_text("dreaming") + "}")},
      {"older messages none of which converts",
       R"({"messages":[{"role":"System","content":{"Text":"s"}}]})"},
  };
}

// A healthy session for the store to write first. Its name and the text "first" come back later as
// the expected name column and search index entry.
StoredSession fresh_session() {
  StoredSession session;
  session.id = "s1";
  session.name = "新会话";
  session.working_dir = "/row/dir";
  session.created_at = 1000;
  session.updated_at = 2000;
  session.messages = {Message::user("first")};
  return session;
}

// A real row written by the store, whose body is then replaced by plain SQL.
void seed_row(sqlite::Connection& db, const std::string& text) {
  // The cases share the id s1, so a row left by an earlier one is removed before the new insert.
  ASSERT_TRUE(delete_session(db, "s1"));
  ASSERT_TRUE(store_new_session(db, fresh_session(), SessionKind::Project, std::nullopt,
                                PermissionMode::AcceptEdits, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt));
  // Going past the store's own write functions is what makes the setup possible, since they would
  // check the body. It also leaves the name and the search index as the store wrote them, which
  // gives the later checks a known state. A failed ASSERT here leaves this helper only, and the
  // calling test goes on.
  auto update = db.prepare("UPDATE sessions SET body = ?1 WHERE id = 's1'");
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->bind_text(1, text));
  ASSERT_TRUE(update->run());
}

// For each damaged body the test reads it, tries to save over it in several ways and then looks at
// the database. Refusal alone is not enough: the body, the name and the search index must all be
// as before, since a write that stopped halfway would leave them out of step.
TEST_F(StoreTest, WritesNeverReplaceABodyThatDoesNotReadCleanly) {
  for (const Broken& c : broken_bodies()) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the first captured line belongs to this body and not to an
    // earlier one.
    kelvane::testing::LogCapture logs;
    sqlite::Connection db = open_store();
    seed_row(db, c.body);

    auto loaded = get_row(db, "s1");
    ASSERT_TRUE(loaded && *loaded);
    SessionRow row = **loaded;
    const BodyDecode read = parse_stored_session(row);
    ASSERT_FALSE(read.clean());

    // A save of what was read (the fall-back, or the salvaged part) and a save of a new body.
    StoredSession edited = read.session;
    edited.messages.push_back(Message::user("more"));
    // The first attempt saves what was read without edits. It must be refused too, because the
    // parts that did not read are already absent from it and would be lost.
    const std::string attempts[] = {to_body(read.session), to_body(edited)};
    for (const std::string& attempt : attempts) {
      row.body = attempt;
      row.name = "renamed";
      // The new name goes along with the refused body, so the check on the name column below shows
      // that the refusal covers the whole row.
      auto saved = write_session(db, row, "renamed");
      ASSERT_FALSE(saved);
      EXPECT_TRUE(is_unread_body_refusal(saved.error())) << saved.error().message;
      // The lower-level write has to refuse as well, or a caller could get round the check by not
      // using write_session.
      auto written = write_row(db, row);
      ASSERT_FALSE(written);
      EXPECT_TRUE(is_unread_body_refusal(written.error()));
      // Inside the caller's transaction the refusal rolls back its own savepoint only.
      auto tx = sqlite::Transaction::begin(db);
      ASSERT_TRUE(tx);
      EXPECT_FALSE(write_session(db, row, "renamed"));
      // The commit must still succeed after the refusal, which shows that the caller's transaction
      // was left open and usable.
      ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(texts(db, "SELECT body FROM sessions WHERE id = 's1'"),
              std::vector<std::string>{c.body});
    // The log gives the session id and the same reason that parse_stored_session reported, so the
    // damage can be found from the log alone.
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines().front(), "[sessions] refusing to overwrite the body of session s1, "
                                    "which does not read cleanly: " +
                                        *read.problem);
    EXPECT_EQ(texts(db, "SELECT name FROM sessions WHERE id = 's1'"),
              std::vector<std::string>{"新会话"});
    // The index holds the name, a line feed and the message text. Neither "renamed" nor "more" may
    // have reached it.
    EXPECT_EQ(texts(db, "SELECT text FROM sessions_fts WHERE id = 's1'"),
              std::vector<std::string>{"新会话\nfirst"});

    // The other columns stay writable when the body is kept byte for byte.
    row.body = c.body;
    row.display = R"({"version":1})";
    // The body is no more readable than before, but it equals the stored bytes, so nothing can be
    // lost and the write goes through.
    ASSERT_TRUE(write_row(db, row));
    EXPECT_EQ(texts(db, "SELECT body FROM sessions WHERE id = 's1'"),
              std::vector<std::string>{c.body});
    EXPECT_EQ(texts(db, "SELECT display FROM sessions WHERE id = 's1'"),
              std::vector<std::string>{R"({"version":1})"});
  }
}

// The counterpart to the refusals: the guard must not block ordinary saves, nor the step from the
// older form to the current one. An empty older body is included because it has no messages and
// could be taken for one whose messages were lost.
TEST_F(StoreTest, BodiesThatReadCleanlyAreRewritten) {
  struct Case {
    std::string_view name;
    std::string stored;
  };
  const Case cases[] = {
      {"current", body(kTwoMessages)},
      {"older form, converted", R"({"messages":[{"role":"User","content":{"Text":"u"}}]})"},
      {"older form, empty", R"({"messages":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite::Connection db = open_store();
    seed_row(db, c.stored);
    SessionRow row = **get_row(db, "s1");
    const BodyDecode read = parse_stored_session(row);
    ASSERT_TRUE(read.clean()) << *read.problem;
    // The text really changes in each case. The older bodies are written in the current form, and
    // the current one takes its folder from the row, "/row/dir" in place of "/old". The write
    // therefore cannot pass merely because the bytes are equal.
    row.body = to_body(read.session);
    ASSERT_TRUE(write_session(db, row, "t"));
    EXPECT_EQ(texts(db, "SELECT body FROM sessions WHERE id = 's1'"),
              std::vector<std::string>{row.body});
  }
}

}  // namespace
}  // namespace kelvane::session_store
