/*
 * Exercises how a session database file is located, created, upgraded and shared between
 * connections. Two ways into a file are used against each other: raw() connects without the
 * set-up, so a test can plant old tables or inspect what is left, while open_store() and open()
 * run the set-up the first time a path is seen. A raw connection is therefore closed, by ending
 * its block, before the open under test begins. Later tests cover the column and version helpers,
 * the choice of folder from the environment, and the locking between threads, processes and
 * connections.
 */
#include "app/session_store/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/session_store/listings.h"
#include "tests/app/session_store/store_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/test_paths.h"

namespace kelvane::session_store {
namespace {

using kelvane::testing::ScopedEnv;

// The order counts: this is compared with the declaration order that SQLite reports, so a column
// added to the CREATE statement must go in at the same position here. An upgraded table holds the
// same 23 names in another order and has its own list below.
const std::vector<std::string> kAllColumns = {"id",
                                              "kind",
                                              "working_dir",
                                              "name",
                                              "created_at",
                                              "updated_at",
                                              "pinned_at",
                                              "message_count",
                                              "model",
                                              "permission",
                                              "provider",
                                              "reasoning_effort",
                                              "body",
                                              "display",
                                              "group_dir",
                                              "expert",
                                              "permission_before_plan",
                                              "plan_generation",
                                              "plan_ready_generation",
                                              "project_id",
                                              "anchor_capability_id",
                                              "anchor_plugin_version",
                                              "anchor_descriptor_hash"};

// Lists the column names of sessions in table order. Each row of table_info describes one column,
// with its position in result column 0 and its name in column 1. A table that does not exist gives
// no rows, hence an empty list and not an error.
std::vector<std::string> columns_of(sqlite::Connection& db) {
  std::vector<std::string> names;
  auto info = db.prepare("PRAGMA table_info(sessions)");
  EXPECT_TRUE(info);
  while (*info->step()) names.push_back(*info->text_at(1));
  return names;
}

// The columns of an earlier version: the sixteen of today without reasoning_effort, pinned_at,
// group_dir and expert.
constexpr sqlite::Sql kLegacyTable = R"(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY, kind TEXT NOT NULL, working_dir TEXT NOT NULL, name TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, message_count INTEGER NOT NULL,
  model TEXT, permission TEXT NOT NULL, provider TEXT, body TEXT NOT NULL, display TEXT
);
INSERT INTO sessions VALUES
  ('s1', 'project', '/p', '旧会话', 10, 20, 3, 'm1', 'bypass', 'openai', '{"b":1}', '{"events":[]}'),
  ('s2', 'general', '/g', 'second', 30, 40, 0, NULL, 'plan', NULL, '{}', NULL);
)";

// The folder and pinned lists filter on an expression or scan: they must read the list index
// alone, never the rows with their bodies.
TEST_F(StoreTest, TheFolderAndPinnedListsReadOnlyTheListIndex) {
  // The word COVERING is what is being tested: SQLite prints it only if the index holds every
  // column the query uses. A column added to KELVANE_SESSION_META_COLUMNS but not to
  // idx_sessions_list would send the query back to the wide rows and change this text.
  sqlite::Connection db = open_store();
  for (const sqlite::Sql sql :
       {sqlite::Sql("EXPLAIN QUERY PLAN SELECT " KELVANE_SESSION_META_COLUMNS
                    " FROM sessions WHERE COALESCE(group_dir, working_dir) = 'x' ORDER "
                    "BY " KELVANE_SESSION_LIST_ORDER),
        sqlite::Sql(
            "EXPLAIN QUERY PLAN SELECT " KELVANE_SESSION_META_COLUMNS
            " FROM sessions WHERE pinned_at IS NOT NULL ORDER BY " KELVANE_SESSION_LIST_ORDER)}) {
    auto plan = db.prepare(sql);
    // Preparing already fails if the macros name a column the table lacks, so the message is
    // printed here.
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_TRUE(*plan->step());
    // Result column 3 is the readable detail of a plan step. Only the first step is compared, and
    // the wording is SQLite's own, so it can change with the library.
    EXPECT_EQ(*plan->text_at(3), "SCAN sessions USING COVERING INDEX idx_sessions_list");
  }
}

