/*
 * Runs the session row functions against a real database opened by the StoreTest fixture. A
 * session is spread over the sessions table, its text in sessions_fts and its rewind points, and
 * the tests check that writes and deletes keep these in step, even when a statement fails halfway.
 * The later tests cover the mapping from a row to SessionMeta and store_new_session, which builds
 * the row and search text from a StoredSession and refuses an id already in use.
 */
#include "app/session_store/rows.h"

#include <gtest/gtest.h>

#include "app/session_store/database.h"
#include "app/session_store/search_text.h"
#include "tests/app/session_store/store_fixture.h"

namespace kelvane::session_store {
namespace {

using session_settings::PermissionMode;
using session_settings::SessionKind;
using vintrel::kernel::Message;

// Fills the optional columns and picks values that are easily damaged on the way through SQL: both
// kinds of quotes, non-ASCII text, a negative time and the largest 64-bit integer. A column added
// to SessionRow should be set here too, or the round trip test would not notice that it is never
// stored.
SessionRow full_row(std::string id) {
  SessionRow row;
  row.id = std::move(id);
  row.kind = "general";
  row.working_dir = "/home/u/项目";
  row.name = "name with 'quotes' and \"double\"";
  row.created_at = -5;
  row.updated_at = INT64_MAX;
  row.pinned_at = 123;
  row.message_count = 9;
  row.model = "m";
  row.permission = "plan";
  row.provider = "p";
  row.reasoning_effort = "high";
  // The explicit length of 13 keeps the text after the NUL; without it the string would end after
  // the 4 characters of "body".
  row.body = std::string("body\0with nul", 13);
  row.display = "{}";
  row.group_dir = "/repo";
  row.permission_before_plan = "auto";
  row.plan_generation = 4;
  row.plan_ready_generation = 3;
  row.project_id = "proj";
  row.expert = "reviewer";
  row.anchor_capability_id = "cap";
  row.anchor_plugin_version = "1.2";
  row.anchor_descriptor_hash = "abc";
  return row;
}

// Returns one entry per index row with this id, so a missing text shows as an empty vector and a
// duplicate as a second element.
std::vector<std::string> index_texts(sqlite::Connection& db, std::string_view id) {
  std::vector<std::string> out;
  auto select = db.prepare("SELECT text FROM sessions_fts WHERE id = ?1");
  EXPECT_TRUE(select);
  EXPECT_TRUE(select->bind_text(1, id));
  while (*select->step()) out.push_back(*select->text_at(0));
  return out;
}

// The times 1000 and 2000 and the name, which becomes the first line of the search text, are
// expected again by the store_new_session tests.
StoredSession stored(std::string id, std::vector<Message> messages = {}) {
  StoredSession session;
  session.id = std::move(id);
  session.name = "新会话";
  session.working_dir = "/w";
  session.created_at = 1000;
  session.updated_at = 2000;
  session.messages = std::move(messages);
  return session;
}

TEST_F(StoreTest, RowsRoundTripThroughEveryColumn) {
  sqlite::Connection db = open_store();
  struct Case {
    std::string_view name;
    SessionRow row;
  };
  const Case cases[] = {
      {"every optional set", full_row("full")},
      {"every optional absent", sample_row("bare")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_session(db, c.row, "text"));
    auto back = get_row(db, c.row.id);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_TRUE(*back);
    // The whole rows are compared, so a column left out of the write or the read, or two swapped
    // columns with different values, shows up here.
    EXPECT_EQ(**back, c.row);
  }
}

TEST_F(StoreTest, WritingTwiceKeepsOneRowAndOneIndexText) {
  sqlite::Connection db = open_store();
  SessionRow row = sample_row("s");
  ASSERT_TRUE(write_session(db, row, "first"));
  row.name = "renamed";
  ASSERT_TRUE(write_session(db, row, "second"));
  EXPECT_EQ(number(db, "SELECT count(*) FROM sessions"), 1);
  // The second write must replace the index text. If it only added one, a search would still find
  // the session by its old words.
  EXPECT_EQ(index_texts(db, "s"), std::vector<std::string>{"second"});
  EXPECT_EQ((*get_row(db, "s"))->name, "renamed");
}

// write_row touches the sessions table only, unlike write_session, so a change to the display
// alone keeps the text indexed before.
TEST_F(StoreTest, WriteRowLeavesTheIndexTextAlone) {
  sqlite::Connection db = open_store();
  SessionRow row = sample_row("s");
  ASSERT_TRUE(write_session(db, row, "indexed"));
  row.display = R"({"events":[]})";
  ASSERT_TRUE(write_row(db, row));
  EXPECT_EQ(index_texts(db, "s"), std::vector<std::string>{"indexed"});
  EXPECT_EQ((*get_row(db, "s"))->display, row.display);
}

TEST_F(StoreTest, AWriteInsideTheCallersTransactionIsUndoneWithIt) {
  sqlite::Connection db = open_store();
  {
    // The transaction is never committed, so leaving the block rolls it back, and with it both the
    // row and the index text.
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(write_session(db, sample_row("s"), "text"));
    // write_session must join the caller's transaction. SQLite cannot begin a second one inside
    // it, and a commit here would make the write outlive the rollback.
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_EQ(*get_row(db, "s"), std::nullopt);
  EXPECT_TRUE(index_texts(db, "s").empty());
}

// A missing row is a successful result holding nullopt, which callers can tell apart from a
// database error. Deleting an unknown id is no error either.
TEST_F(StoreTest, AMissingRowIsNoneAndDeletingItSucceeds) {
  sqlite::Connection db = open_store();
  auto row = get_row(db, "nobody");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, std::nullopt);
  EXPECT_TRUE(delete_session(db, "nobody"));
}

TEST_F(StoreTest, DeletingRemovesRowIndexTextAndRewindPointsTogether) {
  sqlite::Connection db = open_store();
  ASSERT_TRUE(write_session(db, sample_row("gone"), "text"));
  ASSERT_TRUE(write_session(db, sample_row("kept"), "text"));
  // Two points belong to the deleted session and one to the other, so the final count of 1 shows
  // that the delete is limited by session id.
  ASSERT_TRUE(db.execute(
      "INSERT INTO session_rewind_points (session_id, turn_id, prompt_number, prompt_preview, "
      "created_at) VALUES ('gone', 1, 1, 'p', 5), ('gone', 2, 2, 'p', 6), ('kept', 1, 1, 'p', 5)"));
  ASSERT_TRUE(delete_session(db, "gone"));
  EXPECT_EQ(*get_row(db, "gone"), std::nullopt);
  EXPECT_TRUE(index_texts(db, "gone").empty());
  EXPECT_EQ(number(db, "SELECT count(*) FROM session_rewind_points WHERE session_id = 'gone'"), 0);
  EXPECT_TRUE(*get_row(db, "kept"));
  EXPECT_EQ(number(db, "SELECT count(*) FROM session_rewind_points"), 1);
}

TEST_F(StoreTest, AFailedDeleteLeavesTheSessionWhole) {
  sqlite::Connection db = open_store();
  ASSERT_TRUE(write_session(db, sample_row("s"), "text"));
  // The last of the three statements fails: the first two must not stay done.
  ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE DELETE ON session_rewind_points "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                         "INSERT INTO session_rewind_points (session_id, turn_id, prompt_number, "
                         "prompt_preview, created_at) VALUES ('s', 1, 1, 'p', 5)"));
  auto deleted = delete_session(db, "s");
  ASSERT_FALSE(deleted);
  // The text given to RAISE in the trigger reaches the caller unchanged as the error message.
  EXPECT_EQ(deleted.error().message, "refused");
  EXPECT_TRUE(*get_row(db, "s"));
  EXPECT_EQ(index_texts(db, "s"), std::vector<std::string>{"text"});
  // A transaction left open after the failure would make the next begin on this connection fail.
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(StoreTest, MetaColumnsReadWithoutBodyOrDisplay) {
  sqlite::Connection db = open_store();
  const SessionRow row = full_row("s");
  ASSERT_TRUE(write_session(db, row, "text"));
  // The macro is pasted into the SQL literal. row_meta_from reads the result of this select, so
  // the column list, kMetaColumnCount and that mapping have to change together.
  auto select = db.prepare("SELECT " KELVANE_SESSION_META_COLUMNS " FROM sessions");
  ASSERT_TRUE(select);
  EXPECT_EQ(select->column_count(), kMetaColumnCount);
  ASSERT_TRUE(*select->step());
  auto meta = row_meta_from(*select);
  ASSERT_TRUE(meta) << meta.error().message;
  SessionRow expected = row;
  // The body is a plain string and comes back empty, while the optional display comes back as
  // absent. Everything else must equal the full row.
  expected.body.clear();
  expected.display.reset();
  EXPECT_EQ(*meta, expected);
}

TEST_F(StoreTest, AWrongColumnTypeFailsTheMapping) {
  sqlite::Connection db = open_store();
  ASSERT_TRUE(write_session(db, sample_row("s"), "text"));
  // SQLite keeps text that does not look like a number as text even in an integer column, so the
  // update succeeds and the mismatch only appears when the row is read.
  ASSERT_TRUE(db.execute("UPDATE sessions SET message_count = 'many'"));
  auto row = get_row(db, "s");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().kind, sqlite::ErrorKind::Type);
}

TEST_F(StoreTest, MarkersAreReadAndOverwritten) {
  sqlite::Connection db = open_store();
  EXPECT_EQ(*meta_get(db, "purge_streaming_sidecar_v1"), std::nullopt);
  ASSERT_TRUE(meta_set(db, "purge_streaming_sidecar_v1", "done"));
  ASSERT_TRUE(meta_set(db, "project_id_backfill", "0"));
  ASSERT_TRUE(meta_set(db, "project_id_backfill", "1"));
  EXPECT_EQ(*meta_get(db, "purge_streaming_sidecar_v1"), "done");
  EXPECT_EQ(*meta_get(db, "project_id_backfill"), "1");
  // Three writes under two keys leave two rows, since the second write to project_id_backfill
  // replaced the first.
  EXPECT_EQ(number(db, "SELECT count(*) FROM store_meta"), 2);
}

// The folder list uses group_dir where it is set, so the worktree in /wt/1 counts as /b-project.
// The two sessions in /a-project give one entry, the general session gives none, and the result is
// sorted although /b-project was written first.
TEST_F(StoreTest, ProjectFoldersAndBodiesAreListed) {
  sqlite::Connection db = open_store();
  SessionRow worktree = sample_row("w");
  worktree.working_dir = "/wt/1";
  worktree.group_dir = "/b-project";
  SessionRow project = sample_row("p");
  project.working_dir = "/a-project";
  SessionRow twin = sample_row("t");
  twin.working_dir = "/a-project";
  SessionRow general = sample_row("g");
  general.kind = "general";
  general.working_dir = "/general";
  for (const SessionRow& row : {worktree, project, twin, general}) {
    ASSERT_TRUE(write_session(db, row, row.name));
  }
  EXPECT_EQ(*distinct_project_group_dirs(db),
            (std::vector<std::string>{"/a-project", "/b-project"}));
  auto bodies = all_bodies(db);
  ASSERT_TRUE(bodies);
  EXPECT_EQ(bodies->size(), 4u);
  // Which session comes first does not matter here, because none of the four rows changed the body
  // that sample_row gives.
  EXPECT_EQ((*bodies)[0].body, sample_row("x").body);
}

TEST_F(StoreTest, RowToMetaReadsTheSettingsAndDerivesTheFlags) {
  struct Case {
    std::string_view name;
    std::int64_t plan_generation;
    std::int64_t plan_ready_generation;
    bool plan_ready;
  };
  // Equal generations alone are not enough: 0 and 0 means no plan was started, so it is not ready.
  // 2 and 2 is ready, and 2 and 1 is not, because the current plan is newer than the last one
  // marked ready.
  const Case cases[] = {
      {"never planned", 0, 0, false},
      {"plan ready", 2, 2, true},
      {"plan not ready", 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRow row = sample_row("s");
    row.plan_generation = c.plan_generation;
    row.plan_ready_generation = c.plan_ready_generation;
    EXPECT_EQ(row_to_meta(row).plan_ready, c.plan_ready);
  }
  SessionRow row = full_row("s");
  // Neither text has a value of its own in the meta: the kind "odd" reads as Project and the
  // permission "bypass" as Auto, without an error.
  row.kind = "odd";
  row.permission = "bypass";
  const SessionMeta meta = row_to_meta(row);
  EXPECT_EQ(meta.kind, SessionKind::Project);
  EXPECT_EQ(meta.permission_mode, PermissionMode::Auto);
  // The flag comes from group_dir, which full_row sets and sample_row leaves out.
  EXPECT_TRUE(meta.is_worktree);
  EXPECT_EQ(meta.created_at, 0u);  // a negative time is not a time
  EXPECT_EQ(meta.pinned_at, 123u);
  EXPECT_EQ(meta.anchor_descriptor_hash, "abc");
  EXPECT_FALSE(row_to_meta(sample_row("s")).is_worktree);
}

TEST_F(StoreTest, StoreNewSessionWritesTheRowAndItsSearchText) {
  sqlite::Connection db = open_store();
  StoredSession session =
      stored("new", {Message::user("修复构建"), Message::assistant("好的", {})});
  auto meta =
      store_new_session(db, session, SessionKind::General, "model-x", PermissionMode::Manual,
                        std::nullopt, "/repo", "proj", AnchorTriple{"cap", "1.0", "hash"});
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->id, "new");
  EXPECT_EQ(meta->message_count, 2u);
  EXPECT_EQ(meta->kind, SessionKind::General);
  EXPECT_TRUE(meta->is_worktree);
  auto row = get_row(db, "new");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->kind, "general");
  EXPECT_EQ((*row)->permission, "manual");
  EXPECT_EQ((*row)->model, "model-x");
  EXPECT_EQ((*row)->provider, std::nullopt);
  EXPECT_EQ((*row)->created_at, 1000);
  EXPECT_EQ((*row)->updated_at, 2000);
  EXPECT_EQ((*row)->body, to_body(session));
  EXPECT_EQ((*row)->anchor_plugin_version, "1.0");
  EXPECT_EQ((*row)->plan_generation, 0);
  EXPECT_EQ((*row)->permission_before_plan, std::nullopt);
  // The name comes first, then each message text, joined by line breaks.
  EXPECT_EQ(index_texts(db, "new"), std::vector<std::string>{"新会话\n修复构建\n好的"});
  // The returned meta must equal the one derived from the stored row, so a caller sees the same
  // values now as after reading the session again.
  EXPECT_EQ(row_to_meta(**row), *meta);
}

