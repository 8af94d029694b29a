/*
 * Checks how SessionService writes display events and user message ids into a session's row. A
 * test usually writes a row straight through the store, calls the service, and reads the row back
 * over a new connection, so assertions rest on what reached the file. The cases go from plain
 * appends and registrations to refused calls, unreadable display values, the replay of a recorded
 * turn, and writers racing with readers.
 */
#include "app/sessions/session_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/session_display/display_sidecar.h"
#include "app/session_display/sidecar_replay.h"
#include "app/session_display/sidecar_sync.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "app/sessions/maintenance.h"
#include "engine/toolkit/json.h"
#include "tests/app/session_store/store_fixture.h"
#include "tests/support/log_capture.h"

namespace kelvane::sessions {
namespace {

using session_display::DisplaySessionSidecar;
using session_store::DisplayMessage;
using session_store::DisplayToolCall;
using Assistant = DisplayMessage::Assistant;
using session_display::UserMessageIdRecord;
using session_store::SessionRow;
using vintrel::json::Json;

// The clock stands at kNowMs and rows start at kEarlierMs, so the update time alone tells whether
// a call wrote: 1'750'000'000'123 after a write, 1'700'000'000'500 if the row was left alone.
constexpr std::int64_t kNowMs = 1'750'000'000'123;
constexpr std::int64_t kEarlierMs = 1'700'000'000'500;

DisplayEventRecord event(std::string type, Json data, std::int64_t at = 1) {
  return {std::move(type), std::move(data), at};
}

class SessionServiceTest : public session_store::StoreTest {
 protected:
  // Display and body go in as plain text, so a test can store values that do not parse. The
  // returned row is what was written, ready to be compared with the row after a service call.
  SessionRow write_row(std::string id, std::optional<std::string> display,
                       std::string body = R"({"id":"s","messages":[]})") {
    SessionRow row = sample_row(std::move(id));
    row.updated_at = kEarlierMs;
    row.body = std::move(body);
    row.display = std::move(display);
    sqlite::Connection db = open_store();
    auto written = session_store::write_session(db, row, "text");
    EXPECT_TRUE(written) << written.error().message;
    return row;
  }

  SessionRow stored(std::string_view id) {
    sqlite::Connection db = open_store();
    auto row = session_store::get_row(db, id);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : SessionRow{};
  }

  // Fails the test if the stored display value has a problem, so tests that start from a broken
  // value also use it to show that the replacement reads.
  DisplaySessionSidecar stored_sidecar(std::string_view id) {
    const SessionRow row = stored(id);
    const session_display::SidecarRead read = session_display::read_sidecar(row);
    EXPECT_TRUE(read.clean()) << *read.problem;
    return read.sidecar;
  }

  // Must stay declared before service_: members are initialised in declaration order, and the
  // service is constructed with this clock.
  vintrel::ManualClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs))};
  SessionService service_{db_path(), clock_};
};

