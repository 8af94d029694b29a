// The application event recorder on a real `kelvane.db` in the case's own HOME and VINTREL_HOME:
// the rows each recorder writes, their deduplication, the launch sentinel across launches, the
// slash-command parse and the failures that cost only the event.
#include "app/kernel_host/app_telemetry/app_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"

namespace kelvane::app_telemetry {
namespace {

using vintrel::json::Json;
using Rows = std::vector<std::string>;

// Adds read-back helpers to the telemetry fixture. Rows are read through a connection opened by
// the test, so they show what the recorder really stored in the file.
class AppEventsTest : public telemetry::TelemetryTest {
 protected:
  // Every queued row as "key|event|ts|account|payload", in rowid order.
  Rows queued() { return queued(db_path()); }
  // Takes a path so that a test with several homes can read each database. In SQL, `||` with a
  // NULL operand gives NULL for the whole row text, so a missing account is spelled out first.
  static Rows queued(const std::filesystem::path& path) {
    sqlite::Connection db = raw(path);
    return texts(db, "SELECT dedup_key || '|' || event_id || '|' || ts || '|' || "
                     "COALESCE(account_id, 'NULL') || '|' || payload_json FROM app_telemetry "
                     "ORDER BY rowid");
  }
  // Times are offsets from the fixture's start: `at(0)` is the clock before it is advanced,
  // `at(5)` five milliseconds later.
  std::string at(std::int64_t ms) const { return std::to_string(kNowMs + ms); }
  std::filesystem::path sentinel() const { return dir_.path() / "launch.sentinel"; }
};

// The clock stands still here, so both slash-command rows share the key "cmd:" plus `at(0)` and
// the second replaces the first. It is still the last row, because a replaced row is inserted anew
// with a higher rowid; that is what lets each case look only at the end of the table.
TEST_F(AppEventsTest, EachRecorderWritesItsKeyAccountAndSortedPayload) {
  const std::optional<std::string> ada = "acct-ada";
  struct Case {
    std::string_view name;
    std::function<void()> record;
    std::string row;  // the new last row
  };
  const Case cases[] = {
      {"a front-end report, members sorted",
       [&] {
         record_ui_event_with_payload("chat_open", Json{{"z", 1}, {"a", "x"}}, ada, clock_);
       },
       "chat_open:" + at(0) + "|chat_open|" + at(0) + "|acct-ada|{\"a\":\"x\",\"z\":1}"},
      {"a slash command", [&] { record_use_command(ada, clock_); },
       "cmd:" + at(0) + "|use_command|" + at(0) + "|acct-ada|{}"},
      {"a command without an account", [&] { record_use_command(std::nullopt, clock_); },
       "cmd:" + at(0) + "|use_command|" + at(0) + "|NULL|{}"},
      {"a fatal error, its message kept out",
       [&] {
         record_panic("called `Option::unwrap()` on a `None` value", "a.cpp:3:9", "main", clock_);
       },
       "panic:" + launch_id() + ":" + at(0) + "|panic|" + at(0) +
           "|NULL|{\"panic_kind\":\"unwrap_none\",\"panic_location\":\"a.cpp:3:9\","
           "\"panic_thread\":\"main\"}"},
      {"a fatal error of no known place",
       [&] { record_panic("", std::nullopt, "unknown", clock_); },
       "panic:" + launch_id() + ":" + at(0) + "|panic|" + at(0) +
           "|NULL|{\"panic_kind\":\"empty\",\"panic_location\":null,\"panic_thread\":"
           "\"unknown\"}"},
      {"a login", [&] { record_login_success("acct-ada", clock_); },
       "login:acct-ada:" + at(0) + "|login_success|" + at(0) + "|acct-ada|{}"},
      {"a loop guard's refusal", [&] { record_loop_guard_hit("bash", "s1", std::nullopt, clock_); },
       "loopguard:s1:bash:" + at(0) + "|loop_guard_hit|" + at(0) +
           "|NULL|{\"session_id\":\"s1\",\"tool\":\"bash\"}"},
      {"images described", [&] { record_vision_caption("s1", 2, 40, ada, clock_); },
       "vision:s1:" + at(0) + "|chat_vision_caption|" + at(0) +
           "|acct-ada|{\"caption_chars\":40,\"image_count\":2,\"session_id\":\"s1\"}"},
      {"a model bound", [&] { record_model_bind("byok", ada, clock_); },
       "model_bind:" + at(0) + "|model_bind|" + at(0) + "|acct-ada|{\"source\":\"byok\"}"},
      {"a stalled exit", [&] { record_exit_stall(true, false, 3001, clock_); },
       "exit_stall:" + launch_id() + "|exit_stall|" + at(0) +
           "|NULL|{\"agents_stopped\":false,\"dev_stopped\":true,\"elapsed_ms\":3001}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.record();
    const Rows rows = queued();
    // `back()` on an empty vector is undefined, so an event that was not stored must end the test
    // here.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), c.row);
  }
  // Recorders report a failure only through the log, so silence here means that no write was
  // dropped unnoticed.
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(AppEventsTest, TheLaunchIsOneVersionFourIdAndItsOpenEventCarriesTheRuntimeFacts) {
  const std::string& id = launch_id();
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, the hyphens at 8 and 13 put the version digit at index
  // 14.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id, launch_id());
  // The same address, not just an equal text: callers share one stored id for the whole process.
  EXPECT_EQ(&id, &launch_id());

  record_open(std::nullopt, clock_);
  sqlite::Connection db = raw();
  // The launch id by itself is the key of the open event, with no prefix, which limits a launch to
  // one such row.
  EXPECT_EQ(texts(db, "SELECT dedup_key || '|' || event_id FROM app_telemetry"),
            Rows{id + "|open"});
  const Json payload = Json::parse(texts(db, "SELECT payload_json FROM app_telemetry").front());
  // Only the names are compared for the whole set, since the system's build and version values
  // depend on the machine running the test.
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"os_build", "os_version", "webview_engine",
                                            "webview_version"}));
  EXPECT_EQ(payload["webview_engine"], "WebKitGTK");
}

// Five calls leave three rows. The two commands at 5 ms share a key, the one at 6 ms has its own,
// and the second open event takes over the row of the first, with the new time and account. It
// also moves to the end, because replacing assigns a new rowid.
TEST_F(AppEventsTest, AKeyWrittenAgainReplacesItsRowAndTheMillisecondKeysRepeat) {
  record_open(std::nullopt, clock_);
  clock_.advance(std::chrono::milliseconds(5));
  record_use_command(std::nullopt, clock_);
  record_use_command(std::nullopt, clock_);  // the same millisecond: one row
  clock_.advance(std::chrono::milliseconds(1));
  record_use_command(std::nullopt, clock_);
  clock_.advance(std::chrono::milliseconds(1));
  record_open(std::optional<std::string>("acct-b"), clock_);  // the same launch: replaced

  sqlite::Connection db = raw();
  EXPECT_EQ(texts(db, "SELECT dedup_key || '|' || ts || '|' || COALESCE(account_id, 'NULL') "
                      "FROM app_telemetry ORDER BY rowid"),
            (Rows{"cmd:" + at(5) + "|" + at(5) + "|NULL", "cmd:" + at(6) + "|" + at(6) + "|NULL",
                  launch_id() + "|" + at(7) + "|acct-b"}));
}

// The arguments are the session, the start of the turn and how long it was stuck. The first two
// form the key, so the second call overwrites 5000 with 6000, while a turn started at 2000 gets a
// row of its own. No clock is passed in, so the row's time is left out of the comparison.
TEST_F(AppEventsTest, AnAbandonedTurnIsOneRowPerSessionAndTurnStart) {
  record_turn_abandoned("s1", 1000, 5000);
  record_turn_abandoned("s1", 1000, 6000);  // the same turn found again
  record_turn_abandoned("s1", 2000, 0);
  sqlite::Connection db = raw();
  EXPECT_EQ(texts(db, "SELECT dedup_key || ' ' || payload_json FROM app_telemetry ORDER BY rowid"),
            (Rows{"turn_abandoned:s1:1000 "
                  "{\"session_id\":\"s1\",\"stuck_ms\":6000,\"turn_started_at\":1000}",
                  "turn_abandoned:s1:2000 "
                  "{\"session_id\":\"s1\",\"stuck_ms\":0,\"turn_started_at\":2000}"}));
}

// The key joins session and server name. Four events leave three rows, as `ToolsFailed` records
// nothing. The second pass, one millisecond later, adds none and only moves the times to `at(1)`.
// The payload is `{}` for each, so the failure text "bad handshake" is not stored.
TEST_F(AppEventsTest, EachConnectedFailedOrBlockedServerIsOneRowPerSession) {
  using Kind = vintrel::mcp::McpConnectEvent::Kind;
  const std::vector<vintrel::mcp::McpConnectEvent> events = {
      {Kind::Connected, "git", "", {}},
      {Kind::ToolsFailed, "db", "tools/list failed", {}},
      {Kind::Blocked, "docs", "", {}},
      {Kind::Failed, "web", "bad handshake", {}},
  };
  record_mcp_connect_events(events, "s1", std::nullopt, clock_);
  clock_.advance(std::chrono::milliseconds(1));
  record_mcp_connect_events(events, "s1", std::nullopt, clock_);  // the session set up again
  sqlite::Connection db = raw();
  EXPECT_EQ(
      texts(db, "SELECT dedup_key || ' ' || event_id || ' ' || ts || ' ' || payload_json "
                "FROM app_telemetry ORDER BY dedup_key"),
      (Rows{"mcp:s1:docs mcp_connect " + at(1) + " {}", "mcp:s1:git mcp_connect " + at(1) + " {}",
            "mcp:s1:web mcp_connect " + at(1) + " {}"}));
}

// Rules are tried in a fixed order and the first match wins, so reordering them changes results.
// An `Err` message that also mentions "None" counts as `unwrap_none`, and an index error that also
// says "assertion failed" stays `index_oob`. Matching ignores case, as "Range End Index" shows.
TEST(PanicKindTest, TheFirstRuleTheMessageMeets) {
  struct Case {
    std::string_view message;
    std::string_view kind;
  };
  const Case cases[] = {
      {"called `Option::unwrap()` on a `None` value", "unwrap_none"},
      {"called `Result::unwrap()` on an `Err` value: Io", "unwrap_err"},
      {"called `Result::unwrap()` on an `Err` value: None left", "unwrap_none"},
      {"index out of bounds: the len is 3 but the index is 5; assertion failed", "index_oob"},
      {"Range End Index 9 out of range", "index_oob"},
      {"attempt to add with overflow", "arith_overflow"},
      {"attempt to divide by zero", "divide_by_zero"},
      {"already mutably borrowed: BorrowError", "borrow_conflict"},
      {"PoisonError { .. }", "lock_poisoned"},
      {"not yet implemented: later", "not_implemented"},
      {"internal error: entered unreachable code", "unreachable"},
      {"assertion failed: x > 0", "assertion"},
      {"", "empty"},
      {"disk on fire", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(panic_kind(c.message), c.kind);
  }
}

TEST(ParseSlashCommandTest, TheFirstWordAfterTheSlash) {
  struct Case {
    std::string_view message;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {"/compact now", "compact"},      {"  /goal pause", "goal"},
      {"/ review", "review"},           {"/init\u3000please", "init"},
      {"\u3000/plan\n", "plan"},        {"/", std::nullopt},
      {"/   ", std::nullopt},           {"", std::nullopt},
      {"hello /compact", std::nullopt}, {"//x", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(parse_slash_command(c.message), c.command);
  }
}

TEST_F(AppEventsTest, TheSentinelOfAnEarlierLaunchIsAnUncleanShutdown) {
  struct Case {
    std::string_view name;
    // An absent file and an empty one differ: the empty one still proves an earlier launch and
    // yields a row with an empty id, keyed "unclean:".
    std::optional<std::string_view> sentinel;  // none: no file
    bool inflight_row;
    Rows rows;
  };
  const Case cases[] = {
      {"no earlier launch", std::nullopt, false, {}},
      {"a launch id among blanks",
       "  4f1c-prev \n",
       false,
       {"unclean:4f1c-prev|unclean_shutdown|" + at(0) +
        "|NULL|{\"had_inflight\":false,\"last_launch_id\":\"4f1c-prev\"}"}},
      {"an empty sentinel",
       "",
       false,
       {"unclean:|unclean_shutdown|" + at(0) +
        "|NULL|{\"had_inflight\":false,\"last_launch_id\":\"\"}"}},
      {"a turn left in flight",
       "prev",
       true,
       {"unclean:prev|unclean_shutdown|" + at(0) +
        "|NULL|{\"had_inflight\":true,\"last_launch_id\":\"prev\"}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a home of its own: a launch that finds that folder as it was left.
    const std::filesystem::path home = dir_.path() / c.name;
    std::filesystem::create_directories(home);
    // Points the recorder at this case's folder; it is declared inside the loop so that the
    // setting lasts for one case.
    kelvane::testing::ScopedEnv vintrel_home("VINTREL_HOME", home.string());
    // The table must be in place before the check, which reports `had_inflight` from it. The inner
    // scope closes this connection before the recorder opens its own.
    if (c.inflight_row) {
      sqlite::Connection db = raw(home / "kelvane.db");
      exec(db, "CREATE TABLE inflight_turn (session_id TEXT PRIMARY KEY, user_text TEXT, "
               "started_at INTEGER); INSERT INTO inflight_turn VALUES ('s1', 'hi', 1)");
    }
    // The path is relative to the fixture's directory, so the file lands in this case's home.
    if (c.sentinel) (void)dir_.write(std::string(c.name) + "/launch.sentinel", *c.sentinel);

    check_sentinel_and_mark(clock_);
    // The mark is left in every case, with or without an earlier sentinel, so the next launch can
    // find this one.
    EXPECT_EQ(kelvane::testing::read_file(home / "launch.sentinel"), launch_id());
    // Only an event opens the database: a first launch leaves no file.
    ASSERT_EQ(std::filesystem::exists(home / "kelvane.db"), !c.rows.empty() || c.inflight_row);
    // Without an event there is no `app_telemetry` table to query.
    if (!c.rows.empty()) {
      EXPECT_EQ(queued(home / "kelvane.db"), c.rows);
    }
  }
}

// The first call reports "earlier" and writes this launch's id to the file. If the second call
// acted as well, it would read that id and add a row under another key, so deduplication would not
// hide it. The guard lasts for the whole process, so this test needs to make the first call; the
// case table above uses `check_sentinel_and_mark`, which runs each time.
TEST_F(AppEventsTest, OnePerProcessSoThisLaunchsOwnSentinelIsNeverACrash) {
  (void)dir_.write("launch.sentinel", "earlier");
  check_unclean_shutdown_and_mark(clock_);
  check_unclean_shutdown_and_mark(clock_);
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(kelvane::testing::read_file(sentinel()), launch_id());

  // A clean exit removes the file, which is how the next launch tells it from a crash.
  clear_launch_sentinel();
  EXPECT_FALSE(std::filesystem::exists(sentinel()));
  clear_launch_sentinel();  // nothing to remove: no failure
}

// Three events at 0, 1 and 2 ms show what the recorder remembers about the table. The first
// creates it, the second trusts that memory and fails after the drop, and that failure makes the
// third create it again.
TEST_F(AppEventsTest, TheTableIsMadeOncePerPathAndAgainWhenItIsGone) {
  record_use_command(std::nullopt, clock_);
  {
    sqlite::Connection db = raw();
    // The automatic index is SQLite's own, backing the unique text key on which deduplication
    // rests.
    EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master ORDER BY name"),
              (Rows{"app_telemetry", "idx_app_tel_ts", "sqlite_autoindex_app_telemetry_1"}));
    // The recorder does not look again: a table dropped under it costs the next event.
    exec(db, "DROP TABLE app_telemetry");
  }
  clock_.advance(std::chrono::milliseconds(1));
  record_use_command(std::nullopt, clock_);
  EXPECT_EQ(logs_.lines(),
            Rows{"[app-telemetry] 写入失败（use_command）：no such table: app_telemetry"});
  clock_.advance(std::chrono::milliseconds(1));
  record_use_command(std::nullopt, clock_);
  // The event at 1 ms is not retried, and the row at 0 ms went with the dropped table.
  EXPECT_EQ(queued(), Rows{"cmd:" + at(2) + "|use_command|" + at(2) + "|NULL|{}"});
}

TEST_F(AppEventsTest, AFailureIsOneLineAndTheEventIsLost) {
  {
    // A regular file used as the home folder makes opening a database beneath it fail. The call
    // still returns normally, and the setting ends with the block.
    const auto file = dir_.write("not-a-folder", "");
    kelvane::testing::ScopedEnv unusable("VINTREL_HOME", file.string());
    record_use_command(std::nullopt, clock_);
  }
  {
    sqlite::Connection db = raw();
    // Creating the table by hand lets the trigger be attached before the recorder runs. The
    // database then opens normally and the insert itself is aborted, which reaches the second kind
    // of failure.
    exec(db, "CREATE TABLE app_telemetry (dedup_key TEXT PRIMARY KEY, event_id TEXT NOT NULL, "
             "ts INTEGER NOT NULL, account_id TEXT, payload_json TEXT NOT NULL);"
             "CREATE TRIGGER refuse BEFORE INSERT ON app_telemetry "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  record_exit_stall(false, false, 3000, clock_);
  // One line per lost event, in call order. An open failure carries no event name; a write failure
  // names the event and quotes SQLite's message, here the trigger's "refused".
  EXPECT_EQ(logs_.lines(), (Rows{"[app-telemetry] 打开库失败：unable to open database file",
                                 "[app-telemetry] 写入失败（exit_stall）：refused"}));
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace kelvane::app_telemetry
