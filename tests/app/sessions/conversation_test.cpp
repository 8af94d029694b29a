// Saving engine conversations and loading them back for the engine and the display.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat_message/init_prompt.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_display/running_text.h"
#include "app/session_store/body_decode.h"
#include "app/sessions/conversation_load.h"
#include "tests/app/sessions/service_fixture.h"

namespace kelvane::sessions {
namespace {

using session_display::DisplaySessionSidecar;
using session_store::DisplayEventRecord;
using session_store::DisplayMessage;
using vintrel::json::Json;
using vintrel::kernel::Message;
using vintrel::kernel::ToolCall;

// Saves go through the service, while results are mostly read from the stored row. That way a test
// sees what reached the database and not merely what a load makes of it.
class ConversationTest : public ServiceTest {
 protected:
  // Fails the test when the save is refused, so tests that expect a refusal call the service
  // directly. The ASSERT leaves only this helper; the calling test goes on after it.
  void save(std::string_view id, const std::vector<Message>& messages,
            std::optional<std::string> display = std::nullopt) {
    auto saved = service_.save_kernel_messages_with_display(id, "/work/app", messages, display);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  session_store::StoredSession body(std::string_view id) {
    return session_store::parse_stored_session(stored(id)).session;
  }
  DisplaySessionSidecar sidecar(std::string_view id) {
    return session_display::parse_sidecar(stored(id));
  }
  // Events carry the fixture's start time even after a test has advanced the clock.
  DisplayEventRecord event(std::string type, Json data = Json::object()) {
    return DisplayEventRecord{std::move(type), std::move(data), kFixtureNowMs};
  }
};

TEST_F(ConversationTest, AFirstSaveCreatesTheRowWithTheTitleOfTheFirstRealPrompt) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string_view name;
    std::vector<Message> messages;
    std::string title;
  };
  // The title comes from the first prompt a user really typed, trimmed and cut to 40 characters:
  // 100 letters with spaces around them give 40 letters. Synthetic briefs and goal continuations
  // are passed over, an expanded init prompt shrinks back to its command, and with no prompt left
  // the default title is used.
  const Case cases[] = {
      {"long prompt", {Message::user("  " + hundred + "  ")}, std::string(40, 'x')},
      {"synthetic brief first",
       {Message::synthetic_user("Handoff brief: the earlier session did X"),
        Message::user("继续做")},
       "继续做"},
      {"expanded init",
       {Message::user("/init\n\n" + std::string(kelvane::init_prompt::kInitPrompt))},
       "/init"},
      {"goal continuation only", {Message::user("[Goal continuation] step")}, "新会话"},
      {"no user text", {Message::assistant("hi", {})}, "新会话"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an id of its own, because this test is about the save that creates the row.
    const std::string id = "s" + std::to_string(n++);
    save(id, c.messages);
    const session_store::SessionRow row = stored(id);
    EXPECT_EQ(row.name, c.title);
    EXPECT_EQ(row.kind, "project");
    EXPECT_EQ(row.permission, "accept_edits");
    EXPECT_EQ(row.created_at, kFixtureNowMs);
    EXPECT_EQ(row.updated_at, kFixtureNowMs);
    // A save without a display text leaves the column empty instead of writing an empty sidecar.
    EXPECT_EQ(row.display, std::nullopt);
    // Counts the stored messages, synthetic ones included, and not the turns.
    EXPECT_EQ(row.message_count, static_cast<std::int64_t>(c.messages.size()));
    EXPECT_EQ(body(id).messages, c.messages);
  }
}

TEST_F(ConversationTest, ACustomTitleStaysAndTheDefaultOneIsReplaced) {
  // The default title 新会话 is treated as no title, so a later save may replace it with the
  // prompt's; any other stored title is kept.
  seed({.id = "a", .name = "我的标题"});
  seed({.id = "b", .name = "新会话"});
  save("a", {Message::user("问题")});
  save("b", {Message::user("问题")});
  EXPECT_EQ(stored("a").name, "我的标题");
  EXPECT_EQ(stored("b").name, "问题");
  EXPECT_NE(indexed("b").find("问题"), std::string::npos);
}

TEST_F(ConversationTest, TurnTimesFollowTheTurnsTheDisplayShows) {
  seed({.id = "s"});
  {
    // One stored completion time.
    auto read = body("s");
    read.turn_completed_at = {1000};
    read.turn_started_at = {900};
    // Changing the body of the row just read and writing it back leaves the other columns as they
    // were. The inner scope closes the connection before the save.
    session_store::SessionRow row = stored("s");
    row.body = session_store::to_body(read);
    sqlite::Connection db = open_store();
    ASSERT_TRUE(session_store::write_row(db, row));
  }
  const std::vector<Message> messages = {
      Message::user("一"),
      Message::assistant("a", {}),
      Message::user("[Context was compressed]"),  // not a turn
      Message::assistant("a2", {}),
      Message::user("二"),
      Message::assistant("b", {}),
      Message::synthetic_user("[Goal continuation] keep going"),  // a turn of the goal loop
      Message::assistant("c", {}),
  };
  save("s", messages);
  const auto read = body("s");
  const auto now = static_cast<std::uint64_t>(kFixtureNowMs);
  // The eight messages make three turns, begun by 一, by 二 and by the goal continuation; the
  // compression note opens none, so a and a2 share the first. One time was stored, hence the first
  // turn keeps 1000 and 900 and the two new ones get the time of the save.
  EXPECT_EQ(read.turn_completed_at, (std::vector<std::uint64_t>{1000, now, now}));
  EXPECT_EQ(read.turn_started_at, (std::vector<std::uint64_t>{900, now, now}));
  // The display numbers the same three turns.
  auto display = service_.load_kernel_display("s");
  ASSERT_TRUE(display) << display.error().display();
  std::size_t turns = 0;
  // Each turn shows as one assistant message, so counting those counts the turns. If the display
  // and the time lists numbered turns differently, times would appear on the wrong replies.
  for (const auto& m : *display) turns += m.get_if<DisplayMessage::Assistant>() ? 1 : 0;
  EXPECT_EQ(turns, 3u);
  // A shorter conversation cuts the lists.
  save("s", {Message::user("一"), Message::assistant("a", {})});
  // The lists are cut from the end, so the remaining turn keeps its original time.
  EXPECT_EQ(body("s").turn_completed_at, (std::vector<std::uint64_t>{1000}));
}

TEST_F(ConversationTest, ASaveKeepsTheGoalAndDropsTheContextSeed) {
  const session_store::StoredGoal goal =
      session_store::goal_with_status(session_store::GoalStatus::Paused);
  seed({.id = "s", .goal = goal});
  {
    auto read = body("s");
    read.context_stats_seed = Json::parse(R"({"used":1})");
    session_store::SessionRow row = stored("s");
    row.body = session_store::to_body(read);
    sqlite::Connection db = open_store();
    ASSERT_TRUE(session_store::write_row(db, row));
  }
  save("s", {Message::user("q")});
  const auto read = body("s");
  // The goal is not part of the messages passed in, so the save has to carry it over from the
  // stored body. The seed must go, as the display puts it on the last turn, which may be another
  // turn after a save.
  EXPECT_EQ(read.goal, goal);
  EXPECT_EQ(read.context_stats_seed, std::nullopt);
}

TEST_F(ConversationTest, ABodyThatDidNotDecodeCleanlyIsNeverReplaced) {
  seed({.id = "s", .messages = {Message::user("q")}});
  // The text breaks off inside the first message, so the stored conversation can no longer be read
  // in full.
  put_raw_body("s", R"({"id":"s","messages":[{"broken":)");
  const session_store::SessionRow before = stored("s");
  // An empty conversation would wipe out what is left of the body, so the save has to be refused.
  auto saved = service_.save_kernel_messages("s", "/work/app", std::vector<Message>{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), session_store::kUnreadBodyRefusal);
  // The whole row is compared, so a refused save may not even touch the update time.
  EXPECT_EQ(stored("s"), before);
}

TEST_F(ConversationTest, AGivenDisplayTextIsStoredUnchanged) {
  seed({.id = "s"});
  save("s", {Message::user("q")}, std::string(R"({"version":1,"events":[]})"));
  EXPECT_EQ(stored("s").display, R"({"version":1,"events":[]})");
}

TEST_F(ConversationTest, ALoadHealsADriftedSidecarOnceAndLeavesAConsistentOneAlone) {
  save("s", {Message::user("q"), Message::assistant("a", {})});
  ASSERT_TRUE(service_.append_display_events(
      "", "s", {event("agent-started"), event("agent-turn-complete")}));
  // Streaming deltas the sink never records, written by an older version.
  {
    session_store::SessionRow row = stored("s");
    DisplaySessionSidecar car = session_display::parse_sidecar(row);
    // The delta lands between start and completion, which makes three events; the heal should
    // remove just this one and leave two.
    car.events.insert(car.events.begin() + 1, event("agent-reasoning-delta"));
    row.display = session_display::sidecar_to_text(car);
    sqlite::Connection db = open_store();
    ASSERT_TRUE(session_store::write_row(db, row));
  }
  // The clock moves before each load so that a write would show in the row's update time: the
  // first load writes at plus 5000 ms, the second must not write at all.
  clock_.advance(std::chrono::seconds(5));
  auto first = service_.load_kernel_display("s");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(sidecar("s").events.size(), 2u);
  const std::int64_t healed_at = stored("s").updated_at;
  EXPECT_EQ(healed_at, kFixtureNowMs + 5000);

  clock_.advance(std::chrono::seconds(5));
  const session_store::SessionRow before = stored("s");
  auto second = service_.load_kernel_display("s");
  ASSERT_TRUE(second);
  EXPECT_EQ(stored("s"), before);
  EXPECT_EQ(*first, *second);
}

TEST_F(ConversationTest, AFailedTurnKeepsItsErrorAndACutOffReplyShowsAsCutOff) {
  // Flattens a display into one line, with u, a and e for user, assistant and error and the status
  // in brackets, so that order, kind and text are compared together.
  const auto shown = [](const std::vector<DisplayMessage>& display) {
    std::string out;
    for (const DisplayMessage& m : display) {
      if (!out.empty()) out += " | ";
      if (const auto* u = m.get_if<DisplayMessage::User>()) out += "u:" + u->content;
      if (const auto* a = m.get_if<DisplayMessage::Assistant>()) {
        out += "a(" + a->status + "):" + a->content;
      }
      if (const auto* e = m.get_if<DisplayMessage::Error>()) out += "e:" + e->message;
    }
    return out;
  };
  // The event sequence of a failed turn. It still ends with agent-turn-complete, so completion
  // alone does not mean that the turn succeeded.
  const auto failed = [this](std::string message) {
    return std::vector<DisplayEventRecord>{
        event("agent-started"), event("agent-error", {{"message", std::move(message)}}),
        event("agent-turn-complete"), event("agent-phase-change", {{"phase", "idle"}})};
  };
  struct Case {
    std::string name;
    std::vector<Message> body;
    std::vector<DisplayEventRecord> events;
    std::string expected;
  };
  std::vector<DisplayEventRecord> then_ok = failed("密钥无效");
  then_ok.push_back(event("agent-started"));
  then_ok.push_back(event("agent-turn-complete"));
  // Events are matched to prompts turn by turn. In the second case the first four events belong to
  // hi, which has no reply, and the last two to again; the error must therefore stand between the
  // prompts and not after the answer. In the third the partial text is kept, but its status
  // becomes interrupted because the turn failed.
  const Case cases[] = {
      {"a turn that failed before any reply",
       {Message::user("hi")},
       failed("密钥无效"),
       "u:hi | e:密钥无效"},
      {"a failed turn before one that answered",
       {Message::user("hi"), Message::user("again"), Message::assistant("ok", {})},
       then_ok,
       "u:hi | e:密钥无效 | u:again | a(completed):ok"},
      {"a reply broken off mid-word",
       {Message::user("story"), Message::assistant("once upon a ti", {})},
       failed("连接中断"),
       "u:story | a(interrupted):once upon a ti | e:连接中断"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    save(id, c.body);
    {
      // Writing the sidecar straight into the row gives the load exactly the events of the case.
      session_store::SessionRow row = stored(id);
      DisplaySessionSidecar car;
      car.version = 1;
      car.events = c.events;
      row.display = session_display::sidecar_to_text(car);
      sqlite::Connection db = open_store();
      ASSERT_TRUE(session_store::write_row(db, row));
    }
    auto loaded = service_.load_kernel_display(id);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(shown(*loaded), c.expected);
    // What the load wrote back still shows the same on the next one.
    const std::vector<DisplayEventRecord> kept = sidecar(id).events;
    // A load may rewrite the sidecar. If that dropped the error event, the first display would be
    // right and every later one would lack the error, which is why the load is repeated below.
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const DisplayEventRecord& e) {
      return e.event_type == "agent-error";
    }));
    auto again = service_.load_kernel_display(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(shown(*again), c.expected);
  }
}

TEST_F(ConversationTest, AFailedTurnKeepsItsErrorThroughTheSavesOfTheTurnAfterIt) {
  // As a session stores them: the failed turn, then the next prompt saved before its turn's
  // events are recorded, then that turn.
  save("s", {Message::user("hi")});
  ASSERT_TRUE(service_.append_display_events(
      "", "s",
      {event("agent-started"), event("agent-error", {{"message", "密钥无效"}}),
       event("agent-turn-complete"), event("agent-phase-change", {{"phase", "idle"}})}));
  // At this save the body has two prompts while the sidecar holds the events of one turn. The
  // unmatched prompt must not cost the failed turn its error.
  save("s", {Message::user("hi"), Message::user("again")});
  ASSERT_TRUE(service_.append_display_events("", "s", {event("agent-started")}));
  save("s", {Message::user("hi"), Message::user("again"), Message::assistant("ok", {})});
  ASSERT_TRUE(service_.append_display_events("", "s", {event("agent-turn-complete")}));

  auto loaded = service_.load_kernel_display("s");
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The expected order is prompt, error, prompt, answer. The size is asserted first because the
  // entries are then read by index.
  ASSERT_EQ(loaded->size(), 4u);
  const auto* error = (*loaded)[1].get_if<DisplayMessage::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "密钥无效");
  const auto* answer = (*loaded)[3].get_if<DisplayMessage::Assistant>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->status, "completed");
}

