// The exporter's positions on a real `kelvane.db`: the cursor operations, which sources exist
// and the columns added to old tables, the advancing rule, the queue purge and the one report of
// turns an earlier run left in flight.
#include "app/kernel_host/telemetry_export/sources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/database.h"
#include "app/kernel_host/telemetry_export/export_config.h"
#include "tests/app/kernel_host/telemetry_export/export_fixture.h"

namespace kelvane::telemetry_export {
namespace {

class SourcesTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    sqlite::Connection db = raw();
    ASSERT_TRUE(create_cursor_table(db));
  }

  static void add_tools(sqlite::Connection& db, int count) {
    for (int i = 0; i < count; ++i) {
      exec(db, "INSERT INTO tool_telemetry (session_id, call_id, tool, started_at, duration_ms, "
               "is_error, output_len, sensitive) VALUES ('s', lower(hex(randomblob(8))), 't', 0, "
               "0, 0, 0, 0)");
    }
  }
};

TEST_F(SourcesTest, CursorsStoreWhatTheyAreGivenAndReadZeroWhenMissing) {
  sqlite::Connection db = raw();
  EXPECT_EQ(get_cursor(db, "turn_telemetry"), 0);
  ASSERT_TRUE(set_cursor(db, "turn_telemetry", 9));
  ASSERT_TRUE(set_cursor(db, "turn_telemetry", 4));
  EXPECT_EQ(get_cursor(db, "turn_telemetry"), 4);
  exec(db, "UPDATE telemetry_export_cursor SET last_rowid = 'x'");
  EXPECT_EQ(get_cursor(db, "turn_telemetry"), 0);
}

TEST_F(SourcesTest, MissingTablesAreReportedAndOldTablesGainTheirColumns) {
  sqlite::Connection db = raw();
  exec(db, "DROP TABLE goal_telemetry");
  exec(db, "ALTER TABLE turn_telemetry DROP COLUMN todo_open_at_end");
  auto present = prepare_source_tables(db);
  ASSERT_TRUE(present) << present.error().message;
  const SourceTables expected = {true, true, true, true, false, true, true};
  EXPECT_EQ(*present, expected);
  EXPECT_EQ(columns_of(db, "turn_telemetry").back(), "todo_open_at_end");
  EXPECT_TRUE(texts(db, "SELECT name FROM sqlite_master WHERE name = 'goal_telemetry'").empty());
}

