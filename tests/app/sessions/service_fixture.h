// The fixture of the SessionService tests beyond the sidecar writers: the store's fixture (a
// temporary HOME with a fresh database path), a manual clock, a service over both, and a helper
// that stores a session with a conversation and chosen columns as a real writer would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/message.h"
#include "tests/app/session_store/goal_texts.h"
#include "tests/app/session_store/store_fixture.h"

namespace kelvane::sessions {

inline constexpr std::int64_t kFixtureNowMs = 1'750'000'000'000;

struct Seed {
  std::string id;
  std::string name = "会话";
  std::string working_dir = "/work/app";
  std::vector<vintrel::kernel::Message> messages{};
  std::int64_t updated_at = 1'700'000'000'000;
  std::optional<std::int64_t> pinned_at{};
  session_settings::SessionKind kind = session_settings::SessionKind::Project;
  std::optional<std::string> model{};
  session_settings::PermissionMode mode = session_settings::PermissionMode::AcceptEdits;
  std::optional<std::string> group_dir{};
  std::optional<std::string> project_id{};
  std::optional<session_store::StoredGoal> goal{};
  std::uint64_t goal_generation = 0;
};

class ServiceTest : public session_store::StoreTest {
 protected:
  // Stores the session through the store's own writer, then sets the times and the pin.
  void seed(const Seed& s) {
    session_store::StoredSession session;
    session.id = s.id;
    session.name = s.name;
    session.working_dir = s.working_dir;
    session.created_at = static_cast<std::uint64_t>(s.updated_at);
    session.updated_at = static_cast<std::uint64_t>(s.updated_at);
    session.messages = s.messages;
    session.goal = s.goal;
    session.goal_generation = s.goal_generation;
    sqlite::Connection db = open_store();
    auto stored =
        session_store::store_new_session(db, session, s.kind, s.model, s.mode, std::nullopt,
                                         s.group_dir, s.project_id, std::nullopt);
    ASSERT_TRUE(stored) << stored.error().display();
    auto update = db.prepare("UPDATE sessions SET updated_at = ?2, pinned_at = ?3 WHERE id = ?1");
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->bind_text(1, s.id));
    ASSERT_TRUE(update->bind_int(2, s.updated_at));
    ASSERT_TRUE(update->bind_int_or_null(3, s.pinned_at));
    ASSERT_TRUE(update->run());
  }

  session_store::SessionRow stored(std::string_view id) {
    sqlite::Connection db = open_store();
    auto row = session_store::get_row(db, id);
    EXPECT_TRUE(row && *row) << id;
    return row && *row ? **row : session_store::SessionRow{};
  }

  std::int64_t number_of_sessions() {
    sqlite::Connection db = open_store();
    return number(db, "SELECT COUNT(*) FROM sessions");
  }

  // The session's text in the search index.
  std::string indexed(std::string_view id) {
    sqlite::Connection db = open_store();
    auto select = db.prepare("SELECT text FROM sessions_fts WHERE id = ?1");
    EXPECT_TRUE(select);
    EXPECT_TRUE(select->bind_text(1, id));
    auto found = select->step();
    return found && *found ? *select->text_at(0) : std::string("<none>");
  }

  // Replaces the stored body text as it is, bypassing the writers' guard (a damaged file).
  void put_raw_body(std::string_view id, std::string_view body) {
    sqlite::Connection db = raw(db_path());
    auto update = db.prepare("UPDATE sessions SET body = ?2 WHERE id = ?1");
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->bind_text(1, id));
    ASSERT_TRUE(update->bind_text(2, body));
    ASSERT_TRUE(update->run());
  }

  vintrel::ManualClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kFixtureNowMs))};
  SessionService service_{db_path(), clock_};
};

}  // namespace kelvane::sessions
