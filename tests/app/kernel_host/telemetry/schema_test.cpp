/*
 * Checks the upkeep that creates and upgrades the telemetry tables in a SQLite file. Most tests
 * open a raw connection, run ensure_telemetry_schema on it and compare the result with the column
 * lists below or with a snapshot of sqlite_master taken beforehand. The starting points are an
 * empty file, a file already up to date, an older layout with rows in it and a file on which the
 * upkeep fails. The last test lets the session store and the telemetry set up one shared file in
 * both orders.
 */
#include "app/kernel_host/telemetry/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/database.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"

namespace kelvane::telemetry {
namespace {

using Names = std::vector<std::string>;

// The order counts, because the list is compared element by element with the columns of a new
// table. The upgrade test also takes the first eleven names, up to model, as the part that the
// older table has in common with the new one, so a name inserted among them shifts that slice.
const Names kTurnColumns = {"session_id",
                            "turn_id",
                            "started_at",
                            "ended_at",
                            "duration_ms",
                            "stop_reason",
                            "rounds",
                            "used_tokens",
                            "context_window",
                            "new_messages",
                            "model",
                            "provider",
                            "provider_host",
                            "sorbel_plan",
                            "account_id",
                            "input_tokens",
                            "output_tokens",
                            "cached_tokens",
                            "is_project",
                            "is_new",
                            "tool_call_count",
                            "no_tool_turn",
                            "image_count",
                            "todo_nudge",
                            "todo_nudge_followup_tools",
                            "todo_open_at_end",
                            "sb_request_id",
                            "error_detail",
                            "error_http_status",
                            "error_code",
                            "error_category",
                            "retry_count",
                            "retry_wasted_ms"};

// Serves for new and upgraded files alike: the first eight names are the older table's columns,
// and the upgrade appends the rest in this same order.
const Names kToolColumns = {"session_id",
                            "call_id",
                            "tool",
                            "started_at",
                            "duration_ms",
                            "is_error",
                            "output_len",
                            "sensitive",
                            "account_id",
                            "error_kind",
                            "skill_name",
                            "tool_category",
                            "tool_known",
                            "tool_read_only",
                            "tool_destructive",
                            "tool_writes_outside_workspace",
                            "tool_requires_approval"};

const Names kChatColumns = {"id",         "kind",       "session_id", "is_project", "is_new",
                            "account_id", "started_at", "is_empty",   "repo_host",  "open_from",
                            "has_attach", "model",      "provider"};

// Holds for a new file, where ts comes last. An upgraded table has ts in fifth place, since SQLite
// adds columns at the end, so the upgrade test spells out its own list.
const Names kGoalColumns = {"id",
                            "kind",
                            "session_id",
                            "generation",
                            "status",
                            "budget_window",
                            "iteration",
                            "window_iteration",
                            "active_elapsed_ms",
                            "main_tokens",
                            "evaluator_tokens",
                            "estimated",
                            "provider",
                            "model",
                            "reason_code",
                            "stop_reason",
                            "account_id",
                            "ts"};

// In a new table command_name stands between tool and state; in an upgraded one it is the last
// column. Statements on this table should name their columns instead of relying on position.
const Names kApprovalColumns = {"id",           "session_id", "call_id",     "request_id", "tool",
                                "command_name", "state",      "resolved_by", "wait_ms",    "ts"};

const Names kHookColumns = {"id", "session_id", "call_id", "tool", "decision", "ts"};

const Names kInflightColumns = {"session_id",       "user_text",      "started_at",
                                "pre_turn_git_sha", "pre_turn_dirty", "abandoned_reported_at"};

// Filtering by name keeps out the session store's tables and sqlite_sequence, which SQLite creates
// by itself for AUTOINCREMENT columns. Sorting by name is what lets the result be compared with
// the alphabetical list below.
constexpr sqlite::Sql kTelemetryTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('turn_telemetry', "
    "'tool_telemetry', 'chat_event_telemetry', 'goal_telemetry', 'approval_audit', "
    "'hook_audit', 'inflight_turn') ORDER BY name";
// The indexes that SQLite makes for primary keys have names of their own and do not show up here.
constexpr sqlite::Sql kTelemetryIndexes =
    "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('idx_turn_tel_session', "
    "'idx_tool_tel_session', 'idx_chat_evt_session', 'idx_goal_tel_session', "
    "'idx_approval_audit_session', 'idx_hook_audit_session') ORDER BY name";
// Everything the file holds, schema and rows of the session tables, for before/after checks.
constexpr sqlite::Sql kWholeSchema =
    "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name";

const Names kAllTelemetryTables = {"approval_audit", "chat_event_telemetry", "goal_telemetry",
                                   "hook_audit",     "inflight_turn",        "tool_telemetry",
                                   "turn_telemetry"};
const Names kAllTelemetryIndexes = {"idx_approval_audit_session", "idx_chat_evt_session",
                                    "idx_goal_tel_session",       "idx_hook_audit_session",
                                    "idx_tool_tel_session",       "idx_turn_tel_session"};

// Tables as an earlier version wrote them: turn rows with the retired `cli_version` and
// `completion_tokens` columns and a nullable `cached_tokens`; the other tables with only their
// first columns.
constexpr sqlite::Sql kOlderLayout = R"(
CREATE TABLE turn_telemetry (
  session_id TEXT NOT NULL, turn_id INTEGER NOT NULL, started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL, stop_reason TEXT NOT NULL,
  rounds INTEGER NOT NULL, used_tokens INTEGER NOT NULL, context_window INTEGER NOT NULL,
  new_messages INTEGER NOT NULL, model TEXT, cli_version TEXT, completion_tokens INTEGER,
  cached_tokens INTEGER, PRIMARY KEY (session_id, turn_id)
);
CREATE TABLE tool_telemetry (
  session_id TEXT NOT NULL, call_id TEXT NOT NULL, tool TEXT NOT NULL, started_at INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL, is_error INTEGER NOT NULL, output_len INTEGER NOT NULL,
  sensitive INTEGER NOT NULL, PRIMARY KEY (session_id, call_id)
);
CREATE TABLE chat_event_telemetry (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, session_id TEXT NOT NULL,
  is_project INTEGER NOT NULL, is_new INTEGER NOT NULL, account_id TEXT, started_at INTEGER NOT NULL
);
CREATE TABLE goal_telemetry (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, session_id TEXT NOT NULL,
  generation INTEGER NOT NULL, ts INTEGER NOT NULL
);
CREATE TABLE approval_audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, call_id TEXT NOT NULL,
  request_id INTEGER, tool TEXT, state TEXT NOT NULL, resolved_by TEXT, wait_ms INTEGER,
  ts INTEGER NOT NULL
);
CREATE TABLE inflight_turn (
  session_id TEXT PRIMARY KEY, user_text TEXT NOT NULL, started_at INTEGER NOT NULL
);
INSERT INTO turn_telemetry VALUES
  ('s1', 1, 10, 20, 10, 'EndTurn', 1, 100, 8000, 2, 'm', '0.9.1', NULL, NULL),
  ('s1', 2, 30, 40, 10, 'EndTurn', 2, 200, 8000, 4, 'm', '0.9.1', 7, 5);
INSERT INTO chat_event_telemetry (kind, session_id, is_project, is_new, started_at)
  VALUES ('chat_open', 's1', 1, 0, 50);
INSERT INTO goal_telemetry (kind, session_id, generation, ts) VALUES ('goal_set', 's1', 3, 60);
INSERT INTO approval_audit (session_id, call_id, state, ts) VALUES ('s1', 'c1', 'pending', 70);
INSERT INTO inflight_turn VALUES ('s1', '修复构建', 80);
)";

class SchemaTest : public TelemetryTest {
 protected:
  // Opens the test's database and brings its schema up to date. The check is an EXPECT because
  // gtest's ASSERT macros need a function that returns void; a failed upkeep is reported and the
  // connection is returned all the same.
  sqlite::Connection upkept() {
    sqlite::Connection db = raw();
    auto done = ensure_telemetry_schema(db);
    EXPECT_TRUE(done) << done.error().message;
    return db;
  }
};

TEST_F(SchemaTest, ANewFileGetsTheSevenTablesWithTheirColumnsAndIndexes) {
  sqlite::Connection db = upkept();
  EXPECT_EQ(texts(db, kTelemetryTables), kAllTelemetryTables);
  EXPECT_EQ(texts(db, kTelemetryIndexes), kAllTelemetryIndexes);
  struct Case {
    std::string_view table;
    const Names& columns;
  };
  const Case cases[] = {
      {"turn_telemetry", kTurnColumns},       {"tool_telemetry", kToolColumns},
      {"chat_event_telemetry", kChatColumns}, {"goal_telemetry", kGoalColumns},
      {"approval_audit", kApprovalColumns},   {"hook_audit", kHookColumns},
      {"inflight_turn", kInflightColumns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(columns_of(db, c.table), c.columns);
  }
  // The keys: a second row of a session's turn or call is refused, the defaults are 0.
  exec(db, "INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, duration_ms, "
           "stop_reason, rounds, used_tokens, context_window, new_messages) VALUES "
           "('s', 1, 1, 2, 1, 'EndTurn', 1, 0, 0, 0)");
  // The same key ('s', 1) once more. The single "0" expected below also shows that this refused
  // insert left no second row.
  EXPECT_FALSE(db.execute("INSERT INTO turn_telemetry (session_id, turn_id, started_at, "
                          "ended_at, duration_ms, stop_reason, rounds, used_tokens, "
                          "context_window, new_messages) VALUES "
                          "('s', 1, 1, 2, 1, 'EndTurn', 1, 0, 0, 0)"));
  // A sum with a NULL in it is NULL, so the result 0 shows that all three columns left out of the
  // insert received a real default.
  EXPECT_EQ(texts(db, "SELECT image_count + input_tokens + todo_open_at_end FROM turn_telemetry"),
            Names{"0"});
  // The telemetry sets no journal mode of its own.
  EXPECT_EQ(texts(db, "PRAGMA journal_mode"), Names{"delete"});
}

TEST_F(SchemaTest, RunningTheUpkeepAgainChangesNothing) {
  sqlite::Connection db = upkept();
  exec(db, "INSERT INTO hook_audit (session_id, call_id, tool, decision, ts) VALUES "
           "('s', 'c', 'bash', 'block', 5)");
  // The snapshot holds the CREATE text of every table and index, so a column added twice or a
  // table rebuilt in another form would show up as a difference, not just a missing name.
  const Names before = texts(db, kWholeSchema);
  ASSERT_TRUE(ensure_telemetry_schema(db));
  EXPECT_EQ(texts(db, kWholeSchema), before);
  EXPECT_EQ(texts(db, "SELECT decision FROM hook_audit"), Names{"block"});
  // A transaction left open would keep the upkeep's changes uncommitted and its locks in place, so
  // the connection must come back without one.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(logs_.lines().empty());
}

// The older file lacks hook_audit and all six indexes, and its other tables lack columns. Of its
// two turns, the first has NULL in cached_tokens and completion_tokens and must end up with 0 in
// both, while the second keeps its 5 and 7. Neither has a provider, so the removal of local and
// command-line turns passes them by.
TEST_F(SchemaTest, AnOlderLayoutIsUpgradedInPlace) {
  {
    // The scope closes this connection before the upkeep opens its own, so the upgrade starts from
    // what is stored in the file.
    sqlite::Connection db = raw();
    exec(db, kOlderLayout);
  }
  sqlite::Connection db = upkept();
  // The old columns but cli_version, then the added ones in the order the upgrade adds them.
  Names turn_columns(kTurnColumns.begin(), kTurnColumns.begin() + 11);
  // completion_tokens and cached_tokens come first because the older table already had them. The
  // former stays although a new file has no such column, so upgraded and new files differ in this
  // table both in order and in content.
  turn_columns.insert(turn_columns.end(), {"completion_tokens", "cached_tokens",
                                           "provider",          "provider_host",
                                           "sorbel_plan",       "account_id",
                                           "input_tokens",      "output_tokens",
                                           "is_project",        "is_new",
                                           "tool_call_count",   "sb_request_id",
                                           "error_detail",      "error_http_status",
                                           "error_code",        "error_category",
                                           "retry_count",       "retry_wasted_ms",
                                           "no_tool_turn",      "image_count",
                                           "todo_nudge",        "todo_nudge_followup_tools",
                                           "todo_open_at_end"});
  EXPECT_EQ(columns_of(db, "turn_telemetry"), turn_columns);  // cli_version is gone
  EXPECT_EQ(columns_of(db, "tool_telemetry"), kToolColumns);
  EXPECT_EQ(columns_of(db, "chat_event_telemetry"), kChatColumns);
  EXPECT_EQ(columns_of(db, "approval_audit"),
            (Names{"id", "session_id", "call_id", "request_id", "tool", "state", "resolved_by",
                   "wait_ms", "ts", "command_name"}));
  EXPECT_EQ(
      columns_of(db, "goal_telemetry"),
      (Names{"id", "kind", "session_id", "generation", "ts", "status", "budget_window", "iteration",
             "window_iteration", "active_elapsed_ms", "main_tokens", "evaluator_tokens",
             "estimated", "provider", "model", "reason_code", "stop_reason", "account_id"}));
  EXPECT_EQ(columns_of(db, "inflight_turn"), kInflightColumns);
  // hook_audit is created here from nothing, while the other six tables already existed and were
  // altered or left in place.
  EXPECT_EQ(texts(db, kTelemetryTables), kAllTelemetryTables);
  EXPECT_EQ(texts(db, kTelemetryIndexes), kAllTelemetryIndexes);

  // The old rows stay, with the added columns at their defaults and the NULLs back-filled.
  EXPECT_EQ(texts(db, "SELECT turn_id || ':' || image_count || ':' || input_tokens || ':' || "
                      "cached_tokens || ':' || completion_tokens || ':' || "
                      "COALESCE(retry_count, 'NULL') FROM turn_telemetry ORDER BY turn_id"),
            (Names{"1:0:0:0:0:NULL", "2:0:0:5:7:NULL"}));
  // An old event keeps NULL as its repo host. Events recorded today store an empty text when the
  // host is unknown, so a query for missing hosts has to allow for both.
  EXPECT_EQ(texts(db, "SELECT kind || ':' || COALESCE(repo_host, 'NULL') FROM "
                      "chat_event_telemetry"),
            Names{"chat_open:NULL"});
  EXPECT_EQ(texts(db, "SELECT generation FROM goal_telemetry"), Names{"3"});
  EXPECT_EQ(texts(db, "SELECT state FROM approval_audit"), Names{"pending"});
  // The added column stays NULL instead of turning into 0, and the non-ASCII user text comes
  // through the upgrade unchanged.
  EXPECT_EQ(texts(db, "SELECT user_text || ':' || COALESCE(pre_turn_dirty, 'NULL') FROM "
                      "inflight_turn"),
            Names{"修复构建:NULL"});
  EXPECT_TRUE(logs_.lines().empty());

  // Upgraded once, the file stays as it is.
  const Names upgraded = texts(db, kWholeSchema);
  ASSERT_TRUE(ensure_telemetry_schema(db));
  EXPECT_EQ(texts(db, kWholeSchema), upgraded);
}

// A turn goes when its provider starts with local/ or cli/ in upper or lower case. The slash
// belongs to the prefix, so localhost/x stays, and the match is tied to the start, so my-local/x
// and sorbel/cli/x stay too.
TEST_F(SchemaTest, TurnsOfLocalAndCommandLineProvidersAreDeletedByEveryUpkeep) {
  sqlite::Connection db = upkept();
  struct Case {
    std::string_view provider;
    bool kept;
  };
  const Case cases[] = {
      {"local/llama", false}, {"cli/x", false},      {"Local/x", false},   {"CLI/y", false},
      {"openai", true},       {"localhost/x", true}, {"my-local/x", true}, {"sorbel/cli/x", true},
  };
  // ?1 is used twice, as the session id and as the provider. This gives each row a key of its own
  // although turn_id is 1 throughout, and it lets the surviving rows be looked up by provider name
  // below.
  auto insert = db.prepare("INSERT INTO turn_telemetry (session_id, turn_id, started_at, "
                           "ended_at, duration_ms, stop_reason, rounds, used_tokens, "
                           "context_window, new_messages, provider) VALUES "
                           "(?1, 1, 1, 2, 1, 'EndTurn', 1, 0, 0, 0, ?1)");
  ASSERT_TRUE(insert);
  for (const Case& c : cases) {
    // SQLite refuses new bindings on a statement that has been run and not reset, so this has to
    // come before bind_text.
    insert->reset();
    ASSERT_TRUE(insert->bind_text(1, c.provider));
    ASSERT_TRUE(insert->run());
  }
  exec(db, "INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, duration_ms, "
           "stop_reason, rounds, used_tokens, context_window, new_messages) VALUES "
           "('no-provider', 1, 1, 2, 1, 'EndTurn', 1, 0, 0, 0)");
  // The first upkeep ran in upkept(), before these rows existed, so it is this repeated run that
  // has to delete them.
  ASSERT_TRUE(ensure_telemetry_schema(db));
  const Names left = texts(db, "SELECT session_id FROM turn_telemetry");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(std::count(left.begin(), left.end(), std::string(c.provider)), c.kept ? 1 : 0);
  }
  // A turn without a provider has NULL there, which matches neither prefix, so it is kept.
  EXPECT_EQ(std::count(left.begin(), left.end(), "no-provider"), 1);
}

// Only the name decides whether a column is missing. The second and third calls ask for another
// type than the column has; they succeed and change nothing, so this helper cannot be used to
// alter a column's type.
TEST_F(SchemaTest, ColumnsAreAddedOnlyWhenMissing) {
  sqlite::Connection db = upkept();
  // SQLite accepts a NOT NULL column on an existing table only together with a default that is not
  // NULL, hence the DEFAULT in this definition.
  ASSERT_TRUE(add_column_if_missing(db, "hook_audit", "note", "TEXT NOT NULL DEFAULT 0"));
  ASSERT_TRUE(add_column_if_missing(db, "hook_audit", "note", "TEXT"));
  ASSERT_TRUE(add_column_if_missing(db, "hook_audit", "tool", "INTEGER"));
  Names expected = kHookColumns;
  expected.emplace_back("note");
  EXPECT_EQ(columns_of(db, "hook_audit"), expected);
  EXPECT_EQ(*has_column(db, "hook_audit", "note"), true);
  // SQLite itself treats note and NOTE as the same column, so callers have to spell a name exactly
  // as the schema does.
  EXPECT_EQ(*has_column(db, "hook_audit", "NOTE"), false);  // byte for byte
  // A missing table gives a plain false, not an error, so has_column alone cannot tell a missing
  // table from a missing column.
  EXPECT_EQ(*has_column(db, "no_such_table", "note"), false);
  // A missing table cannot gain a column.
  EXPECT_FALSE(add_column_if_missing(db, "no_such_table", "note", "TEXT"));
}

TEST_F(SchemaTest, AFailingStepLeavesTheFileAsItWas) {
  sqlite::Connection db = raw();
  // A table of that name without the column its index needs: the CREATE batch fails half-way.
  exec(db, "CREATE TABLE tool_telemetry (call_id TEXT)");
  const Names before = texts(db, kWholeSchema);
  // The upkeep accepts the existing tool_telemetry as it stands and fails when a later statement
  // refers to its session_id. The error carries SQLite's own message, the same text that the
  // recorders print after their table creation prefix.
  auto done = ensure_telemetry_schema(db);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "no such column: session_id");
  // turn_telemetry, created before the failing statement, was rolled back with it.
  EXPECT_EQ(texts(db, kWholeSchema), before);
  // The rollback must also have ended the transaction, otherwise the caller would get back a
  // connection still inside it.
  EXPECT_FALSE(db.in_transaction());
}