// The table query asks for five names instead of listing everything, because an FTS5 table brings
// shadow tables of its own, such as sessions_fts_data, which would otherwise appear in the result.
TEST_F(StoreTest, ANewFileGetsTheWholeSchema) {
  sqlite::Connection db = open_store();
  EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('sessions', 'sessions_fts', 'store_meta', 'session_rewind_points', "
                      "'running_turn_text') ORDER BY name"),
            (std::vector<std::string>{"running_turn_text", "session_rewind_points", "sessions",
                                      "sessions_fts", "store_meta"}));
  // SQLite makes the sqlite_autoindex entries itself for primary keys and unique constraints.
  // Leaving them out keeps the list to the indexes the schema creates by name.
  EXPECT_EQ(
      texts(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                "'sqlite_autoindex%' ORDER BY name"),
      (std::vector<std::string>{"idx_rewind_points_session_created", "idx_sessions_kind",
                                "idx_sessions_list", "idx_sessions_project", "idx_sessions_wd"}));
  EXPECT_EQ(columns_of(db), kAllColumns);
  // The set-up does not mark its work in user_version, so 0 is right even for a complete schema.
  EXPECT_EQ(*user_version(db), 0);
  // WAL mode is stored in the file and outlives the connection.
  EXPECT_EQ(texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Foreign keys and the busy time-out belong to a connection, not to the file, so every open has
  // to set them again. The lock test at the end relies on the 5000 ms.
  EXPECT_EQ(number(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(number(db, "PRAGMA busy_timeout"), 5000);
  // The index table is a real trigram FTS5 table.
  EXPECT_EQ(texts(db, "SELECT sql FROM sqlite_master WHERE name = 'sessions_fts'"),
            std::vector<std::string>{"CREATE VIRTUAL TABLE sessions_fts USING fts5(id "
                                     "UNINDEXED, text, tokenize='trigram')"});
}

// Opens a file that holds the twelve-column table and checks that both rows survive. SQLite can
// only append columns to an existing table, so the eleven new ones follow display in the order in
// which the set-up adds them. Changing that order breaks the list below although a new file would
// still pass.
TEST_F(StoreTest, ALegacyTableIsUpgradedInPlaceWithItsRows) {
  {
    sqlite::Connection legacy = raw(db_path());
    ASSERT_TRUE(legacy.execute(kLegacyTable));
  }
  sqlite::Connection db = open_store();
  EXPECT_EQ(columns_of(db), (std::vector<std::string>{"id",
                                                      "kind",
                                                      "working_dir",
                                                      "name",
                                                      "created_at",
                                                      "updated_at",
                                                      "message_count",
                                                      "model",
                                                      "permission",
                                                      "provider",
                                                      "body",
                                                      "display",
                                                      "reasoning_effort",
                                                      "pinned_at",
                                                      "group_dir",
                                                      "permission_before_plan",
                                                      "plan_generation",
                                                      "plan_ready_generation",
                                                      "project_id",
                                                      "expert",
                                                      "anchor_capability_id",
                                                      "anchor_plugin_version",
                                                      "anchor_descriptor_hash"}));

  // The result has two layers: the outer one fails on a database error, the inner one is empty
  // when no row has the id. Both are tested before the row is read.
  auto s1 = get_row(db, "s1");
  ASSERT_TRUE(s1) << s1.error().message;
  ASSERT_TRUE(*s1);
  // Fields not assigned here keep their defaults, so the comparison also covers the columns that
  // the upgrade added.
  SessionRow expected;
  expected.id = "s1";
  expected.kind = "project";
  expected.working_dir = "/p";
  expected.name = "旧会话";
  expected.created_at = 10;
  expected.updated_at = 20;
  expected.message_count = 3;
  expected.model = "m1";
  expected.permission = "bypass";
  expected.provider = "openai";
  expected.body = R"({"b":1})";
  expected.display = R"({"events":[]})";
  EXPECT_EQ(**s1, expected);  // new text and integer columns NULL, the counters 0
  // The stored text stays "bypass", as the comparison above shows. Only the conversion to the
  // metadata turns it into Auto, so old rows need no rewriting.
  EXPECT_EQ(row_to_meta(**s1).permission_mode, session_settings::PermissionMode::Auto);
  auto s2 = get_row(db, "s2");
  ASSERT_TRUE(s2 && *s2);
  // A NULL display comes back as no value, not as empty text.
  EXPECT_EQ((*s2)->display, std::nullopt);
  EXPECT_EQ((*s2)->plan_generation, 0);
  // The index table exists, empty until the start-up rebuild fills it.
  EXPECT_EQ(number(db, "SELECT count(*) FROM sessions_fts"), 0);
}

// The clean-up of providers belongs to the set-up, so the rows must be in the file before its
// first open. The test makes the old table, empties it and fills it through raw connections, then
// opens the store once and compares each row.
TEST_F(StoreTest, TheFirstOpenClearsLocalProvidersAndReadsNoSidecar) {
  {
    sqlite::Connection legacy = raw(db_path());
    ASSERT_TRUE(legacy.execute(kLegacyTable));
    ASSERT_TRUE(legacy.execute("DELETE FROM sessions"));
  }
  struct Case {
    std::string_view name;
    std::optional<std::string> provider;
    std::optional<std::string> display;
    std::optional<std::string> provider_after;
    std::optional<std::string> display_after;
  };
  // A provider is cleared to NULL when it starts with the prefix: "local/llama" goes, while
  // "my-local/x" stays because "local/" stands further inside. "CLI/Tool" shows that the case of
  // the letters does not matter there.
  const std::vector<Case> cases = {
      {"local provider", "local/llama", std::nullopt, std::nullopt, std::nullopt},
      {"cli provider, other case", "CLI/Tool", std::nullopt, std::nullopt, std::nullopt},
      {"local/ further inside", "my-local/x", std::nullopt, "my-local/x", std::nullopt},
      // The legacy sidecar keys are left to the start-up job: the open reads no sidecar.
      {"top-level legacy keys", std::nullopt,
       R"({"local_agent":{"a":1},"events":[{"z":1,"a":2}],"executor_locked":true})", std::nullopt,
       R"({"local_agent":{"a":1},"events":[{"z":1,"a":2}],"executor_locked":true})"},
  };
  {
    sqlite::Connection fill = raw(db_path());
    // The case name serves as the id, so the names must differ from one another. It is also the
    // key for finding the row again after the open.
    auto insert =
        fill.prepare("INSERT INTO sessions (id, kind, working_dir, name, created_at, updated_at, "
                     "message_count, permission, provider, body, display) "
                     "VALUES (?1, 'project', '/p', 'n', 1, 1, 0, 'auto', ?2, '{}', ?3)");
    ASSERT_TRUE(insert);
    for (const Case& c : cases) {
      // SQLite refuses new bindings on a statement that has run and was not reset. On the first
      // pass the reset changes nothing.
      insert->reset();
      ASSERT_TRUE(insert->bind_text(1, c.name));
      ASSERT_TRUE(insert->bind_text_or_null(2, c.provider));
      ASSERT_TRUE(insert->bind_text_or_null(3, c.display));
      ASSERT_TRUE(insert->run());
    }
  }
  sqlite::Connection db = open_store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = get_row(db, c.name);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->provider, c.provider_after);
    // The text must match exactly. Reading the JSON and writing it again with sorted keys would
    // turn {"z":1,"a":2} around and fail here.
    EXPECT_EQ((*row)->display, c.display_after);
  }
}

