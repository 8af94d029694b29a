/*
 * Checks the base the telemetry recorders stand on: where the database file lies, how it is opened
 * and set up, and how values are clipped, converted and written. Opening goes through
 * open_telemetry_db, which reports a failed step to its caller, while open_recorder_db turns that
 * failure into a printed line. The raw connections go around this set-up, so a test can damage or
 * inspect the file without triggering the upkeep it is checking.
 */
#include "app/kernel_host/telemetry/database.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"

namespace kelvane::telemetry {
namespace {

using kelvane::testing::ScopedEnv;

class DatabaseTest : public TelemetryTest {};

TEST_F(DatabaseTest, TheDatabaseLiesInVintrelHomeElseInTheApplicationDataFolder) {
  struct Case {
    std::string_view name;
    std::optional<std::string> vintrel_home;
    std::filesystem::path expected;
  };
  const std::filesystem::path home = dir_.path();
  // An unusable value falls back like a missing one. The byte 0xff cannot occur in UTF-8, so that
  // case ends in the application data folder under HOME.
  const Case cases[] = {
      {"set", "/srv/engine home", "/srv/engine home/kelvane.db"},
      {"empty: counts as unset", "", home / ".config/kelvane/kelvane.db"},
      {"not UTF-8: ignored", std::string("/srv/\xff"), home / ".config/kelvane/kelvane.db"},
      {"unset", std::nullopt, home / ".config/kelvane/kelvane.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv vintrel_home("VINTREL_HOME", c.vintrel_home);
    auto path = app_db_path();
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, c.expected);
  }
}

TEST_F(DatabaseTest, TextsLongerThanFiveHundredCharactersAreClipped) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string expected;
  };
  // 500 characters of three bytes each make 1500 bytes. A limit counted in bytes would cut this
  // text, while the limit in characters leaves it whole.
  std::string chinese_500;
  for (int i = 0; i < 500; ++i) chinese_500 += "字";
  // The ellipsis comes on top of the limit: 501 letters become 500 letters and one "…", so a
  // clipped text is 501 characters long.
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly 500", std::string(500, 'a'), std::string(500, 'a')},
      {"501", std::string(501, 'a'), std::string(500, 'a') + "…"},
      {"800", std::string(800, 'b'), std::string(500, 'b') + "…"},
      {"500 three-byte characters", chinese_500, chinese_500},
      {"cut between characters, not bytes", chinese_500 + "字字", chinese_500 + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip_telemetry_text(c.text), c.expected);
  }
}

TEST_F(DatabaseTest, TheTimeIsWallClockMillisecondsAndZeroBeforeTheEpoch) {
  EXPECT_EQ(now_ms(clock_), kNowMs);
  // Five milliseconds before the epoch would be -5. The result is held at 0, so no negative time
  // is stored.
  const vintrel::ManualClock before_epoch{vintrel::WallTime(std::chrono::milliseconds(-5))};
  EXPECT_EQ(now_ms(before_epoch), 0);
}