TEST_F(ConversationTest, TheHealKeepsTheSidecarOfABodyThatDidNotDecode) {
  save("s", {Message::user("q"), Message::assistant("a", {})});
  ASSERT_TRUE(service_.append_display_events(
      "", "s", {event("agent-started"), event("agent-turn-complete")}));
  // The events are still good, but an unreadable body offers no turns to match them with. The load
  // must succeed and leave the row alone, or the heal would throw away events that belong to real
  // turns.
  put_raw_body("s", "not json");
  const session_store::SessionRow before = stored("s");
  auto loaded = service_.load_kernel_display("s");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(stored("s"), before);
}

TEST_F(ConversationTest, TheTailCountsEverythingAndCopiesTheLastMessages) {
  const std::string todos =
      R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"}]})";
  // Five stored messages show as four: the tool result belongs to the reply that made the call and
  // has no entry of its own.
  save("s", {Message::user("一"), Message::assistant("", {ToolCall{"t1", "todowrite", todos}}),
             Message::tool_result("t1", "ok", false), Message::user("二"),
             Message::assistant("好", {})});
  struct Case {
    std::uint64_t limit;
    std::size_t copied;
  };
  // The limit bounds the copied messages alone. A limit of 9 copies the four there are, and a
  // limit of 0 copies none while total stays 4.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{4, 4}, Case{9, 4}}) {
    SCOPED_TRACE(c.limit);
    auto tail = service_.load_kernel_display_tail("s", c.limit);
    ASSERT_TRUE(tail) << tail.error().display();
    EXPECT_EQ(tail->total, 4u);
    EXPECT_EQ(tail->messages.size(), c.copied);
    EXPECT_EQ(tail->todos,
              (std::vector<TodoSnapshotItem>{{"a", "completed"}, {"b", "in_progress"}}));
  }
  auto tail = service_.load_kernel_display_tail("s", 1);
  const Json sent = to_json(*tail);
  // Key order is part of what is sent, so the first key is checked, and with a limit of 1 the
  // single message must be the newest.
  EXPECT_EQ(sent.begin().key(), "total");
  EXPECT_EQ(sent["messages"][0]["content"], "好");

  // A session saved without messages gives an empty tail, not an error.
  save("empty", {});
  auto none = service_.load_kernel_display_tail("empty", 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0u);
  EXPECT_TRUE(none->todos.empty());
}