// Starting in plan mode opens generation 1 with ready generation 0, so the plan is not ready yet.
// It also records accept_edits as the permission before the plan, although the caller passed none;
// the manual session above keeps generation 0 and no earlier permission.
TEST_F(StoreTest, StoreNewSessionInPlanModeStartsTheFirstPlan) {
  sqlite::Connection db = open_store();
  auto meta = store_new_session(db, stored("plan"), SessionKind::Project, std::nullopt,
                                PermissionMode::Plan, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt);
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->plan_ready);
  auto row = get_row(db, "plan");
  EXPECT_EQ((*row)->plan_generation, 1);
  EXPECT_EQ((*row)->plan_ready_generation, 0);
  EXPECT_EQ((*row)->permission_before_plan, "accept_edits");
  EXPECT_EQ((*row)->permission, "plan");
}

// write_session overwrites an existing id, so store_new_session has to refuse it itself. The old
// row and its index text must both stay as they were, with no transaction left open.
TEST_F(StoreTest, StoreNewSessionRefusesAnExistingId) {
  sqlite::Connection db = open_store();
  SessionRow existing = sample_row("taken");
  existing.name = "keep me";
  ASSERT_TRUE(write_session(db, existing, "keep me"));
  auto meta = store_new_session(db, stored("taken", {Message::user("x")}), SessionKind::Project,
                                std::nullopt, PermissionMode::Auto, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().display(), "会话已存在");
  EXPECT_EQ(**get_row(db, "taken"), existing);
  EXPECT_EQ(index_texts(db, "taken"), std::vector<std::string>{"keep me"});
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(StoreTest, StoreNewSessionReportsDatabaseErrorsAsAppErrors) {
  sqlite::Connection db = open_store();
  // Without the index table the second half of the write fails, and SQLite's own message is passed
  // on as the display text of the app error.
  ASSERT_TRUE(db.execute("DROP TABLE sessions_fts"));
  auto meta =
      store_new_session(db, stored("s"), SessionKind::Project, std::nullopt, PermissionMode::Auto,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().display(), "no such table: sessions_fts");
  EXPECT_EQ(*get_row(db, "s"), std::nullopt);  // the row went with the failed index write
}

TEST(NowMsTest, CountsWholeMillisecondsAndNothingBeforeTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(ms_since_epoch(system_clock::time_point{}), 0);
  // Part milliseconds are dropped, so 1999 microseconds give 1. Times before the epoch give 0, not
  // a negative count, even when they are ten seconds early.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point{std::chrono::microseconds(1999)}), 1);
  EXPECT_EQ(ms_since_epoch(system_clock::time_point{std::chrono::seconds(-10)}), 0);
  EXPECT_EQ(ms_since_epoch(system_clock::time_point{std::chrono::nanoseconds(-1)}), 0);
  // Guards the unit: a count in seconds would be about a thousand times smaller and fail. The
  // machine's clock must be roughly right for this to pass.
  EXPECT_GT(now_ms(), 1700000000000);
  EXPECT_EQ(default_display_status(), "completed");
}

}  // namespace
}  // namespace kelvane::session_store
