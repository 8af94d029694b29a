// The start-up data jobs over a real database file: the search-index rebuild, the archive purge,
// the legacy-key strip and the streaming-event purge of display sidecars and the index upkeep.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/inflight.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_store/database.h"
#include "app/session_store/search_text.h"
#include "app/sessions/maintenance.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/service_fixture.h"

namespace kelvane::sessions {
namespace {

using vintrel::kernel::Message;

// Each helper here opens its own connection and lets go of it on return, so none of them still
// holds the file when a job under test runs. Levels and the archive column go through
// open_store(); planted texts and free SQL go through raw().
class MaintenanceTest : public ServiceTest {
 protected:
  // An ASSERT in a void helper returns from the helper only. The test goes on after a failed
  // statement, with the failure recorded.
  void run_sql(sqlite::Sql sql) {
    sqlite::Connection db = raw(db_path());
    auto ran = db.execute(sql);
    ASSERT_TRUE(ran) << ran.error().message;
  }

  // The level is kept as the database's user_version. The tests below see 2 after the index
  // rebuild and 3 after the archive purge, so setting it puts the file at a chosen stage of that
  // sequence.
  void set_level(std::int64_t level) {
    sqlite::Connection db = open_store();
    ASSERT_TRUE(session_store::set_user_version(db, level));
  }
  std::int64_t level() {
    sqlite::Connection db = open_store();
    return *session_store::user_version(db);
  }

  // Changes the index row and leaves the session row alone, so a later check can tell whether a
  // job wrote the index text again.
  void put_index_text(std::string_view id, std::string_view text) {
    put_text("UPDATE sessions_fts SET text = ?2 WHERE id = ?1", id, text);
  }
  // Stores the text exactly as given, which lets a test plant a display that is not JSON at all.
  void put_display(std::string_view id, std::string_view display) {
    put_text("UPDATE sessions SET display = ?2 WHERE id = ?1", id, display);
  }
  // The statement must take the id as ?1 and the text as ?2. An UPDATE that matches no row still
  // succeeds in SQLite, so the session has to be seeded first or the text is silently not planted.
  void put_text(sqlite::Sql sql, std::string_view id, std::string_view text) {
    sqlite::Connection db = raw(db_path());
    auto update = db.prepare(sql);
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->bind_text(1, id));
    ASSERT_TRUE(update->bind_text(2, text));
    ASSERT_TRUE(update->run());
  }

  // Adds the legacy archive column and marks the sessions as archived.
  void archive(const std::vector<std::string>& ids) {
    {
      sqlite::Connection db = open_store();
      // The two-case purge test calls archive() once per case on the same file, so the column may
      // be there already the second time.
      ASSERT_TRUE(session_store::add_column_if_missing(db, "archived_at", "INTEGER"));
    }
    sqlite::Connection db = raw(db_path());
    for (const std::string& id : ids) {
      auto update = db.prepare("UPDATE sessions SET archived_at = 1 WHERE id = ?1");
      ASSERT_TRUE(update);
      ASSERT_TRUE(update->bind_text(1, id));
      ASSERT_TRUE(update->run());
    }
  }