TEST_F(ConversationTest, TheInFlightTextShowsAfterTheLastPrompt) {
  save("s", {Message::user("q"), Message::assistant("a", {}), Message::user("next")});
  {
    sqlite::Connection db = open_store();
    // The running text is stored apart from the body, so the three saved messages stay as they are
    // and the display adds a fourth with status running.
    ASSERT_TRUE(running_text::upsert_running_text(db, "s", {"正在写", 1, 0}, 1));
  }
  auto display = service_.load_kernel_display("s");
  ASSERT_TRUE(display);
  ASSERT_EQ(display->size(), 4u);
  const auto* running = display->back().get_if<DisplayMessage::Assistant>();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->content, "正在写");
  EXPECT_EQ(running->status, "running");
}

// A turn cut off by a crash left its prompt last and its streamed text as the running text; the
// agent that continues the session answers from that text as its reply.
TEST_F(ConversationTest, TheHistoryAnAgentContinuesKeepsTheReplyOfATurnCutOff) {
  struct Case {
    std::string_view name;
    std::vector<Message> stored;
    std::optional<std::string> running;
    std::vector<Message> resumed;
  };
  const Message prompt = Message::user("next");
  const std::vector<Message> finished = {Message::user("q"), Message::assistant("a", {})};
  // The running text becomes a reply only if the stored history ends with a prompt and the text is
  // not blank. In the last case the reply a is already stored, and adding the same running text
  // again would give the agent its answer twice.
  const Case cases[] = {
      {"a cut-off turn: its text is the reply",
       {prompt},
       "写到一半",
       {prompt, Message::assistant("写到一半", {})}},
      {"no running text", {prompt}, std::nullopt, {prompt}},
      {"a blank running text", {prompt}, " \n", {prompt}},
      {"a reply stored after the prompt already", finished, "a", finished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as session id, which keeps the running text of one case away from the
    // next.
    const std::string id(c.name);
    save(id, c.stored);
    if (c.running) {
      sqlite::Connection db = open_store();
      ASSERT_TRUE(running_text::upsert_running_text(db, id, {*c.running, 1, 0}, 1));
    }
    auto resumed = service_.load_kernel_messages_for_resume(id);
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(*resumed, c.resumed);
    // Only the continuing agent's history has it; the stored conversation is as it was.
    EXPECT_EQ(service_.load_kernel_messages(id).value(), c.stored);
  }
}

TEST_F(ConversationTest, TheContextSeedGoesOnTheLastTurnOnlyWithoutStatsOfItsOwn) {
  save("s", {Message::user("q"), Message::assistant("a", {}), Message::user("r"),
             Message::assistant("b", {})});
  {
    auto read = body("s");
    // A save drops the seed, so it has to be put into the row after the save.
    read.context_stats_seed = Json::parse(R"({"used":3})");
    session_store::SessionRow row = stored("s");
    row.body = session_store::to_body(read);
    sqlite::Connection db = open_store();
    ASSERT_TRUE(session_store::write_row(db, row));
  }
  auto display = service_.load_kernel_display("s");
  ASSERT_TRUE(display);
  // The display alternates prompt and reply, so entries 1 and 3 are the two replies. The seed may
  // appear on the later one and not on both.
  EXPECT_EQ(display->at(1).get_if<DisplayMessage::Assistant>()->context_stats, std::nullopt);
  EXPECT_EQ(display->at(3).get_if<DisplayMessage::Assistant>()->context_stats,
            Json::parse(R"({"used":3})"));
}

TEST_F(ConversationTest, ASaveAfterACompactionArchivesTheEarlierDisplay) {
  const std::vector<Message> before = {Message::user("一"), Message::assistant("a", {}),
                                       Message::user("二"), Message::assistant("b", {}),
                                       Message::user("三"), Message::assistant("c", {})};
  save("s", before);
  ASSERT_TRUE(service_.register_user_message("", "s", "m1", "一"));
  // The compacted history keeps the first prompt and the last turn.
  save("s", {Message::user("一"), Message::user("[Context was compressed] summary"),
             Message::user("三"), Message::assistant("c", {})});
  const DisplaySessionSidecar car = sidecar("s");
  EXPECT_GE(car.version, 1u);
  // The compacted body no longer holds 二 and its reply, so the archive in the sidecar is where the
  // display can still find them.
  ASSERT_FALSE(car.archived.empty());
  auto display = service_.load_kernel_display("s");
  ASSERT_TRUE(display);
  std::vector<std::string> users;
  for (const auto& m : *display) {
    if (const auto* u = m.get_if<DisplayMessage::User>()) users.push_back(u->content);
  }
  // Archive and body overlap in 一 and 三, yet each prompt must show once and in its old order, and
  // the compression summary must not appear as something the user said.
  EXPECT_EQ(users, (std::vector<std::string>{"一", "二", "三"}));
  // A save that extends the conversation keeps the archive as it was.
  save("s", {Message::user("一"), Message::user("[Context was compressed] summary"),
             Message::user("三"), Message::assistant("c", {}), Message::user("四")});
  // Adding 四 shortens nothing, so the archive must not be taken again; a second copy could repeat
  // the earlier turns in the display.
  EXPECT_EQ(sidecar("s").archived, car.archived);
}

TEST_F(ConversationTest, TheEngineLoadReturnsTheStoredMessages) {
  const std::vector<Message> messages = {Message::user("q"), Message::assistant("a", {})};
  save("s", messages);
  auto loaded = service_.load_kernel_messages("s");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, messages);
  // An unknown id is an error with its own message, so a caller can tell it from a session that
  // has no messages yet.
  auto missing = service_.load_kernel_messages("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), kSessionNotFound);
}

}  // namespace
}  // namespace kelvane::sessions
