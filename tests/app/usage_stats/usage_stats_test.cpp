// The usage view's watermark file below a HOME of the test's own, the local-midnight window in
// fixed POSIX time zones, and the row readers over a real SQLite database.
#include "app/usage_stats/usage_stats.h"

#include "app/usage_stats/snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
namespace usage_stats = kelvane::usage_stats;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScopedTimeZone;
using kelvane::testing::TempDir;

// The exact text ensure_watermark writes: two spaces of indent and no newline at the end. Its
// layout differs from the zero-holding files in the table, so comparing texts tells a rewritten
// file from one left alone.
constexpr std::string_view kZero = "{\n  \"watermark_ms\": 0\n}";

// Members are initialised in the order they are declared, so dir_ has to stay first: home_ and
// file_ are both built from its path.
class WatermarkTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  const stdfs::path file_ = dir_.path() / ".config" / "kelvane" / "usage_stats.json";

  std::string text() const { return kelvane::testing::read_file(file_); }
};

// The result is 0 in every row; what differs is whether the file is touched. It stays byte for
// byte only if it is a JSON object whose watermark_ms is the number 0. Even a valid positive
// watermark is replaced.
TEST_F(WatermarkTest, AnyFileButOneHoldingZeroIsWrittenWithZero) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> before;  // none: no file
    std::string_view after;
  };
  // The "no file" row comes first on purpose of the state it needs: in a fresh HOME the
  // .config/kelvane folder is missing too, so the call has to make the folder as well as the file.
  const Case cases[] = {
      {"no file", std::nullopt, kZero},
      {"zero kept as written", "{\"watermark_ms\":0}", "{\"watermark_ms\":0}"},
      {"zero among other keys kept", "{\"x\": 1, \"watermark_ms\": 0}",
       "{\"x\": 1, \"watermark_ms\": 0}"},
      {"a positive watermark", "{\"watermark_ms\": 1700000000000}", kZero},
      {"a negative watermark", "{\"watermark_ms\": -5}", kZero},
      {"an empty object", "{}", kZero},
      {"a watermark of another type", "{\"watermark_ms\": \"0\"}", kZero},
      {"not JSON", "{watermark", kZero},
      {"not an object", "[0]", kZero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The file of the row before must go, or a row with no file of its own would find the old one.
    // Removing a file that does not exist is no error.
    stdfs::remove(file_, ignored);
    if (c.before) (void)dir_.write(".config/kelvane/usage_stats.json", *c.before);
    const auto watermark = usage_stats::ensure_watermark();
    ASSERT_TRUE(watermark) << watermark.error();
    EXPECT_EQ(*watermark, 0);
    EXPECT_EQ(text(), c.after);
    // Nothing is moved aside, and a second call finds nothing to write.
    EXPECT_FALSE(stdfs::exists(file_.string() + ".corrupt"));
    // The modification time would give away a rewrite with identical content, which comparing the
    // text alone cannot show.
    const auto before_second = stdfs::last_write_time(file_);
    ASSERT_TRUE(usage_stats::ensure_watermark());
    EXPECT_EQ(stdfs::last_write_time(file_), before_second);
    EXPECT_EQ(text(), c.after);
  }
}

// A regular file occupies the folder's path, so the folder cannot be created and the call has to
// return an error with a message instead of a watermark of 0.
TEST_F(WatermarkTest, AFolderThatCannotBeMadeIsTheError) {
  (void)dir_.write(".config/kelvane", "a file where the folder should be");
  const auto watermark = usage_stats::ensure_watermark();
  ASSERT_FALSE(watermark);
  EXPECT_FALSE(watermark.error().empty());
}