  // Events differ only in their type: each has an empty object and the number 5. Two sidecars
  // built from the same list of types therefore give the same text, which is what the purge test
  // compares.
  static session_display::DisplaySessionSidecar sidecar(std::vector<std::string> types) {
    session_display::DisplaySessionSidecar sidecar;
    sidecar.version = 1;
    for (std::string& type : types) {
      sidecar.events.push_back({std::move(type), vintrel::json::Json::object(), 5});
    }
    return sidecar;
  }
};

TEST_F(MaintenanceTest, RebuildIndexesTheConversationOnceAndCountsEveryRow) {
  const std::vector<Message> messages = {Message::user("登录失败"),
                                         Message::assistant("已修复", {})};
  seed({.id = "a", .name = "登录", .messages = messages});
  seed({.id = "b", .name = "旧会话"});
  // Session b gets a body that cannot be read, yet the message below must still count it: 2
  // sessions, not 1.
  put_raw_body("b", "not a body");
  // Both index rows start with text that no rebuild would produce, so the checks below cannot pass
  // on what seed() had indexed.
  put_index_text("a", "old text with tool output");
  put_index_text("b", "old text of b");

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(service_.rebuild_search_index());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[fts-migrate] 已按新口径（仅对话内容）重建 2 个会话的搜索索引\n");
  // The level reached here is what later starts have to go by: the second call below finds 2 and
  // does nothing.
  EXPECT_EQ(level(), 2);
  EXPECT_EQ(indexed("a"), session_store::build_search_text("登录", messages));
  // A body that reads in no form is still found by its name.
  EXPECT_EQ(indexed("b"), session_store::build_search_text("旧会话", {}));

  // A probe for the second run: had it rebuilt the index, this text would be replaced by the
  // conversation's text again.
  put_index_text("a", "changed later");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(service_.rebuild_search_index());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(indexed("a"), "changed later");
}

TEST_F(MaintenanceTest, PurgeRemovesArchivedSessionsAndRaisesTheLevelOnlyFromTwo) {
  struct Case {
    std::string_view name;
    std::int64_t level_before;
    std::int64_t level_after;
  };
  // The purge itself is the same in both cases; only the step of the level differs. From 2 it goes
  // to 3, from 0 it stays at 0.
  const std::vector<Case> cases = {
      {"index rebuilt", 2, 3},
      // The rebuild failed this start: it must run again at the next one.
      {"index not rebuilt", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_store();  // the tables exist from here on
    // Both cases share one database file. Emptying the sessions and their index makes the count of
    // 1 and the index checks below speak of this case's rows alone.
    run_sql("DELETE FROM sessions");
    run_sql("DELETE FROM sessions_fts");
    seed({.id = "kept"});
    seed({.id = "archived"});
    archive({"archived"});
    // Set as the last step before the job, so nothing in the set-up can move the level the job
    // starts from.
    set_level(c.level_before);

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(service_.purge_archived_sessions());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[archive-purge] 归档功能已移除，清理 1 条存量已归档会话\n");
    EXPECT_EQ(level(), c.level_after);
    EXPECT_EQ(number_of_sessions(), 1);
    // The index row has to go together with the session row, or a search could still hit a session
    // that no longer exists.
    EXPECT_EQ(indexed("archived"), "<none>");
    EXPECT_NE(indexed("kept"), "<none>");
  }
}

// archive() is not called here, so this test adds no archived_at column. The job has to take that
// as zero archived sessions and still move the level on, instead of failing on a query for the
// column.
TEST_F(MaintenanceTest, PurgeWithoutArchiveColumnStillReachesLevelThree) {
  seed({.id = "a"});
  set_level(2);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(service_.purge_archived_sessions());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[archive-purge] 归档功能已移除，清理 0 条存量已归档会话\n");
  EXPECT_EQ(level(), 3);
  EXPECT_EQ(number_of_sessions(), 1);

  ::testing::internal::CaptureStdout();
  // At level 3 the job is over: the second run prints nothing, not even a line with a count of 0.
  ASSERT_TRUE(service_.purge_archived_sessions());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(MaintenanceTest, StreamingPurgeStripsReadableSidecarsOnce) {
  seed({.id = "streamed"});
  seed({.id = "broken"});
  seed({.id = "plain"});
  const std::string streamed = session_display::sidecar_to_text(sidecar(
      {"agent-tool-call-streaming", "agent-tool-call-result", "agent-tool-call-streaming"}));
  // The event's name stands in this text, so a plain text search would pick the row, but it does
  // not parse. The job must leave such a row byte for byte as it was and not fail on it.
  const std::string broken = "{\"events\": [agent-tool-call-streaming";
  const std::string plain = session_display::sidecar_to_text(sidecar({"agent-started"}));
  put_display("streamed", streamed);
  put_display("broken", broken);
  put_display("plain", plain);
  const session_store::SessionRow before = stored("streamed");

  auto purged = service_.purge_streaming_sidecar_backlog();
  ASSERT_TRUE(purged) << purged.error().display();
  // The pair is the sessions rewritten and the events removed. Only "streamed" changes, and it
  // loses two of its three events, hence {1, 2}.
  EXPECT_EQ(*purged, (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  const session_store::SessionRow after = stored("streamed");
  EXPECT_EQ(after.display, session_display::sidecar_to_text(sidecar({"agent-tool-call-result"})));
  // The time stays the same because cleaning up stored data is not use of the session.
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(after.body, before.body);
  EXPECT_EQ(stored("broken").display, broken);
  EXPECT_EQ(stored("plain").display, plain);
  {
    sqlite::Connection db = open_store();
    EXPECT_EQ(*session_store::meta_get(db, kStreamingPurgeMarker), "done");
  }

  // With the marker set, even a sidecar full of streaming events is left alone. The {0, 0} below
  // thus shows that the job was skipped, not that it found nothing.
  put_display("plain", streamed);
  purged = service_.purge_streaming_sidecar_backlog();
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(stored("plain").display, streamed);
}

TEST_F(MaintenanceTest, LegacyDisplayKeysAreStrippedOnceAndReadTheSameBefore) {
  struct Case {
    std::string_view id;
    std::string display;
    std::string display_after;
  };
  const std::string events = session_display::sidecar_to_text(sidecar({"agent-started"}));
  // Only the first two cases change. Their text is written again from parsed JSON, so object keys
  // come out sorted ({"z":1,"a":2} becomes {"a":2,"z":1}) while arrays keep their order ([2,1]).
  // The keys count at the top level only, so a nested local_agent stays. In SQL LIKE an underscore
  // matches any one character, so localXagent can match a pattern for local_agent and must still
  // come through unchanged.
  const std::vector<Case> cases = {
      {"top-level legacy keys",
       R"({"local_agent":{"a":1},"events":[{"z":1,"a":2}],"executor_locked":true})",
       R"({"events":[{"a":2,"z":1}]})"},
      {"one key", R"({"executor_locked":true,"b":[2,1]})", R"({"b":[2,1]})"},
      {"nested mention only", R"({"events":[{"local_agent":1}],"b":2})",
       R"({"events":[{"local_agent":1}],"b":2})"},
      {"not JSON", R"({"local_agent": broken)", R"({"local_agent": broken)"},
      {"not an object", R"(["local_agent"])", R"(["local_agent"])"},
      {"LIKE underscore lookalike", R"({"localXagent":1,"z":0})", R"({"localXagent":1,"z":0})"},
      {"current sidecar", events, events},
  };
  // The case names serve as session ids. All rows are planted before the single run, since the job
  // works once per database.
  for (const Case& c : cases) {
    seed({.id = std::string(c.id)});
    put_display(c.id, c.display);
  }
  // Until the job has run, a sidecar with the keys reads as it will after.
  const std::string legacy = R"({"local_agent":{"a":1},"version":1,"events":[],)"
                             R"("executor_locked":true})";
  const session_display::SidecarRead with_keys = session_display::read_sidecar_text(legacy);
  EXPECT_TRUE(with_keys.clean()) << *with_keys.problem;
  // Compares with the same sidecar written without the two keys: they must neither count as a
  // problem nor leave a trace in what is read.
  EXPECT_EQ(with_keys.sidecar,
            session_display::read_sidecar_text(R"({"version":1,"events":[]})").sidecar);

  auto stripped = service_.strip_legacy_display_keys();
  ASSERT_TRUE(stripped) << stripped.error().display();
  EXPECT_EQ(*stripped, 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(stored(c.id).display, c.display_after);
  }
  {
    sqlite::Connection db = open_store();
    EXPECT_EQ(*session_store::meta_get(db, kLegacyDisplayKeysMarker), "done");
  }

  // Done once: a later run reads no sidecar.
  put_display("current sidecar", cases.front().display);
  stripped = service_.strip_legacy_display_keys();
  ASSERT_TRUE(stripped);
  EXPECT_EQ(*stripped, 0u);
  EXPECT_EQ(stored("current sidecar").display, cases.front().display);
}

TEST_F(MaintenanceTest, WithoutItsMarkerTheLegacyKeyStripRunsAgainAndKeepsStrippedRows) {
  const std::string legacy = R"({"events":[],"local_agent":1})";
  seed({.id = "done before"});
  seed({.id = "left"});
  // This row is already in its final form, so the count of 1 below is for "left" alone.
  put_display("done before", R"({"events":[]})");
  put_display("left", legacy);
  // A run cut off before its marker: the next one finds the rest, and the stripped rows again.
  auto stripped = service_.strip_legacy_display_keys();
  ASSERT_TRUE(stripped);
  EXPECT_EQ(*stripped, 1u);
  // Without the marker the database looks as it does after a run that was cut off before its end.
  run_sql("DELETE FROM store_meta");
  put_display("left", legacy);
  stripped = service_.strip_legacy_display_keys();
  ASSERT_TRUE(stripped);
  EXPECT_EQ(*stripped, 1u);
  EXPECT_EQ(stored("done before").display, R"({"events":[]})");
  EXPECT_EQ(stored("left").display, R"({"events":[]})");
}

// The marker stands for "looked through", not for "something was removed". If it were written only
// after a change, a store with nothing to strip would be searched again at every start.
TEST_F(MaintenanceTest, StreamingPurgeWithNothingToStripStillWritesTheMarker) {
  seed({.id = "a"});
  auto purged = service_.purge_streaming_sidecar_backlog();
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  sqlite::Connection db = open_store();
  EXPECT_EQ(*session_store::meta_get(db, kStreamingPurgeMarker), "done");
}

TEST_F(MaintenanceTest, UpkeepIsANoopOnAnOrdinaryFile) {
  seed({.id = "a", .messages = {Message::user("hello")}});
  sqlite::Connection db = open_store();
  // The number of segments depends on how the index was written, so it is read first and built
  // into the expected summary instead of being fixed here.
  const std::int64_t segments = SessionService::fts_segment_count(db);
  EXPECT_GT(segments, 0);
  EXPECT_EQ(service_.fts_maintenance(),
            "noop(segments=" + std::to_string(segments) + ", freelist=0)");
  // No value means that no vacuum ran, which keeps it apart from a vacuum that has a summary to
  // report.
  EXPECT_EQ(service_.vacuum_if_fragmented(), std::nullopt);
}

TEST_F(MaintenanceTest, VacuumRunsAboveTenThousandFreePagesAndJoinsTheSummary) {
  seed({.id = "a"});
  // About 11,000 pages of 4 KiB, freed at once.
  run_sql("CREATE TABLE scratch (b BLOB)");
  // 45,000,000 / 4,096 is about 10,986 pages, just above the limit of 10,000. Dropping the table
  // puts them on the free list without making the file smaller.
  run_sql("INSERT INTO scratch VALUES (zeroblob(45000000))");
  run_sql("DROP TABLE scratch");
  sqlite::Connection db = open_store();
  const std::int64_t segments = SessionService::fts_segment_count(db);

  const std::optional<std::string> vacuumed = service_.vacuum_if_fragmented();
  ASSERT_TRUE(vacuumed);
  // Matches only the first digit of a five-digit count, as the exact number of free pages depends
  // on the file's layout.
  EXPECT_TRUE(vacuumed->starts_with("vacuum(freelist 1")) << *vacuumed;
  EXPECT_TRUE(vacuumed->ends_with(" -> 0)")) << *vacuumed;
  // The index needs no work after the vacuum, so the joined summary is the vacuum's text with
  // nothing added.
  EXPECT_EQ(service_.fts_maintenance_after_vacuum(vacuumed), *vacuumed);
  EXPECT_EQ(service_.fts_maintenance(),
            "noop(segments=" + std::to_string(segments) + ", freelist=0)");
}

// The turn left in flight is read back as the front end offers it; a session without one, and a
// database that cannot be opened, answer none.
TEST_F(MaintenanceTest, TheInterruptedTurnIsReadBackAndAnythingElseIsNone) {
  // Before the database's folder exists nothing can be read.
  EXPECT_EQ(SessionService::get_interrupted("s1"), std::nullopt);
  // get_interrupted is static and takes no path, so the test prepares the folder of the path that
  // session_db_path() names.
  const auto app_db = session_store::session_db_path();
  ASSERT_TRUE(app_db);
  std::filesystem::create_directories(app_db->parent_path());
  // The folder alone is not enough: no turn has been marked as in flight yet.
  EXPECT_EQ(SessionService::get_interrupted("s1"), std::nullopt);
  telemetry::mark_inflight("s1", "fix the login", std::string("abc123"), true);
  const auto turn = SessionService::get_interrupted("s1");
  ASSERT_TRUE(turn);
  // The start time comes from the clock, so it is copied from the result here and only checked to
  // be positive below. The dirty flag passed as true reads back as the number 1.
  EXPECT_EQ(*turn, (session_store::InterruptedTurn{.user_text = "fix the login",
                                                   .started_at = turn->started_at,
                                                   .pre_turn_git_sha = "abc123",
                                                   .pre_turn_dirty = 1,
                                                   .running = false}));
  EXPECT_GT(turn->started_at, 0);
  EXPECT_EQ(SessionService::get_interrupted("s2"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::sessions