// The row with provider "local/x" is written after the first open, so its provider shows whether
// the clean-up ran again. It survives a second open of the same path and is cleared by the open
// through "/./", since paths are compared as written and not resolved to one file.
TEST_F(StoreTest, TheSetUpRunsOncePerPathAsSpelled) {
  { sqlite::Connection first = open_store(); }
  {
    // The row goes in through a raw connection, which runs no set-up and so leaves the provider as
    // given.
    sqlite::Connection db = raw(db_path());
    SessionRow row = sample_row("a");
    row.provider = "local/x";
    ASSERT_TRUE(write_row(db, row));
  }
  {
    sqlite::Connection again = open_store();
    EXPECT_EQ((*get_row(again, "a"))->provider, "local/x");  // no second clean-up
  }
  // Another spelling of the same file is another path: its first open runs the set-up.
  sqlite::Connection other = open_store(dir_.path() / "." / "kelvane.db");
  // The cleared provider proves that the set-up ran for this spelling. Joining "." to a path keeps
  // it in the text, because std::filesystem does not normalise on joining.
  EXPECT_EQ((*get_row(other, "a"))->provider, std::nullopt);
}

// A path may count as set up only after the set-up has succeeded. If a failed attempt counted too,
// the last open here would return a database without its tables.
TEST_F(StoreTest, AFailedSetUpIsRepeatedByTheNextOpen) {
  {
    // A ledger table of the wrong shape makes the set-up fail late, at its index.
    sqlite::Connection broken = raw(db_path());
    ASSERT_TRUE(broken.execute("CREATE TABLE session_rewind_points (session_id TEXT)"));
  }
  auto failed = open(db_path());
  ASSERT_FALSE(failed);
  // The error has to name the column the index needed, which shows that it failed at the planted
  // table and not earlier.
  EXPECT_NE(failed.error().message.find("created_at"), std::string::npos) << failed.error().message;
  {
    sqlite::Connection db = raw(db_path());
    // The failed set-up left nothing half-done behind.
    EXPECT_EQ(number(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('sessions', "
                         "'store_meta', 'idx_sessions_wd')"),
              0);
    // With the planted table removed, the same path can be opened again and the set-up can create
    // the ledger table in its proper shape.
    ASSERT_TRUE(db.execute("DROP TABLE session_rewind_points"));
  }
  sqlite::Connection db = open_store();
  EXPECT_EQ(columns_of(db), kAllColumns);
  EXPECT_EQ(number(db, "SELECT count(*) FROM sqlite_master WHERE name = "
                       "'idx_rewind_points_session_created'"),
            1);
}

// The column test distinguishes "expert" from "Expert", although SQLite itself ignores case in
// column names. Adding a column that exists succeeds without change, which lets the set-up repeat
// its additions.
TEST_F(StoreTest, ColumnTestsAndAdditionsAreExactAndRefuseNonIdentifiers) {
  sqlite::Connection db = open_store();
  EXPECT_TRUE(*has_column(db, "expert"));
  EXPECT_FALSE(*has_column(db, "Expert"));
  EXPECT_FALSE(*has_column(db, "archived_at"));
  ASSERT_TRUE(add_column_if_missing(db, "archived_at", "INTEGER"));
  ASSERT_TRUE(add_column_if_missing(db, "archived_at", "INTEGER"));  // present: nothing to do
  EXPECT_TRUE(*has_column(db, "archived_at"));
  // SQLite adds a NOT NULL column only with a default that is not NULL, so the quoted default has
  // to be accepted.
  ASSERT_TRUE(add_column_if_missing(db, "note", "TEXT NOT NULL DEFAULT 'x'"));
  // Names and types cannot be bound as parameters in ALTER TABLE and end up in the statement text.
  // A name that is no identifier, a type with a semicolon and a default with an unclosed quote are
  // therefore refused.
  EXPECT_FALSE(add_column_if_missing(db, "x; DROP TABLE sessions", "TEXT"));
  EXPECT_FALSE(add_column_if_missing(db, "y", "TEXT; DROP TABLE sessions"));
  EXPECT_FALSE(add_column_if_missing(db, "z", "TEXT DEFAULT 'a"));
  // Still finding a column shows that neither DROP TABLE text was carried out.
  EXPECT_TRUE(*has_column(db, "id"));
}

// The version is a signed 32-bit number in the file header, so a negative value must come back
// with its sign.
TEST_F(StoreTest, TheUserVersionIsReadAndWritten) {
  sqlite::Connection db = open_store();
  EXPECT_EQ(*user_version(db), 0);
  ASSERT_TRUE(set_user_version(db, 3));
  EXPECT_EQ(*user_version(db), 3);
  ASSERT_TRUE(set_user_version(db, -2));
  EXPECT_EQ(*user_version(db), -2);
}

// VINTREL_HOME decides the folder when it holds usable text. Unset, empty or not valid Unicode, it
// is passed over without an error and the application data folder is used. Each variable is set in
// a block of its own so that one case does not reach into the next.
TEST_F(StoreTest, TheDatabaseLiesInVintrelHomeOrTheApplicationDataFolder) {
  const std::filesystem::path app_data = dir_.path() / ".config" / "kelvane";
  EXPECT_EQ(*session_db_path(), app_data / "kelvane.db");
  {
    ScopedEnv home("VINTREL_HOME", (dir_.path() / "engine").string());
    EXPECT_EQ(*session_db_path(), dir_.path() / "engine" / "kelvane.db");
  }
  {
    ScopedEnv empty("VINTREL_HOME", "");
    EXPECT_EQ(*session_db_path(), app_data / "kelvane.db");
  }
  {
    // The byte 0xff occurs nowhere in valid UTF-8.
    ScopedEnv not_unicode("VINTREL_HOME", "/tmp/\xff");
    EXPECT_EQ(*session_db_path(), app_data / "kelvane.db");
  }
  {
    // Without HOME the application home falls back to the password database.
    ScopedEnv no_home("HOME", std::nullopt);
    // The real home folder differs between machines, so the expected path is computed by
    // app_data_dir() while HOME is still unset.
    EXPECT_EQ(*session_db_path(), app_home::app_data_dir() / "kelvane.db");
  }
}

// A database is first created in the data folder, so that a choice based on which file exists
// would pick the wrong one. The file appearing under "vh" shows that the variable alone decides.
TEST_F(StoreTest, OpenDbUsesVintrelHomeEvenWhenTheDataFolderHasADatabase) {
  const std::filesystem::path app_data = dir_.path() / ".config" / "kelvane";
  std::filesystem::create_directories(app_data);
  { sqlite::Connection data = open_store(app_data / "kelvane.db"); }
  std::filesystem::create_directories(dir_.path() / "vh");
  ScopedEnv home("VINTREL_HOME", (dir_.path() / "vh").string());
  auto db = open_db();
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "vh" / "kelvane.db"));
}