TEST_F(SessionServiceTest, AppendsEventsInOrderAndSetsVersionAndUpdateTimeOnly) {
  struct Case {
    std::string_view name;
    std::optional<std::string> display;
    std::vector<DisplayEventRecord> before;
  };
  // All three starting values must end as version 1. The last one also holds an event, which has
  // to stay in front of the two that are added.
  const Case cases[] = {
      {"no display value", std::nullopt, {}},
      {"version 0 written", R"({"version":0,"events":[]})", {}},
      {"version missing",
       R"({"events":[{"event_type":"agent-started","data":{},"created_at":3}]})",
       {event("agent-started", Json::object(), 3)}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(n++);
    SessionRow before = write_row(id, c.display);
    const std::vector<DisplayEventRecord> added = {
        event("agent-tool-call-started", Json{{"call_id", "c1"}, {"name", "bash"}}, 10),
        event("agent-turn-complete", Json::object(), 11),
    };
    auto appended = service_.append_display_events("/ignored", id, added);
    ASSERT_TRUE(appended) << appended.error().display();

    const DisplaySessionSidecar sidecar = stored_sidecar(id);
    EXPECT_EQ(sidecar.version, 1u);
    std::vector<DisplayEventRecord> expected = c.before;
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_EQ(sidecar.events, expected);

    SessionRow after = stored(id);
    EXPECT_EQ(after.updated_at, kNowMs);
    // The two columns an append may change are put back to their old values, so the whole-row
    // comparison then reports a change in any other column, including one caused by the directory
    // argument.
    after.updated_at = before.updated_at;
    after.display = before.display;
    EXPECT_EQ(after, before);
  }
}

TEST_F(SessionServiceTest, KeepsArchivedAndRegisteredRecordsAndTheStoredKeyOrder) {
  write_row("s", R"({"version":1,"events":[],"archived":[{"role":"user","content":"旧"}],)"
                 R"("user_messages":[{"id":"m1","content":"旧"}]})");
  ASSERT_TRUE(
      service_.append_display_events("", "s", {event("agent-warning", Json{{"message", "w"}}, 5)}));
  // The text itself is compared because parsed values could hide a reordered key. The new event
  // goes into the existing list, between the version and the archived records, and both of the
  // other lists come back unchanged.
  EXPECT_EQ(*stored("s").display,
            R"({"version":1,"events":[{"event_type":"agent-warning","data":{"message":"w"},)"
            R"("created_at":5}],"archived":[{"role":"user","content":"旧"}],)"
            R"("user_messages":[{"id":"m1","content":"旧"}]})");
}

TEST_F(SessionServiceTest, AnEmptyListSucceedsWithoutOpeningTheDatabase) {
  // A path the store could not open: success shows that nothing was opened.
  SessionService nowhere(dir_.path() / "missing" / "kelvane.db", clock_);
  // FailuresWriteNothing uses the same kind of path with one event and gets an open error, so
  // success here depends on the list being empty.
  EXPECT_TRUE(nowhere.append_display_events("", "s", {}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));

  // With a session that can be reached, an empty list must still leave the display column null,
  // not write an empty sidecar, and must not move the update time.
  write_row("s", std::nullopt);
  ASSERT_TRUE(service_.append_display_events("", "s", {}));
  EXPECT_EQ(stored("s").updated_at, kEarlierMs);
  EXPECT_EQ(stored("s").display, std::nullopt);
}

TEST_F(SessionServiceTest, FailuresWriteNothing) {
  write_row("s", std::nullopt);
  struct Case {
    std::string_view name;
    SessionService* service;
    std::string_view message;
  };
  SessionService nowhere(dir_.path() / "missing" / "kelvane.db", clock_);
  // Both services are asked for the id "other". The first opens the database and finds no such
  // row; the second fails before any lookup, so its message is the database's own.
  const Case cases[] = {
      {"unknown session", &service_, kSessionNotFound},
      {"database that cannot be opened", &nowhere, "unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto appended = c.service->append_display_events("", "other", {event("agent-started", {})});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().display(), c.message);
    auto registered = c.service->register_user_message("", "other", "m1", "hi");
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().display(), c.message);
  }
  sqlite::Connection db = open_store();
  // A refused call must not create the session it was asked about, nor touch the one that exists.
  EXPECT_FALSE(*session_store::get_row(db, "other"));
  EXPECT_EQ(stored("s").display, std::nullopt);
}

TEST_F(SessionServiceTest, RegistersUserMessagesByTrimmedIdInFirstRegistrationOrder) {
  write_row("s", std::nullopt);
  struct Step {
    std::string_view id;
    std::string_view content;
  };
  // Four calls leave three records. "  m1 " is trimmed to m1, so the third call finds it, replaces
  // its content and leaves it in first place. m3 shows that empty content is accepted, unlike an
  // empty id.
  const Step steps[] = {
      {"  m1 ", " 第一条 "},
      {"m2", "second"},
      {"m1", "第一条（改）"},
      {"\tm3\n", ""},
  };
  for (const Step& step : steps) {
    auto registered = service_.register_user_message("/w", "s", step.id, step.content);
    ASSERT_TRUE(registered) << registered.error().display();
  }
  const DisplaySessionSidecar sidecar = stored_sidecar("s");
  EXPECT_EQ(sidecar.version, 1u);
  EXPECT_EQ(sidecar.user_messages, (std::vector<UserMessageIdRecord>{
                                       {"m1", "第一条（改）"}, {"m2", "second"}, {"m3", ""}}));
  EXPECT_EQ(stored("s").updated_at, kNowMs);
}

TEST_F(SessionServiceTest, ABlankClientMessageIdIsRefusedWithoutOpeningTheDatabase) {
  SessionService nowhere(dir_.path() / "missing" / "kelvane.db", clock_);
  // U+3000 is the ideographic space, so blankness is not limited to ASCII whitespace. The path
  // cannot be opened, so getting the id error proves that the id is checked first.
  for (const std::string_view id : {"", "   ", "\u3000\n"}) {
    SCOPED_TRACE(id);
    auto registered = nowhere.register_user_message("", "s", id, "text");
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().display(), kEmptyClientMessageId);
  }
}