// window_start_ms takes the local date of `now`, goes back `days` calendar days and returns that
// day's local midnight as UTC milliseconds. Days are counted by the calendar and not as blocks of
// 24 hours, which matters where a clock change lies in between.
TEST(WindowStartTest, LocalMidnightDaysBeforeTheLocalDate) {
  // "XXX3YYY2,...": three hours behind UTC, two in summer time, which begins on the second Sunday
  // of March at 00:00 (that midnight is skipped) and ends on the first Sunday of November at 01:00
  // (that midnight happens twice).
  constexpr std::string_view kJumpsAtMidnight = "XXX3YYY2,M3.2.0/0,M11.1.0/1";
  struct Case {
    std::string_view name;
    std::string_view zone;
    std::int64_t now;
    std::uint32_t days;
    std::int64_t start;
  };
  // In "UTC0", 1710506096789 is 2024-03-15 12:34:56.789, so zero days back gives 1710460800000,
  // that day's midnight, and six days back gives 518400000 less. POSIX offsets have their sign
  // reversed: "CST-8" is eight hours ahead of UTC, so 20:00 UTC on the 15th is already 04:00 on
  // the 16th, whose midnight was 16:00 UTC. Where the wanted midnight is skipped or doubled, `now`
  // itself comes back.
  const Case cases[] = {
      {"today in UTC", "UTC0", 1710506096789, 0, 1710460800000},
      {"six days before", "UTC0", 1710506096789, 6, 1709942400000},
      {"the heatmap's first day, across a leap day", "UTC0", 1710506096789, 370, 1678492800000},
      {"the local date, not UTC's", "CST-8", 1710532800000, 0, 1710518400000},
      {"a skipped midnight is now", kJumpsAtMidnight, 1710079200000, 0, 1710079200000},
      {"the day before it is not", kJumpsAtMidnight, 1710079200000, 1, 1709953200000},
      {"a doubled midnight is now", kJumpsAtMidnight, 1730646000000, 0, 1730646000000},
      {"the day after it is not", kJumpsAtMidnight, 1730732400000, 0, 1730689200000},
      {"a summer-time midnight", kJumpsAtMidnight, 1730646000000, 1, 1730512800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone must be in force before the call, and the guard lasts for one row, so every row is
    // computed in its own zone.
    const ScopedTimeZone zone{std::string(c.zone)};
    EXPECT_EQ(usage_stats::window_start_ms(c.now, c.days), c.start);
  }
}

// Comparing the dumped text, not parsed values, is what pins the order of the keys. watermark_ms
// and top_model are left out of the initialiser and show up as 0 and null.
TEST(UsageSnapshotJsonTest, KeysKeepTheirOrderAndAMissingTopModelIsNull) {
  usage_stats::UsageStatsSnapshot snapshot{.range_days = 7,
                                           .window_start_ms = 5,
                                           .tokens = 30,
                                           .session_count = 2,
                                           .message_count = 3,
                                           .active_days = 1,
                                           .streak_days = 1,
                                           .heatmap = {{"2024-03-15", 30, 4}},
                                           .daily_by_model = {{"2024-03-15", "m", 30}},
                                           .daily_activity = {{"2024-03-15", 2, 5}}};
  EXPECT_EQ(vintrel::json::dump(to_json(snapshot)),
            R"({"range_days":7,"watermark_ms":0,"window_start_ms":5,"tokens":30,)"
            R"("session_count":2,"message_count":3,"active_days":1,"streak_days":1,)"
            R"("top_model":null,"heatmap":[{"date":"2024-03-15","tokens":30,"level":4}],)"
            R"("daily_by_model":[{"date":"2024-03-15","model":"m","tokens":30}],)"
            R"("daily_activity":[{"date":"2024-03-15","turns":2,"tool_calls":5}]})");
  // Once set, the top model becomes an object in place of the null, and the name for unknown
  // models is written out like any other.
  snapshot.top_model =
      usage_stats::TopModel{.model = std::string(usage_stats::kUnknownModel), .percent = 67};
  EXPECT_EQ(vintrel::json::dump(to_json(snapshot)["top_model"]),
            R"({"model":"未知模型","percent":67})");
}

// These tests run the row readers on hand-written queries, without snapshot_at. db_ is optional
// because the connection is only opened in SetUp; being declared after dir_, it is destroyed
// before the folder is.
class RowReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = kelvane::sqlite::Connection::open(dir_.path() / "kelvane.db",
                                                    kelvane::sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error().message;
    db_.emplace(std::move(*opened));
    // The columns have no declared types, so SQLite stores each value with the type it was
    // inserted with. With a TEXT column the session id 7 would be turned into '7', and the row
    // meant to fail would be readable.
    ASSERT_TRUE(db_->execute(R"(
      CREATE TABLE turn_telemetry (session_id, started_at, model, input_tokens, output_tokens);
      CREATE TABLE chat_event_telemetry (session_id, started_at, kind);
      INSERT INTO chat_event_telemetry VALUES ('s1', 100, 'chat_send'), ('s1', 50, 'chat_send'),
                                              ('s2', 200, 'other');
    )"));
  }

  TempDir dir_;
  std::optional<kelvane::sqlite::Connection> db_;
};

// Tokens are read leniently and the key columns strictly. NULL, text and fractions count as 0
// tokens, so 2.5 gives 0 and not 2, while a session id that is no text or a missing start makes
// the whole row fail.
TEST_F(RowReaderTest, TurnRowsReadTokensLeniently) {
  struct Case {
    std::string_view name;
    kelvane::sqlite::Sql insert;
    std::optional<usage_stats::TurnRow> row;  // none: the read fails
  };
  const Case cases[] = {
      {"a whole row", "INSERT INTO turn_telemetry VALUES ('s1', 100, 'm', 10, 20)",
       usage_stats::TurnRow{"s1", 100, "m", 10, 20}},
      {"no tokens and no model", "INSERT INTO turn_telemetry VALUES ('s2', 100, NULL, NULL, NULL)",
       usage_stats::TurnRow{"s2", 100, "", 0, 0}},
      {"unreadable tokens", "INSERT INTO turn_telemetry VALUES ('s3', 100, 'm', 'many', 2.5)",
       usage_stats::TurnRow{"s3", 100, "m", 0, 0}},
      {"a session id of another type", "INSERT INTO turn_telemetry VALUES (7, 100, 'm', 1, 1)",
       std::nullopt},
      {"no start", "INSERT INTO turn_telemetry VALUES ('s4', NULL, 'm', 1, 1)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is tested alone in the table, so the first step of the query can only land on the
    // row just inserted.
    ASSERT_TRUE(db_->execute("DELETE FROM turn_telemetry"));
    ASSERT_TRUE(db_->execute(c.insert));
    // The columns stand in the order the reader expects. COALESCE makes a NULL model the empty
    // text, and the IS NULL branch is needed because NULL >= 0 is not true in SQL: without it the
    // row with no start would never reach the reader.
    auto query = db_->prepare("SELECT session_id, started_at, COALESCE(model, ''), input_tokens, "
                              "output_tokens FROM turn_telemetry WHERE started_at >= ?1 OR "
                              "started_at IS NULL");
    ASSERT_TRUE(query);
    ASSERT_TRUE(query->bind_int(1, 0));
    // The reader works on the statement's current row, so a step that finds one has to come first.
    ASSERT_TRUE(*query->step());
    const auto row = usage_stats::read_turn_row(*query);
    // Both sides must agree on success before anything is dereferenced; rows that expect a failure
    // stop at the `continue` below.
    ASSERT_EQ(row.has_value(), c.row.has_value());
    if (!c.row) continue;
    EXPECT_EQ(row->session_id, c.row->session_id);
    EXPECT_EQ(row->started_at, c.row->started_at);
    EXPECT_EQ(row->model, c.row->model);
    EXPECT_EQ(row->input_tokens, c.row->input_tokens);
    EXPECT_EQ(row->output_tokens, c.row->output_tokens);
  }
}

TEST_F(RowReaderTest, ChatSendRowsAndTheTurnCount) {
  auto sends = db_->prepare("SELECT session_id, started_at FROM chat_event_telemetry WHERE kind = "
                            "'chat_send' AND started_at >= ?1");
  ASSERT_TRUE(sends);
  // A bound of 60 leaves one match: 's1' at 50 is too early and 's2' is of another kind. The
  // second step below therefore finds nothing.
  ASSERT_TRUE(sends->bind_int(1, 60));
  ASSERT_TRUE(*sends->step());
  const auto send = usage_stats::read_chat_send_row(*sends);
  ASSERT_TRUE(send);
  EXPECT_EQ(send->session_id, "s1");
  EXPECT_EQ(send->started_at, 100);
  EXPECT_FALSE(*sends->step());

  ASSERT_TRUE(db_->execute("INSERT INTO turn_telemetry VALUES ('s1', 100, 'm', 1, 1), "
                           "('s1', 10, 'm', 1, 1)"));
  auto count = db_->prepare("SELECT COUNT(*) FROM turn_telemetry WHERE started_at >= ?1");
  ASSERT_TRUE(count);
  // Of the turns at 100 and 10 only the first is at or after 50, so the count is 1.
  ASSERT_TRUE(count->bind_int(1, 50));
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(usage_stats::read_turn_count(*count), 1);
}

// A HOME of its own in UTC, whose database is counted at noon of 2024-03-15.
class UtcSnapshotTest : public ::testing::Test {
 protected:
  // At noon, two hours earlier is still the same date, and in UTC a whole number of kDay earlier
  // is noon of an earlier date, so seeded rows stay clear of midnight.
  static constexpr std::int64_t kNow = 1710504000000;  // 2024-03-15T12:00:00Z
  static constexpr std::int64_t kDay = 86400000;

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedTimeZone zone_{"UTC0"};
  // Only a path: each test decides what lies there, and one of them relies on a database that does
  // not exist.
  const stdfs::path db_ = dir_.path() / "kelvane.db";
};

// A week and a month of telemetry.
class SnapshotTest : public UtcSnapshotTest {
 protected:
  // The connection is local to SetUp, so snapshot_at opens the file by its path and sees only what
  // was stored there.
  void SetUp() override {
    auto opened = kelvane::sqlite::Connection::open(db_, kelvane::sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->execute(R"(
      CREATE TABLE turn_telemetry (session_id TEXT, started_at INTEGER, model TEXT,
                                   input_tokens INTEGER, output_tokens INTEGER);
      CREATE TABLE chat_event_telemetry (session_id TEXT, started_at INTEGER, kind TEXT);
      CREATE TABLE tool_telemetry (session_id TEXT, call_id TEXT, started_at INTEGER);
    )"));
    auto turn = opened->prepare("INSERT INTO turn_telemetry VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(turn);
    // Model and tokens are optional so that a turn can be stored with real NULLs, which have to
    // count as an unknown model and zero tokens.
    struct Turn {
      std::string_view session;
      std::int64_t at;
      std::optional<std::string> model;
      std::optional<std::int64_t> input, output;
    };
    // The week holds 150 + 50 + 0 = 200 tokens, and the month adds 1000 to make 1200. The last
    // turn lies outside even the heatmap's 371 days.
    const Turn turns[] = {
        {"s1", kNow - 2 * 3600000, "a", 100, 50},       // today
        {"s1", kNow - kDay, "b", 30, 20},               // yesterday
        {"s2", kNow - 2 * kDay, std::nullopt, {}, {}},  // no model, no tokens
        {"s3", kNow - 10 * kDay, "a", 1000, 0},         // in the month only
        {"s9", kNow - 500 * kDay, "z", 5, 5},           // before the heatmap
    };
    for (const Turn& t : turns) {
      ASSERT_TRUE(turn->bind_text(1, t.session));
      ASSERT_TRUE(turn->bind_int(2, t.at));
      ASSERT_TRUE(turn->bind_text_or_null(3, t.model));
      ASSERT_TRUE(turn->bind_int_or_null(4, t.input));
      ASSERT_TRUE(turn->bind_int_or_null(5, t.output));
      ASSERT_TRUE(turn->run());
      // SQLite takes no new bindings on a statement that has been stepped until it is reset, so
      // the next turn depends on this.
      turn->reset();
    }
    // Both events of 's1' fall on 2024-03-15, that of 's4' on the 14th and that of 's3' on the
    // 5th, which is in the month only. 's4' has no turn at all, so it shows that chats alone add a
    // session; 's5' is of another kind and must add nothing.
    ASSERT_TRUE(opened->execute(R"(
      INSERT INTO chat_event_telemetry VALUES ('s1', 1710500000000, 'chat_send'),
        ('s1', 1710500001000, 'chat_send'), ('s4', 1710400000000, 'chat_send'),
        ('s3', 1709640000000, 'chat_send'), ('s5', 1710500000000, 'other');
    )"));
    // Two tool calls today, one yesterday, one in the month only.
    auto tool = opened->prepare("INSERT INTO tool_telemetry VALUES ('s1', ?1, ?2)");
    ASSERT_TRUE(tool);
    const std::int64_t tool_calls[] = {kNow - 2 * 3600000, kNow - 3600000, kNow - kDay,
                                       kNow - 10 * kDay};
    for (const std::int64_t at : tool_calls) {
      // The start time doubles as the call id, which gives each call an id of its own.
      ASSERT_TRUE(tool->bind_text(1, std::to_string(at)));
      ASSERT_TRUE(tool->bind_int(2, at));
      ASSERT_TRUE(tool->run());
      tool->reset();
    }
  }
};

// Sessions are the union of those with turns and those with chat messages: s1, s2 and s4 in the
// week, and s3 as well in the month. Messages count the chat_send events, three in the week and
// four in the month.
TEST_F(SnapshotTest, TheWindowCountsTokensSessionsMessagesAndDays) {
  struct Case {
    std::uint32_t range;
    std::int64_t window_start;
    std::uint64_t tokens, sessions, messages, active_days;
    std::string_view top_model;
    std::uint32_t percent;
    std::size_t daily_entries;
  };
  // A range of 7 starts six days before today's midnight, and 30 starts 29 days before it, because
  // today is counted. Model "a" has 150 of 200 tokens, which is 75 percent, and in the month 1150
  // of 1200, which is 95.8 and rounds to 96.
  const Case cases[] = {
      {7, 1709942400000, 200, 3, 3, 3, "a", 75, 3},
      {30, kNow - 12 * 3600000 - 29 * kDay, 1200, 4, 4, 4, "a", 96, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const auto snapshot = usage_stats::snapshot_at(db_, c.range, kNow);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->range_days, c.range);
    EXPECT_EQ(snapshot->watermark_ms, 0);
    EXPECT_EQ(snapshot->window_start_ms, c.window_start);
    EXPECT_EQ(snapshot->tokens, c.tokens);
    EXPECT_EQ(snapshot->session_count, c.sessions);
    EXPECT_EQ(snapshot->message_count, c.messages);
    EXPECT_EQ(snapshot->active_days, c.active_days);
    // The streak is 3 in both ranges: the 15th, 14th and 13th have turns and the 12th has none.
    // The 13th counts although its turn has no tokens.
    EXPECT_EQ(snapshot->streak_days, 3U);
    ASSERT_TRUE(snapshot->top_model);
    EXPECT_EQ(snapshot->top_model->model, c.top_model);
    EXPECT_EQ(snapshot->top_model->percent, c.percent);
    EXPECT_EQ(snapshot->daily_by_model.size(), c.daily_entries);
  }
  const auto week = usage_stats::snapshot_at(db_, 7, kNow);
  ASSERT_TRUE(week);
  EXPECT_EQ(vintrel::json::dump(to_json(*week)["daily_by_model"]),
            R"([{"date":"2024-03-13","model":"未知模型","tokens":0},)"
            R"({"date":"2024-03-14","model":"b","tokens":50},)"
            R"({"date":"2024-03-15","model":"a","tokens":150}])");
  // The turns and tool calls of each day of the window; the month also has its tenth day back.
  EXPECT_EQ(vintrel::json::dump(to_json(*week)["daily_activity"]),
            R"([{"date":"2024-03-13","turns":1,"tool_calls":0},)"
            R"({"date":"2024-03-14","turns":1,"tool_calls":1},)"
            R"({"date":"2024-03-15","turns":1,"tool_calls":2}])");
  // The turn and the tool call of ten days ago fall on 2024-03-05. Only days with activity are
  // listed, so four entries cover the thirty days.
  const auto month = usage_stats::snapshot_at(db_, 30, kNow);
  ASSERT_TRUE(month);
  ASSERT_EQ(month->daily_activity.size(), 4U);
  EXPECT_EQ(month->daily_activity.front().date, "2024-03-05");
  EXPECT_EQ(month->daily_activity.front().turns, 1U);
  EXPECT_EQ(month->daily_activity.front().tool_calls, 1U);
  // The heatmap: 371 days ending today, levels against the busiest day (1000 tokens).
  ASSERT_EQ(week->heatmap.size(), usage_stats::kHeatmapDays);
  // 370 days before 2024-03-15. The heatmap has its own span, so even the snapshot of the week
  // holds the 1000 tokens of ten days ago.
  EXPECT_EQ(week->heatmap.front().date, "2023-03-11");
  const auto& today = week->heatmap.back();
  EXPECT_EQ(today.date, "2024-03-15");
  EXPECT_EQ(today.tokens, 150U);
  // 150 of 1000 tokens is 15 percent, which falls in the lowest level above zero.
  EXPECT_EQ(today.level, 1);
  // The last entry is today, so the index size - 11 is ten days ago, and size - 3 below is two
  // days ago.
  EXPECT_EQ(week->heatmap[week->heatmap.size() - 11].tokens, 1000U);
  EXPECT_EQ(week->heatmap[week->heatmap.size() - 11].level, 4);
  EXPECT_EQ(week->heatmap[week->heatmap.size() - 3].level, 0);  // a day of zero tokens
  // Taking a snapshot also makes sure of the watermark file, so it now exists below the test's
  // HOME.
  EXPECT_TRUE(stdfs::exists(dir_.path() / ".config" / "kelvane" / "usage_stats.json"));
}

// With the table gone, the three turns of the week stand in for the messages. The session count
// falls from 3 to 2, since 's4' was known from its chat event alone.
TEST_F(SnapshotTest, WithoutChatEventsTheTurnsAreTheMessages) {
  {
    auto opened = kelvane::sqlite::Connection::open(db_, kelvane::sqlite::kOpenReadWrite);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->execute("DROP TABLE chat_event_telemetry"));
  }
  const auto snapshot = usage_stats::snapshot_at(db_, 7, kNow);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->message_count, 3U);
  EXPECT_EQ(snapshot->session_count, 2U);
}

// A range other than 7 or 30 is an error that names the value, whereas a missing database is a
// valid, empty result: the window start is still computed and the heatmap still has all its days,
// at zero.
TEST_F(SnapshotTest, RangesAndMissingDatabases) {
  const auto refused = usage_stats::snapshot_at(db_, 8, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无效 range_days: 8，仅支持 7 或 30");

  const auto empty = usage_stats::snapshot_at(dir_.path() / "none.db", 7, kNow);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->window_start_ms, 1709942400000);
  EXPECT_EQ(empty->tokens, 0U);
  EXPECT_EQ(empty->streak_days, 0U);
  EXPECT_FALSE(empty->top_model);
  EXPECT_TRUE(empty->daily_by_model.empty());
  ASSERT_EQ(empty->heatmap.size(), usage_stats::kHeatmapDays);
  for (const auto& day : empty->heatmap) {
    EXPECT_EQ(day.tokens, 0U);
    EXPECT_EQ(day.level, 0);
  }
  // Reading must not leave an empty database behind where there was none.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "none.db"));
}

// Snapshots of seeded turn tables alone.
class SeededSnapshotTest : public UtcSnapshotTest {
 protected:
  struct Turn {
    std::int64_t days_ago;
    std::string_view model;
    std::int64_t tokens;
  };

  // A fresh database holding only `turns`, each of its own session.
  void seed(const std::vector<Turn>& turns) {
    // Called more than once within a test, so the old file has to go first, or its rows would mix
    // with the new ones and CREATE TABLE would fail. A failed ASSERT in here leaves only this
    // helper and not the test that called it.
    std::error_code ignored;
    stdfs::remove(db_, ignored);
    auto opened = kelvane::sqlite::Connection::open(db_, kelvane::sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->execute("CREATE TABLE turn_telemetry (session_id TEXT, started_at "
                                "INTEGER, model TEXT, input_tokens INTEGER, output_tokens "
                                "INTEGER)"));
    auto insert = opened->prepare("INSERT INTO turn_telemetry VALUES (?1, ?2, ?3, ?4, 0)");
    ASSERT_TRUE(insert);
    int session = 0;
    for (const Turn& turn : turns) {
      // Numbered sessions make the session count equal to the number of turns inside the window.
      ASSERT_TRUE(insert->bind_text(1, "s" + std::to_string(++session)));
      ASSERT_TRUE(insert->bind_int(2, kNow - turn.days_ago * kDay));
      ASSERT_TRUE(insert->bind_text(3, turn.model));
      // The output tokens are fixed at 0 in the statement, so this value is the turn's whole
      // total.
      ASSERT_TRUE(insert->bind_int(4, turn.tokens));
      ASSERT_TRUE(insert->run());
      insert->reset();
    }
  }
};

TEST_F(SeededSnapshotTest, TheTopModelTheStreakAndTheHeatmapLevels) {
  struct Case {
    std::string_view name;
    std::vector<Turn> turns;
    std::uint32_t range;
    std::string_view top_model;
    std::uint32_t percent;
    std::uint64_t streak;
  };
  std::vector<Turn> nine_days;  // today and the eight days before it
  for (std::int64_t day = 0; day < 9; ++day) nine_days.push_back({day, "m", 1});
  // On a tie of 5 to 5 the name that sorts later wins, with 50 percent; 2 of 3 tokens is 66.7 and
  // rounds to 67. A model of blanks is shown under the unknown name. The streak counts back from
  // today: days 0, 1 and 3 give 2, and days 1 and 2 give 0 because today is missing. Nine days in
  // a row are cut to 7 by the week's window.
  const Case cases[] = {
      {"equal tokens: the greater name", {{0, "alpha", 5}, {0, "beta", 5}}, 7, "beta", 50, 1},
      {"one and two tokens", {{0, "a", 1}, {0, "b", 2}}, 7, "b", 67, 1},
      {"a blank model has no name", {{0, "  ", 9}, {0, "m", 1}}, 7, "未知模型", 90, 1},
      {"the streak stays within the week", nine_days, 7, "m", 100, 7},
      {"and runs on in the month", nine_days, 30, "m", 100, 9},
      {"a gap ends it", {{0, "m", 1}, {1, "m", 1}, {3, "m", 1}}, 7, "m", 100, 2},
      {"no turn today: none", {{1, "m", 1}, {2, "m", 1}}, 7, "m", 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.turns);
    const auto snapshot = usage_stats::snapshot_at(db_, c.range, kNow);
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_TRUE(snapshot->top_model);
    EXPECT_EQ(snapshot->top_model->model, c.top_model);
    EXPECT_EQ(snapshot->top_model->percent, c.percent);
    EXPECT_EQ(snapshot->streak_days, c.streak);
  }

  // Daily tokens of 25, 50, 75 and 100 against a busiest day of 100; a day without any is 0.
  seed({{4, "m", 25}, {3, "m", 50}, {2, "m", 75}, {1, "m", 100}, {100, "m", 26}});
  // The seeded day of 26 tokens lies 100 days back: outside the window of the week, yet inside the
  // heatmap.
  const auto snapshot = usage_stats::snapshot_at(db_, 7, kNow);
  ASSERT_TRUE(snapshot) << snapshot.error();
  std::vector<int> levels;
  // The last five entries run from four days ago to today, which has no turn. Against 100, exactly
  // 25, 50 and 75 still belong to levels 1, 2 and 3, while the 26 tokens checked below already
  // reach level 2.
  for (std::size_t day = snapshot->heatmap.size() - 5; day < snapshot->heatmap.size(); ++day) {
    levels.push_back(snapshot->heatmap[day].level);
  }
  EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 4, 0}));
  // A turn 100 days old is in its heatmap day only.
  EXPECT_EQ(snapshot->heatmap[snapshot->heatmap.size() - 101].level, 2);
  // 25 + 50 + 75 + 100; the 26 tokens of the old turn and its session are left out of both totals.
  EXPECT_EQ(snapshot->tokens, 250U);
  EXPECT_EQ(snapshot->session_count, 4U);
}