TEST_F(StoreTest, OpenDbReportsTheDatabaseErrorAsItsMessage) {
  // SQLite creates a missing file but not a missing folder, so this open is sure to fail.
  auto db = open_db(dir_.path() / "missing" / "kelvane.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(), "unable to open database file");
}

// Eight threads race to set up one new file, and none may see a lock error or a half-made schema.
TEST_F(StoreTest, ThreadsOpeningOneNewFileAllSucceed) {
  std::vector<std::string> errors(8);
  {
    // The threads join when this vector leaves its block, so the errors are read only after the
    // last one is written. Each thread writes its own element and the vector does not grow, so no
    // lock is needed. The index is captured by value because the loop goes on changing it.
    std::vector<std::jthread> openers;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      openers.emplace_back([&, i] {
        auto db = open(db_path());
        if (!db) errors[i] = db.error().message;
      });
    }
  }
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  sqlite::Connection db = open_store();
  EXPECT_EQ(columns_of(db), kAllColumns);
}

// What one process remembers about paths is unknown to the other, so only the locks on the file
// can keep the two set-ups apart. Forty files give the two children forty chances to meet in the
// middle of one.
TEST_F(StoreTest, TwoProcessesOpeningTheSameNewFilesAtOnceBothSucceed) {
  constexpr int kFiles = 40;
  const std::string folder = dir_.path().string();
  std::vector<testing::ChildResult> results(2);
  {
    std::vector<std::jthread> children;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // run_program returns the exit code, so it waits for its child. Two threads are needed for
      // the children to run side by side.
      children.emplace_back([&, i] {
        results[i] = testing::run_program(
            {test_paths::kOpenChild, folder, std::to_string(kFiles), "child" + std::to_string(i)},
            {}, "", dir_.path());
      });
    }
  }
  for (const auto& result : results) EXPECT_EQ(result.exit_code, 0) << result.err;
  for (int i = 0; i < kFiles; ++i) {
    // A raw connection is used for the check, since open_store() would run the set-up itself and
    // could repair what the children left incomplete.
    sqlite::Connection db = raw(dir_.path() / ("db-" + std::to_string(i) + ".db"));
    EXPECT_EQ(columns_of(db), kAllColumns);
    // Each child leaves its name as a key, so both names prove that both wrote to this file. The
    // exact match also means that the set-up stores no key of its own here.
    EXPECT_EQ(texts(db, "SELECT key FROM store_meta ORDER BY key"),
              (std::vector<std::string>{"child0", "child1"}));
  }
}

// Beginning a transaction takes the write lock at once, which is why the second begin fails and
// not a later statement. The test takes about five seconds, the length of the busy time-out.
TEST_F(StoreTest, AWriterHoldingTheLockPastTheBusyTimeOutMakesTheNextOneFailBusy) {
  sqlite::Connection holder = open_store();
  sqlite::Connection waiter = open_store();
  auto held = sqlite::Transaction::begin(holder);
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  auto blocked = sqlite::Transaction::begin(waiter);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, sqlite::ErrorKind::Busy);
  EXPECT_EQ(blocked.error().message, "database is locked");
  // The limit lies 100 ms below the time-out of 5000 ms to allow for inexact waiting, yet still
  // rules out an immediate failure.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  // A reader is not held up by the writer.
  EXPECT_EQ(number(waiter, "SELECT count(*) FROM sessions"), 0);
  // The commit frees the lock, and the same connection that failed before can then begin. A Busy
  // error leaves it usable.
  ASSERT_TRUE(held->commit());
  EXPECT_TRUE(sqlite::Transaction::begin(waiter));
}

}  // namespace
}  // namespace kelvane::session_store