TEST_F(SessionServiceTest, AnUnreadableSidecarIsBackedUpBeforeItIsReplaced) {
  struct Case {
    std::string_view name;
    std::string display;
  };
  // Three ways to be unreadable: text cut off in the middle, an event without its data and time,
  // and a key given twice, which a lenient parser would accept by dropping one value.
  const Case cases[] = {
      {"not JSON", R"({"version":1,"events":[{"event_type":)"},
      {"a malformed record", R"({"version":1,"events":[{"event_type":"agent-started"}]})"},
      {"a repeated key", R"({"version":1,"version":1,"events":[]})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id contains path characters on purpose. In the backup's name each slash and dot becomes
    // an underscore, so "bad/../0" gives bad____0-1750000000123.json, directly inside the backup
    // folder.
    const std::string id = "bad/../" + std::to_string(n++);
    write_row(id, c.display);
    kelvane::testing::LogCapture logs;
    ASSERT_TRUE(
        service_.append_display_events("", id, {event("agent-started", Json::object(), 7)}));

    // The new sidecar starts from nothing and holds just the appended event; the old text survives
    // in the backup, byte for byte.
    EXPECT_EQ(stored_sidecar(id).events, (std::vector{event("agent-started", Json::object(), 7)}));
    const std::filesystem::path backup =
        dir_.path() / kDisplayBackupDirName /
        ("bad____" + std::to_string(n - 1) + "-" + std::to_string(kNowMs) + ".json");
    EXPECT_EQ(kelvane::testing::read_file(backup), c.display);
    EXPECT_EQ(logs.count("[sessions] 会话 " + id + " 的显示记录无法读取"), 1u);
    EXPECT_EQ(logs.count(backup.string()), 1u);
  }
}

TEST_F(SessionServiceTest, WithoutABackupTheUnreadableSidecarIsKeptAndTheCallFails) {
  // The value is valid JSON, but its event is a number and not a record, so it counts as
  // unreadable.
  const std::string broken = R"({"events":[1]})";
  write_row("s", broken);
  // A file where the backup folder would go: the copy cannot be made.
  dir_.write(std::string(kDisplayBackupDirName), "not a folder");
  kelvane::testing::LogCapture logs;

  auto appended = service_.append_display_events("", "s", {event("agent-started", {})});
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().display().find("为免丢失已拒绝覆盖"), std::string::npos);
  auto registered = service_.register_user_message("", "s", "m1", "hi");
  ASSERT_FALSE(registered);

  EXPECT_EQ(stored("s").display, broken);
  EXPECT_EQ(stored("s").updated_at, kEarlierMs);
  // One log line for each refused call, the append and the registration.
  EXPECT_EQ(logs.count("为免丢失已拒绝覆盖"), 2u);
}

TEST_F(SessionServiceTest, AppendsReachASessionWhoseBodyDoesNotRead) {
  // The body is carried byte for byte, so the row guard lets the display column change.
  write_row("s", std::nullopt, "{not json");
  ASSERT_TRUE(service_.append_display_events("", "s", {event("agent-started", {})}));
  EXPECT_EQ(stored("s").body, "{not json");
  EXPECT_EQ(stored_sidecar("s").events.size(), 1u);
}