// A path that holds something unusable is treated like a missing database: the call succeeds with
// zeros and a full heatmap instead of returning an error.
TEST_F(SeededSnapshotTest, AFileThatIsNoTelemetryDatabaseGivesTheEmptySnapshot) {
  struct Case {
    std::string_view name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a folder in its place",
       [&] {
         stdfs::create_directories(db_);
       }},
      {"not a database",
       [&] {
         (void)dir_.write("kelvane.db", "plain text, no SQLite header");
       }},
      {"neither table",
       [&] {
         auto db = kelvane::sqlite::Connection::open(db_, kelvane::sqlite::kOpenReadWriteCreate);
         ASSERT_TRUE(db);
         // A proper SQLite file, but with neither the turns nor the chat events in it. An ASSERT
         // that fails here only leaves the lambda.
         ASSERT_TRUE(db->execute("CREATE TABLE sessions (id TEXT)"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // remove_all and not remove, so that whatever the row before put there goes, be it a file or a
    // folder with content.
    stdfs::remove_all(db_, ignored);
    c.make();
    const auto snapshot = usage_stats::snapshot_at(db_, 30, kNow);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->tokens, 0U);
    EXPECT_EQ(snapshot->message_count, 0U);
    EXPECT_FALSE(snapshot->top_model);
    EXPECT_EQ(snapshot->heatmap.size(), usage_stats::kHeatmapDays);
  }
}

}  // namespace