TEST_F(DatabaseTest, ATelemetryConnectionCreatesTheFileAndSetsNoPragma) {
  auto db = open_telemetry_db();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  // SQLite's own default is not to wait at all, so the 5000 milliseconds are set for this
  // connection. Foreign keys stay off.
  EXPECT_EQ(number(*db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(number(*db, "PRAGMA foreign_keys"), 0);
  EXPECT_EQ(number(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'inflight_turn'"), 1);
}

TEST_F(DatabaseTest, TheUpkeepRunsOncePerFileAndAgainForAFileThatWasRemoved) {
  // Looks through a raw connection, since opening by way of the telemetry could itself put the
  // table back.
  const auto has_hook_audit = [this] {
    sqlite::Connection db = raw();
    return number(db, "SELECT count(*) FROM sqlite_master WHERE name = 'hook_audit'");
  };
  ASSERT_TRUE(open_telemetry_db());
  {
    sqlite::Connection db = raw();
    // The dropped table is the probe: a second run of the upkeep would create it again.
    exec(db, "DROP TABLE hook_audit");
    // A session save holding the write lock: a later telemetry connection does not wait for it.
    sqlite::Connection saving = raw();
    // Takes the write lock at once, without waiting for a first write. A set-up that wrote here
    // would be blocked by it.
    exec(saving, "BEGIN IMMEDIATE");
    auto again = open_telemetry_db();
    ASSERT_TRUE(again) << again.error().message;
    exec(saving, "COMMIT");
  }
  EXPECT_EQ(has_hook_audit(), 0) << "the upkeep ran once";

  // The side files go with the database, because a leftover write-ahead log does not belong to a
  // new file. Those that do not exist are skipped through the error code.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(db_path().string() + suffix, ignored);
  }
  ASSERT_TRUE(open_telemetry_db());
  EXPECT_EQ(has_hook_audit(), 1) << "a new file is set up again";
}

TEST_F(DatabaseTest, LocalAndCommandLineProvidersAreNotRecorded) {
  struct Case {
    std::optional<std::string> provider;
    bool unrecorded;
  };
  // The prefix is matched without regard to case, at the start and including its slash. So "CLI/y"
  // is left out, while "localhost/x", plain "cli" and "sorbel/cli/x" are recorded.
  const Case cases[] = {
      {"local/llama", true},   {"Local/x", true}, {"CLI/y", true},        {"cli/", true},
      {std::nullopt, false},   {"openai", false}, {"localhost/x", false}, {"my-local/x", false},
      {"sorbel/cli/x", false}, {"cli", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider.value_or("(none)"));
    EXPECT_EQ(is_unrecorded_provider(c.provider), c.unrecorded);
  }
}

TEST_F(DatabaseTest, AFailedSetUpIsPrintedWithTheRecordersOwnMessage) {
  const RecorderMessages messages{"x 打开库失败：", "x 建表失败："};
  {
    // The database's folder is a file: nothing can be opened there.
    const auto file = dir_.write("not-a-folder", "");
    // The database path now runs through a regular file, so the open step fails before any schema
    // work.
    ScopedEnv vintrel_home("VINTREL_HOME", file.string());
    auto failed = open_telemetry_db();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, SetupStep::Open);
    EXPECT_FALSE(open_recorder_db(messages));
    // Two opens failed but one line is expected: open_telemetry_db only returns its error, and the
    // printing is done by open_recorder_db.
    EXPECT_EQ(logs_.lines(),
              std::vector<std::string>{"[telemetry] x 打开库失败：unable to open database file"});
  }
  {
    sqlite::Connection db = raw();
    // A table of this name without session_id is already there, so the file opens and the set-up
    // then fails in the schema step.
    exec(db, "CREATE TABLE tool_telemetry (call_id TEXT)");
    auto failed = open_telemetry_db();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, SetupStep::Schema);
    EXPECT_FALSE(open_recorder_db());
    EXPECT_EQ(logs_.count("[telemetry] 建表失败：no such column: session_id"), 1u);
  }
}

TEST_F(DatabaseTest, ValuesAreBoundInOrderAndCountersDoNotWrap) {
  sqlite::Connection db = raw();
  exec(db, "CREATE TABLE t (a, b, c, d)");
  const std::optional<std::string> absent;
  // flag(true) is stored as 1 and the absent text as NULL. The counter's 2^64 - 1 does not fit
  // SQLite's signed integer and is held at 2^63 - 1 instead of turning into -1.
  ASSERT_TRUE(write_row(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4)",
                        {std::string_view("x"), flag(true), optional_text(absent),
                         counter(std::numeric_limits<std::uint64_t>::max())}));
  // COALESCE is needed because joining a NULL with || would make the whole line NULL.
  EXPECT_EQ(texts(db, "SELECT a || ':' || b || ':' || COALESCE(c, 'NULL') || ':' || d FROM t"),
            std::vector<std::string>{"x:1:NULL:9223372036854775807"});
  EXPECT_FALSE(db.in_transaction());
  // A failing statement leaves no transaction open.
  EXPECT_FALSE(write_row(db, "INSERT INTO missing VALUES (?1)", {std::int64_t{1}}));
  EXPECT_FALSE(db.in_transaction());
}

}  // namespace
}  // namespace kelvane::telemetry
