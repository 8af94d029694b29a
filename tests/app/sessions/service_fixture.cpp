/*
 * Puts sessions into the test database and reads them back without going through the service under
 * test. Every helper opens its own connection for the one call, so it sees what is committed in
 * the file. Seeding and reading use the store's connection, while the body replacement uses the
 * raw one.
 */
#include "tests/app/sessions/service_fixture.h"

#include "app/session_store/database.h"
#include "app/session_store/stored_session.h"

namespace kelvane::sessions {

void ServiceTest::seed(const Seed& s) {
  session_store::StoredSession session;
  session.id = s.id;
  session.name = s.name;
  session.working_dir = s.working_dir;
  // Seed has no creation time of its own; the update time serves for both.
  session.created_at = static_cast<std::uint64_t>(s.updated_at);
  session.updated_at = static_cast<std::uint64_t>(s.updated_at);
  session.messages = s.messages;
  session.goal = s.goal;
  session.goal_generation = s.goal_generation;
  sqlite::Connection db = open_store();
  auto stored = session_store::store_new_session(db, session, s.kind, s.model, s.mode, std::nullopt,
                                                 s.group_dir, s.project_id, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().display();
  // This runs after the store call because an UPDATE needs an existing row to match. It gives the
  // row exactly the seed's time and pin, with null for an unpinned session.
  auto update = db.prepare("UPDATE sessions SET updated_at = ?2, pinned_at = ?3 WHERE id = ?1");
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->bind_text(1, s.id));
  ASSERT_TRUE(update->bind_int(2, s.updated_at));
  ASSERT_TRUE(update->bind_int_or_null(3, s.pinned_at));
  ASSERT_TRUE(update->run());
}

session_store::SessionRow ServiceTest::stored(std::string_view id) {
  sqlite::Connection db = open_store();
  auto row = session_store::get_row(db, id);
  EXPECT_TRUE(row && *row) << id;
  return row && *row ? **row : session_store::SessionRow{};
}

std::int64_t ServiceTest::number_of_sessions() {
  sqlite::Connection db = open_store();
  return number(db, "SELECT COUNT(*) FROM sessions");
}

std::string ServiceTest::indexed(std::string_view id) {
  sqlite::Connection db = open_store();
  auto select = db.prepare("SELECT text FROM sessions_fts WHERE id = ?1");
  EXPECT_TRUE(select);
  EXPECT_TRUE(select->bind_text(1, id));
  auto found = select->step();
  // The marker tells a session with no index row from one indexed with empty text.
  return found && *found ? *select->text_at(0) : std::string("<none>");
}

void ServiceTest::put_raw_body(std::string_view id, std::string_view body) {
  sqlite::Connection db = raw(db_path());
  auto update = db.prepare("UPDATE sessions SET body = ?2 WHERE id = ?1");
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->bind_text(1, id));
  ASSERT_TRUE(update->bind_text(2, body));
  ASSERT_TRUE(update->run());
}

}  // namespace kelvane::sessions