TEST_F(SourcesTest, ThePurgeDeletesUpToTheDeliveredRowAndRestartsAnEmptyQueue) {
  struct Case {
    std::string_view name;
    std::string_view table;
    int rows;
    std::int64_t largest;
    std::vector<std::string> left;  // rowids still queued
    std::int64_t cursor;
  };
  const Case cases[] = {
      {"part of the tool queue", "tool_telemetry", 12, 9, {"10", "11", "12"}, 9},
      {"all of the tool queue", "tool_telemetry", 3, 3, {}, 0},
      {"a name that is no queue", "turn_telemetry", 2, 2, {"1", "2"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite::Connection db = raw();
    exec(db, "DELETE FROM tool_telemetry");
    exec(db, "DELETE FROM telemetry_export_cursor");
    exec(db, "DELETE FROM sqlite_sequence");
    add_tools(db, c.rows);
    // SQLite numbers rows from 1 again in a table emptied without AUTOINCREMENT.
    ASSERT_TRUE(purge_exported_queue_rows(db, c.table, c.largest));
    EXPECT_EQ(texts(db, "SELECT rowid FROM tool_telemetry ORDER BY rowid"), c.left);
    EXPECT_EQ(get_cursor(db, "tool_telemetry"), c.cursor);
  }
}

TEST_F(SourcesTest, AnEmptiedAppQueueExportsTheNextEventAgain) {
  sqlite::Connection db = raw();
  exec(db, "INSERT INTO app_telemetry VALUES ('a', 'open', 1, NULL, '{}')");
  exec(db, "INSERT INTO app_telemetry VALUES ('b', 'open', 2, NULL, '{}')");
  Delivered delivered;
  delivered.largest[static_cast<std::size_t>(Source::App)] = 2;
  ASSERT_TRUE(advance_positions(db, delivered));
  EXPECT_EQ(get_cursor(db, "app_telemetry"), 0);
  exec(db, "INSERT INTO app_telemetry VALUES ('c', 'open', 3, NULL, '{}')");
  EXPECT_EQ(texts(db, "SELECT dedup_key FROM app_telemetry WHERE rowid > 0"),
            std::vector<std::string>{"c"});
}

TEST_F(SourcesTest, AdvancingMovesEachSourceByItsOwnRule) {
  sqlite::Connection db = raw();
  add_tools(db, 3);
  Delivered delivered;
  delivered.largest[static_cast<std::size_t>(Source::Turn)] = 4;
  delivered.turn_highest_rowid = 6;
  delivered.largest[static_cast<std::size_t>(Source::Tool)] = 2;
  delivered.largest[static_cast<std::size_t>(Source::Hook)] = 8;
  ASSERT_TRUE(advance_positions(db, delivered));
  EXPECT_EQ(get_cursor(db, "turn_telemetry"), 6);
  EXPECT_EQ(get_cursor(db, "tool_telemetry"), 2);
  EXPECT_EQ(get_cursor(db, "hook_audit"), 8);
  // No rows of a source: no cursor row for it.
  EXPECT_TRUE(
      texts(db, "SELECT source FROM telemetry_export_cursor WHERE source = 'goal_telemetry'")
          .empty());
  EXPECT_EQ(texts(db, "SELECT rowid FROM tool_telemetry"), std::vector<std::string>{"3"});

  ASSERT_TRUE(advance_empty_pass(db, 5));
  EXPECT_EQ(get_cursor(db, "turn_telemetry"), 6);
  ASSERT_TRUE(advance_empty_pass(db, 7));
  EXPECT_EQ(get_cursor(db, "turn_telemetry"), 7);
}

TEST_F(SourcesTest, TurnsLeftInFlightAreReportedOnce) {
  {
    sqlite::Connection db = raw();
    exec(db, "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, model TEXT, kind TEXT, "
             "provider TEXT)");
    exec(db, "INSERT INTO sessions VALUES ('s-a', 'm-a', 'project', NULL)");
    exec(db, "INSERT INTO sessions VALUES ('s-b', 'm-b', 'general', 'byok')");
    for (const sqlite::Sql insert :
         {sqlite::Sql("INSERT INTO inflight_turn (session_id, user_text, started_at) VALUES "
                      "('s-a', 'hi', 1700000000000)"),
          sqlite::Sql("INSERT INTO inflight_turn (session_id, user_text, started_at) VALUES "
                      "('s-b', 'hi', 1700000000100)"),
          sqlite::Sql("INSERT INTO inflight_turn (session_id, user_text, started_at) VALUES "
                      "('s-c', 'hi', 1800000000000)")}) {
      exec(db, insert);
    }
  }
  report_abandoned_inflight_turns(clock_);
  sqlite::Connection db = raw();
  EXPECT_EQ(
      texts(db, "SELECT event_id || ':' || json_extract(payload_json, '$.stuck_ms') FROM "
                "app_telemetry ORDER BY rowid"),
      (std::vector<std::string>{"turn_abandoned:123", "turn_abandoned:23", "turn_abandoned:0"}));
  EXPECT_EQ(texts(db, "SELECT session_id || '|' || stop_reason || '|' || COALESCE(provider, "
                      "'NULL') || '|' || is_project FROM turn_telemetry ORDER BY rowid"),
            (std::vector<std::string>{"s-a|Abandoned|sorbel|1", "s-b|Abandoned|byok|0",
                                      "s-c|Abandoned|NULL|0"}));
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM inflight_turn WHERE abandoned_reported_at = "
                       "1700000000123"),
            3);
  EXPECT_NE(export_log().find("abandoned_turns reported=3 （残留 inflight 轮已写 turn_abandoned "
                              "事件行）"),
            std::string::npos);

  report_abandoned_inflight_turns(clock_);
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM app_telemetry"), 3);
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM turn_telemetry"), 3);
}

}  // namespace
}  // namespace kelvane::telemetry_export