DisplayMessage user_message(std::string text) {
  return DisplayMessage::User{std::move(text), {}, std::nullopt};
}

Assistant answer(std::string text) {
  Assistant a;
  a.content = std::move(text);
  return a;
}

// Builds the activity entry that the replay is expected to attach for an event. The id joins type
// and time, as in agent-tool-call-started-103.
Json activity(const DisplayEventRecord& e) {
  return Json{{"id", e.event_type + "-" + std::to_string(e.created_at)},
              {"eventType", e.event_type},
              {"createdAt", e.created_at},
              {"data", e.data}};
}

// A turn streamed live is recorded as the event sink records it (each kept event in its own
// append), then the session is loaded: the sidecar, reconciled with the display the body gives,
// replayed over it, shows what the live stream showed at the turn's end.
TEST_F(SessionServiceTest, ALiveTurnReplaysOverTheRebuiltDisplayAsItWasShown) {
  const Json started_call = {{"call_id", "c1"}, {"name", "bash"}, {"arguments", R"({"cmd":"ls"})"}};
  const DisplayEventRecord tool_started = event("agent-tool-call-started", started_call, 103);
  const DisplayEventRecord warning = event("agent-warning", Json{{"message", "慢"}}, 215);
  struct Case {
    std::string_view name;
    std::vector<DisplayMessage> body;
    std::vector<DisplayEventRecord> stream;
    std::vector<DisplayMessage> shown;
  };
  // The body knows the call's output and success but no duration. The 40 ms set below come from
  // the result event, so they show that the replay fills in what the body lacks.
  DisplayToolCall body_call{"c1",  "bash", R"({"cmd":"ls"})", "a\nb", true, std::nullopt,
                            false, false};
  Assistant tool_body = answer("两个文件");
  tool_body.tool_calls = {body_call};
  Assistant tool_shown = tool_body;
  tool_shown.tool_calls[0].duration_ms = 40;
  tool_shown.started_at = 100;
  tool_shown.completed_at = 110;
  tool_shown.token_usage = Json{{"input", 10}};
  // The duration of 10 is not in the event's data: it matches the time from agent-started at 100
  // to agent-turn-complete at 110.
  tool_shown.completion = Json{{"stop_reason", "stopped"}, {"duration_ms", 10}};
  tool_shown.activities = {activity(tool_started)};

  // The steering message splits the turn into two answers. The first gets the start time 200 and
  // no end; the second gets the warning, the end time 220 and the cancelled status, but no start.
  Assistant first_shown = answer("先看看");
  first_shown.started_at = 200;
  Assistant steered_shown = answer("好");
  steered_shown.warnings = {"慢"};
  steered_shown.activities = {activity(warning)};
  steered_shown.completed_at = 220;
  steered_shown.status = "cancelled";

  const Case cases[] = {
      {"a tool call with approval",
       {user_message("列出文件"), tool_body},
       {event("agent-started", Json::object(), 100), event("agent-stream-opened", {}, 100),
        event("agent-text-delta", Json{{"text", "两个"}}, 101),
        event("agent-tool-call-streaming", Json{{"name", "bash"}, {"hint", "{"}}, 102),
        tool_started, event("agent-approval-needed", Json{{"call_id", "c1"}}, 104),
        event("agent-tool-output-chunk", Json{{"call_id", "c1"}, {"chunk", "a\n"}}, 105),
        event("agent-tool-call-result",
              Json{{"call_id", "c1"},
                   {"name", "bash"},
                   {"output", "a\nb"},
                   {"success", true},
                   {"duration_ms", 40}},
              106),
        event("agent-text-delta", Json{{"text", "文件"}}, 107),
        event("agent-token-usage", Json{{"input", 10}}, 108),
        event("agent-turn-complete", Json{{"stop_reason", "stopped"}}, 110),
        event("agent-phase-change", Json{{"phase", "idle"}}, 111)},
       {user_message("列出文件"), tool_shown}},
      {"a steered turn that was cancelled",
       {user_message("写测试"), answer("先看看"), user_message("也加注释"), answer("好")},
       {event("agent-started", Json::object(), 200),
        event("agent-text-delta", Json{{"text", "先"}}, 201),
        event("agent-steered", Json{{"inputs", {{{"text", "也加注释"}}}}}, 210), warning,
        event("agent-reasoning-delta", Json{{"text", "想"}}, 216),
        event("agent-turn-cancelled", Json::object(), 220)},
       {user_message("写测试"), first_shown, user_message("也加注释"), steered_shown}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "live" + std::to_string(n++);
    write_row(id, std::nullopt);
    for (const DisplayEventRecord& e : c.stream) {
      // Events that are not recordable are left out here, so the replay below can use only what
      // the sidecar stored.
      if (!session_display::is_recordable_event(e.event_type)) continue;
      ASSERT_TRUE(service_.append_display_events("/w", id, {e}));
    }
    const DisplaySessionSidecar synced = session_display::sync_sidecar_to_body_display_with_log(
        session_display::parse_sidecar(stored(id)), c.body,
        session_display::SidecarLogContext{id, "load_kernel_display"});
    // The replay edits this copy in place. The body already has the whole answer, 两个文件, so the
    // streamed pieces 两个 and 文件 must not add it a second time.
    std::vector<DisplayMessage> display = c.body;
    session_display::apply_display_sidecar(display, synced);
    EXPECT_EQ(display, c.shown);
  }
}

// Eight writers append beside readers that load the row: every event arrives once, and each
// writer's events keep their order. Every append rewrites the whole row, so the work grows with
// the square of the events: forty each still race the eight writers against each other, and keep
// the run within its time under ThreadSanitizer on a two-core machine.
TEST_F(SessionServiceTest, ConcurrentAppendsLoseNothingAndKeepEachWritersOrder) {
  constexpr int kWriters = 8;
  constexpr int kEventsEach = 40;
  write_row("s", std::nullopt);

  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing.load()) {
        // A new connection on each pass makes the reader load the row afresh while appends are
        // under way; a half-written sidecar would show up as unreadable.
        auto db = session_store::open(db_path());
        if (!db) {
          ++failures;
          return;
        }
        auto row = SessionService::load_row(*db, "s");
        if (!row || !session_display::read_sidecar(*row).clean()) {
          ++failures;
          ADD_FAILURE() << "reader: " << (row ? "unreadable sidecar" : row.error().display());
        }
      }
    });
  }
  {
    // The inner scope is what waits for the writers: each jthread joins when the vector is
    // destroyed, so all appends have finished before the flag below is cleared.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The writer number is captured by value because the loop changes w while the threads run.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEventsEach; ++i) {
          auto appended = service_.append_display_events(
              "", "s", {event("agent-warning", Json{{"writer", w}, {"seq", i}})});
          if (!appended) {
            ++failures;
            ADD_FAILURE() << "writer " << w << ": " << appended.error().display();
          }
        }
      });
    }
  }
  // The flag has to be cleared before the readers are. Clearing the vector joins its threads, and
  // their loop watches only this flag, so the other order would wait forever.
  writing = false;
  readers.clear();

  EXPECT_EQ(failures.load(), 0);
  const DisplaySessionSidecar sidecar = stored_sidecar("s");
  ASSERT_EQ(sidecar.events.size(), static_cast<std::size_t>(kWriters * kEventsEach));
  // Holds the sequence number expected next from each writer, starting at 0. Writers may
  // interleave freely: 3's 0, 5's 0, 3's 1 passes, while a gap, a repeat or a swap within one
  // writer fails.
  std::map<int, int> next;
  for (const DisplayEventRecord& e : sidecar.events) {
    const int writer = e.data.at("writer").get<int>();
    ASSERT_EQ(e.data.at("seq").get<int>(), next[writer]) << "writer " << writer;
    ++next[writer];
  }
  // The total of 320 alone does not show that the events are spread evenly; this confirms forty
  // from each of the eight writers.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kEventsEach);
}

}  // namespace
}  // namespace kelvane::sessions
