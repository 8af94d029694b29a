/*
 * Checks the record of a running turn, which lets a later process notice that the turn was cut
 * off. mark_inflight writes one row per session, read_inflight returns it, and the clear functions
 * delete it once the turn is over or dealt with. insert_abandoned_turn_row then enters an
 * interrupted turn in turn_telemetry under the session's next turn id. Failed writes are printed
 * and not passed to the caller, whereas a failed read is silent and gives no record.
 */
#include "app/kernel_host/telemetry/inflight.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/database.h"
#include "app/session_store/database.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/test_paths.h"

namespace kelvane::telemetry {
namespace {

using Names = std::vector<std::string>;
using kelvane::testing::ScopedEnv;

// Turns a row into one line of text. Without COALESCE a single NULL column would make the whole
// line NULL.
constexpr sqlite::Sql kInflightRows =
    "SELECT session_id || '|' || user_text || '|' || started_at || '|' || "
    "COALESCE(pre_turn_git_sha, 'NULL') || '|' || COALESCE(pre_turn_dirty, 'NULL') || '|' || "
    "COALESCE(abandoned_reported_at, 'NULL') FROM inflight_turn ORDER BY session_id";

// Some neighbouring columns are joined without a separator to keep the lines short: rounds 1 with
// used_tokens, context_window and new_messages at 0 reads "1000".
constexpr sqlite::Sql kTurnRows =
    "SELECT session_id || '|' || turn_id || '|' || started_at || '|' || ended_at || '|' || "
    "duration_ms || '|' || stop_reason || '|' || rounds || used_tokens || context_window || "
    "new_messages || '|' || COALESCE(model, 'NULL') || '|' || COALESCE(provider, 'NULL') || '|' "
    "|| COALESCE(provider_host, 'NULL') || COALESCE(sorbel_plan, 'NULL') || "
    "COALESCE(account_id, 'NULL') || '|' || input_tokens || output_tokens || cached_tokens || "
    "'|' || is_project || '|' || is_new || '|' || tool_call_count || no_tool_turn || "
    "image_count || '|' || COALESCE(sb_request_id, 'NULL') FROM turn_telemetry ORDER BY "
    "session_id, turn_id";

class InflightTest : public TelemetryTest {
 protected:
  // Valid as long as the test does not advance clock_.
  std::string start_text() const { return std::to_string(kNowMs); }
};

TEST_F(InflightTest, ATurnStartIsRecordedAndReadBack) {
  mark_inflight("s1", "修复构建失败", std::string("9f3c2e1"), true, clock_);
  mark_inflight("s2", "plain start", std::nullopt, std::nullopt, clock_);
  sqlite::Connection db = raw();
  EXPECT_EQ(texts(db, kInflightRows),
            (Names{"s1|修复构建失败|" + start_text() + "|9f3c2e1|1|NULL",
                   "s2|plain start|" + start_text() + "|NULL|NULL|NULL"}));
  // The dirty flag goes in as a bool and comes back as a number: true reads as 1.
  EXPECT_EQ(read_inflight("s1"), (InflightTurn{"修复构建失败", kNowMs, "9f3c2e1", 1}));
  EXPECT_EQ(read_inflight("s2"), (InflightTurn{"plain start", kNowMs, std::nullopt, std::nullopt}));
  // A clean tree is stored as 0 and stays distinct from an unknown state, which is NULL.
  mark_inflight("s3", "clean tree", std::nullopt, false, clock_);
  EXPECT_EQ(read_inflight("s3")->pre_turn_dirty, 0);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(InflightTest, ALongUserTextIsStoredClipped) {
  mark_inflight("s1", std::string(800, 'x'), std::nullopt, std::nullopt, clock_);
  EXPECT_EQ(read_inflight("s1")->user_text, std::string(500, 'x') + "…");
}

TEST_F(InflightTest, ASecondStartReplacesTheRecordAndItsReportedMark) {
  mark_inflight("s1", "first", std::string("aaa"), true, clock_);
  {
    sqlite::Connection db = raw();
    // Pretends the first turn was already reported as abandoned, so the test can see that a new
    // start wipes this mark.
    exec(db, "UPDATE inflight_turn SET abandoned_reported_at = 42");
  }
  // Moves the clock so that the second start time differs, by 3000 ms, from the first.
  clock_.advance(std::chrono::seconds(3));
  mark_inflight("s1", "second", std::nullopt, std::nullopt, clock_);
  sqlite::Connection db = raw();
  // The sha "aaa" and the dirty flag are gone too: the row is replaced as a whole, not merged with
  // the old one.
  EXPECT_EQ(texts(db, kInflightRows),
            Names{"s1|second|" + std::to_string(kNowMs + 3000) + "|NULL|NULL|NULL"});
}

TEST_F(InflightTest, ClearingDeletesTheRecordAndAConditionalClearOnlyAnUntouchedOne) {
  struct Case {
    std::string_view name;
    std::function<void()> clear;
    bool kept;
  };
  // The conditional clear wants the exact start time; one millisecond either way keeps the row.
  // This protects a newer turn's record from a clear meant for an older one.
  const Case cases[] = {
      {"clear", [] { clear_inflight("s1"); }, false},
      {"clear_if with the row's start", [] { clear_inflight_if("s1", kNowMs); }, false},
      {"clear_if with an earlier start", [] { clear_inflight_if("s1", kNowMs - 1); }, true},
      {"clear_if with a later start", [] { clear_inflight_if("s1", kNowMs + 1); }, true},
      {"clear of another session", [] { clear_inflight("s2"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the row afresh for each case, whether the case before kept or deleted it. The clock
    // stands still, so its start is kNowMs.
    mark_inflight("s1", "turn", std::nullopt, std::nullopt, clock_);
    c.clear();
    EXPECT_EQ(read_inflight("s1").has_value(), c.kept);
  }
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(InflightTest, ReadingARecordThatIsMissingOrUnreadableGivesNoneSilently) {
  struct Case {
    std::string_view name;
    sqlite::Sql row;
  };
  // SQLite keeps a text or blob that does not convert to the column's type, so such rows can exist
  // and the reader must cope with them.
  const Case cases[] = {
      {"no row", "SELECT 1"},
      {"start time not a number",
       "INSERT INTO inflight_turn (session_id, user_text, started_at) VALUES ('s1', 't', 'x')"},
      {"dirty flag not a number",
       "INSERT INTO inflight_turn (session_id, user_text, started_at, pre_turn_dirty) VALUES "
       "('s1', 't', 5, 'yes')"},
      {"blob text",
       "INSERT INTO inflight_turn (session_id, user_text, started_at) VALUES ('s1', x'00', 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creates the tables first, since the raw connection used for the insert does not set them up.
    ASSERT_TRUE(open_telemetry_db());
    sqlite::Connection db = raw();
    exec(db, "DELETE FROM inflight_turn");
    exec(db, c.row);
    EXPECT_EQ(read_inflight("s1"), std::nullopt);
  }
  {
    // A database that cannot be opened also reads as no record, and again without a printed line.
    const auto file = dir_.write("not-a-folder", "");
    ScopedEnv vintrel_home("VINTREL_HOME", file.string());
    EXPECT_EQ(read_inflight("s1"), std::nullopt);
  }
  EXPECT_TRUE(logs_.lines().empty());
}

// The row written at turn start by a process that then dies is what the next process finds.
TEST_F(InflightTest, ARecordLeftByAProcessKilledInItsTurnIsFoundAfterTheRestart) {
  {
    // A file in write-ahead-log mode, as the session store leaves it.
    auto store = session_store::open(db_path());
    ASSERT_TRUE(store) << store.error().message;
  }
  // The child is given this test's folder as VINTREL_HOME, so it writes to the database that is
  // read below.
  const testing::ChildResult child = testing::run_program(
      {test_paths::kInflightChild, "s1", "继续上次的任务"},
      {"VINTREL_HOME=" + dir_.path().string(), "HOME=" + dir_.path().string()}, "", dir_.path());
  EXPECT_EQ(child.exit_code, -1) << child.err;  // killed, not exited
  EXPECT_EQ(child.err, "");
  std::optional<InflightTurn> found = read_inflight("s1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user_text, "继续上次的任务");
  // The sha and the dirty flag are fixed in the child program; only the session and the text come
  // from its arguments.
  EXPECT_EQ(found->pre_turn_git_sha, "0123abcd");
  EXPECT_EQ(found->pre_turn_dirty, 1);
  // The child passes no clock, so its start time cannot be known exactly.
  EXPECT_GT(found->started_at, 0);
  // Once the interrupted turn is dealt with, the record goes.
  clear_inflight_if("s1", found->started_at);
  // The conditional clear was given the start time just read, so it matches the row and deletes
  // it.
  EXPECT_EQ(read_inflight("s1"), std::nullopt);
}

TEST_F(InflightTest, AnAbandonedTurnGetsTheSessionsNextTurnId) {
  auto db = open_telemetry_db();
  ASSERT_TRUE(db) << db.error().message;
  // The existing turn has id 4 on purpose: the next id must be 5, while counting the session's
  // rows would give 2.
  exec(*db, "INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, duration_ms, "
            "stop_reason, rounds, used_tokens, context_window, new_messages) VALUES "
            "('s1', 4, 1, 2, 1, 'EndTurn', 1, 0, 0, 0)");
  insert_abandoned_turn_row(*db, "s1", 5000, std::string("glm-4.6"), std::string("sorbel"), true);
  insert_abandoned_turn_row(*db, "s2", 6000, std::nullopt, std::nullopt, false);
  // An abandoned turn ends when it started, so its duration is 0. Session s2 has no turns yet and
  // begins at 1, unaffected by those of s1.
  EXPECT_EQ(texts(*db, kTurnRows),
            (Names{"s1|4|1|2|1|EndTurn|1000|NULL|NULL|NULLNULLNULL|000|0|0|000|NULL",
                   "s1|5|5000|5000|0|Abandoned|0000|glm-4.6|sorbel|NULLNULLNULL|000|1|0|000|NULL",
                   "s2|1|6000|6000|0|Abandoned|0000|NULL|NULL|NULLNULLNULL|000|0|1|000|NULL"}));
  EXPECT_FALSE(db->in_transaction());
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(InflightTest, AFailingOpenSchemaOrWriteIsPrintedAndNeverReachesTheCaller) {
  struct Case {
    std::string_view name;
    std::function<void()> call;
    std::string_view open_failed;
    std::string_view schema_failed;
    std::string_view write_failed;
    sqlite::Sql refuse_write;
  };
  // Each entry pairs a call with its own three messages and with a trigger that refuses just the
  // statement the call makes: an insert for marking, a delete for clearing.
  const Case cases[] = {
      {"mark_inflight", [&] { mark_inflight("s1", "t", std::nullopt, std::nullopt, clock_); },
       "[telemetry] inflight 打开库失败：", "[telemetry] inflight 建表失败：",
       "[telemetry] inflight 写入失败：",
       "CREATE TRIGGER refuse BEFORE INSERT ON inflight_turn BEGIN SELECT RAISE(ABORT, "
       "'refused'); END"},
      {"clear_inflight", [] { clear_inflight("s1"); }, "[telemetry] clear_inflight 打开库失败：",
       "[telemetry] clear_inflight 建表失败：", "[telemetry] clear_inflight 删除失败：",
       "CREATE TRIGGER refuse BEFORE DELETE ON inflight_turn BEGIN SELECT RAISE(ABORT, "
       "'refused'); END"},
      {"clear_inflight_if", [] { clear_inflight_if("s1", kNowMs); },
       "[telemetry] clear_inflight_if 打开库失败：", "[telemetry] clear_inflight_if 建表失败：",
       "[telemetry] clear_inflight_if 删除失败：",
       "CREATE TRIGGER refuse BEFORE DELETE ON inflight_turn BEGIN SELECT RAISE(ABORT, "
       "'refused'); END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prepared row's start time has to equal kNowMs. Otherwise clear_inflight_if would match
    // no row, the delete trigger would not fire and no write failure would be printed.
    const Names lines = failing_calls(
        c.call,
        "INSERT INTO inflight_turn (session_id, user_text, started_at) VALUES ('s1', 't', "
        "1700000000123)",
        c.refuse_write, [](sqlite::Connection& db) {
          // The refused statement changed nothing.
          EXPECT_EQ(texts(db, "SELECT session_id || ':' || user_text FROM inflight_turn"),
                    Names{"s1:t"});
        });
    // The lines come in the order open, schema, write, each with the prefix of the function called
    // and SQLite's own message after it.
    EXPECT_EQ(lines, (Names{std::string(c.open_failed) + "unable to open database file",
                            std::string(c.schema_failed) + "no such column: session_id",
                            std::string(c.write_failed) + "refused"}));
  }
}

TEST_F(InflightTest, AnAbandonedTurnInsideTheCallersTransactionCommitsWithIt) {
  auto db = open_telemetry_db();
  ASSERT_TRUE(db);
  {
    // The caller already holds a transaction, and SQLite does not allow a second BEGIN inside it,
    // so the insert has to join this one.
    auto tx = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx);
    insert_abandoned_turn_row(*db, "s1", 5000, std::nullopt, std::nullopt, false);
    // The insert must leave the commit to the caller; had it ended the transaction itself, the
    // commit below would have nothing to finish.
    ASSERT_TRUE(db->in_transaction());
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(number(*db, "SELECT count(*) FROM turn_telemetry WHERE stop_reason = 'Abandoned'"), 1);
  EXPECT_TRUE(logs_.lines().empty());
}

// Without a readable next turn id nothing is written: turn 1 as a fall-back would replace the
// session's real first turn.
TEST_F(InflightTest, AnUnreadableNextTurnIdWritesNothing) {
  auto db = open_telemetry_db();
  ASSERT_TRUE(db);
  // The id 4.5 is stored as a real number, so the next id would be 5.5, which cannot be read as an
  // integer.
  exec(*db, "INSERT INTO turn_telemetry (session_id, turn_id, started_at, ended_at, duration_ms, "
            "stop_reason, rounds, used_tokens, context_window, new_messages) VALUES "
            "('s1', 1, 1, 2, 1, 'EndTurn', 1, 0, 0, 0), "
            "('s1', 4.5, 3, 4, 1, 'EndTurn', 1, 0, 0, 0)");
  insert_abandoned_turn_row(*db, "s1", 5000, std::nullopt, std::nullopt, false);
  // Both earlier turns are still there and no abandoned row has joined them.
  EXPECT_EQ(texts(*db, "SELECT stop_reason FROM turn_telemetry ORDER BY turn_id"),
            (Names{"EndTurn", "EndTurn"}));
  EXPECT_EQ(logs_.count("[telemetry] abandoned 轮行写入失败：invalid column type"), 1u);
}

TEST_F(InflightTest, AFailingAbandonedTurnWriteIsPrinted) {
  auto db = open_telemetry_db();
  ASSERT_TRUE(db);
  // RAISE(ABORT) undoes the refused insert and hands its text to the caller as the error message.
  exec(*db, "CREATE TRIGGER refuse BEFORE INSERT ON turn_telemetry BEGIN SELECT RAISE(ABORT, "
            "'refused'); END");
  insert_abandoned_turn_row(*db, "s1", 5000, std::nullopt, std::nullopt, false);
  EXPECT_EQ(logs_.lines(), Names{"[telemetry] abandoned 轮行写入失败：refused"});
  EXPECT_EQ(number(*db, "SELECT count(*) FROM turn_telemetry"), 0);
  // The connection must be usable afterwards: a transaction left open would hold up the next
  // writer.
  EXPECT_FALSE(db->in_transaction());
}

}  // namespace
}  // namespace kelvane::telemetry