// Stores one session through the session store's own writer. The id, name and kind set here are
// what kSessionRows reads back as s1:修复构建:project.
void write_session(sqlite::Connection& db) {
  session_store::SessionRow row;
  row.id = "s1";
  row.kind = "project";
  row.working_dir = "/work/app";
  row.name = "修复构建";
  row.created_at = 1;
  row.updated_at = 2;
  row.permission = "accept_edits";
  row.body = "{}";
  auto written = session_store::write_row(db, row);
  ASSERT_TRUE(written) << written.error().message;
}

// The session store and the telemetry share the file: neither disturbs the other's tables.
TEST_F(SchemaTest, SessionTablesAndTelemetryTablesLiveSideBySideInEitherOrder) {
  // Filters by tbl_name, not name, because an index carries its table's name there, so the
  // telemetry indexes drop out along with their tables. sqlite_sequence is left out since the
  // AUTOINCREMENT columns of the telemetry tables bring it into being.
  constexpr sqlite::Sql kSessionObjects =
      "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master WHERE "
      "tbl_name NOT IN ('turn_telemetry', 'tool_telemetry', 'chat_event_telemetry', "
      "'goal_telemetry', 'approval_audit', 'hook_audit', 'inflight_turn', 'sqlite_sequence') "
      "ORDER BY name";
  // Shows whether the session row itself survives, which the comparison of schema objects cannot
  // tell.
  constexpr sqlite::Sql kSessionRows =
      "SELECT id || ':' || name || ':' || kind FROM sessions ORDER BY id";

  struct Case {
    std::string_view name;
    bool session_store_first;
  };
  for (const Case c : {Case{"session store first", true}, Case{"telemetry first", false}}) {
    SCOPED_TRACE(c.name);
    kelvane::testing::TempDir dir;
    kelvane::testing::ScopedEnv home("VINTREL_HOME", dir.path().string());
    // open_telemetry_db takes no path and finds its file through VINTREL_HOME, so this has to be
    // the very file it opens there; otherwise the two sides would not share a database.
    const auto path = dir.path() / "kelvane.db";
    auto open_store = [&] {
      auto db = session_store::open(path);
      ASSERT_TRUE(db) << db.error().message;
      write_session(*db);
    };
    auto open_telemetry = [&] {
      auto db = open_telemetry_db();
      ASSERT_TRUE(db) << db.error().message;
      exec(*db, "INSERT INTO approval_audit (session_id, call_id, state, ts) VALUES "
                "('s1', 'c1', 'approved_once', 9)");
    };
    // Opened before either side has set up the file and kept open throughout. The two lambdas use
    // connections of their own, so the checks on this one see what those have committed.
    sqlite::Connection db = raw(path);
    if (c.session_store_first) {
      open_store();
      const Names objects = texts(db, kSessionObjects);
      // Guards the comparison below, which would pass without proving anything if the query found
      // no objects.
      ASSERT_GT(objects.size(), 5u);
      open_telemetry();
      EXPECT_EQ(texts(db, kSessionObjects), objects);
    } else {
      // In this order there are no session objects to compare beforehand, so the checks after the
      // branch have to show that both sides are complete.
      open_telemetry();
      open_store();
    }
    EXPECT_EQ(texts(db, kTelemetryTables), kAllTelemetryTables);
    EXPECT_EQ(texts(db, kTelemetryIndexes), kAllTelemetryIndexes);
    EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master WHERE name IN ('sessions', "
                        "'sessions_fts', 'store_meta', 'session_rewind_points', "
                        "'running_turn_text') ORDER BY name"),
              (Names{"running_turn_text", "session_rewind_points", "sessions", "sessions_fts",
                     "store_meta"}));
    EXPECT_EQ(texts(db, kSessionRows), Names{"s1:修复构建:project"});
    EXPECT_EQ(texts(db, "SELECT state FROM approval_audit"), Names{"approved_once"});
    // The telemetry leaves the journal mode alone, so wal comes from the session store. The mode
    // is stored in the file, and with the telemetry first the store has to switch a file that
    // already exists.
    EXPECT_EQ(texts(db, "PRAGMA journal_mode"), Names{"wal"});

    // Once both are set up, a further run of either changes nothing of the other's.
    const Names whole = texts(db, kWholeSchema);
    // The temporary connection closes at the end of this statement, after its upkeep has run; the
    // session store's upkeep then runs on db.
    ASSERT_TRUE(open_telemetry_db());
    ASSERT_TRUE(session_store::ensure_schema(db));
    EXPECT_EQ(texts(db, kWholeSchema), whole);
    EXPECT_EQ(texts(db, kSessionRows), Names{"s1:修复构建:project"});
    // The approved row from open_telemetry is still there, and the further runs have not added
    // another.
    EXPECT_EQ(texts(db, "SELECT count(*) FROM approval_audit"), Names{"1"});
  }
}

}  // namespace
}  // namespace kelvane::telemetry
