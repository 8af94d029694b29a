/*
 * Fills the store with prepared sessions for edit tests and turns what is stored afterwards into
 * values that are easy to compare. A session is written first and its sidecar added to the same
 * row, then the body and sidecar readers parse that row again by id. The remaining helpers build
 * small sidecars and event lists or flatten a display list to one string.
 */
#include "tests/app/sessions/edit_fixture.h"

#include "app/session_display/display_log.h"

namespace kelvane::sessions {

// A failed ASSERT returns from this function only, so the calling test runs on with the failure
// recorded.
void EditTest::put(const Stored& s) {
  session_store::StoredSession session;
  session.id = s.id;
  session.name = s.name;
  session.working_dir = s.working_dir;
  session.created_at = 1'700'000'000'000;
  session.updated_at = 1'700'000'000'000;
  session.messages = s.messages;
  session.turn_completed_at = s.completed;
  session.turn_started_at = s.started;
  session.forked_from = s.forked_from;
  session.context_stats_seed = s.context_stats_seed;
  sqlite::Connection db = open_store();
  auto meta = session_store::store_new_session(
      db, session, session_settings::SessionKind::Project, std::string("glm-5"),
      session_settings::PermissionMode::Auto, std::string("zhipu"), s.group_dir, std::string("p1"),
      std::nullopt);
  ASSERT_TRUE(meta) << meta.error().display();
  // The insert above is not given the sidecar, so it is written by a separate update, which needs
  // the row to exist.
  if (s.sidecar) {
    // Parameters bind by their number and not by their position in the text, so the id is 1
    // although it comes last.
    auto update = db.prepare("UPDATE sessions SET display = ?2 WHERE id = ?1");
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->bind_text(1, s.id));
    ASSERT_TRUE(update->bind_text(2, session_display::sidecar_to_text(*s.sidecar)));
    ASSERT_TRUE(update->run());
  }
}

session_store::StoredSession EditTest::body(std::string_view id) {
  return session_store::parse_stored_session(stored(id)).session;
}
session_display::DisplaySessionSidecar EditTest::sidecar(std::string_view id) {
  return session_display::parse_sidecar(stored(id));
}
std::string EditTest::edit_log() {
  return kelvane::testing::read_file(
      session_display::display_log_path(session_display::kSessionEditLogName));
}

// A prompt q answered by a gives "u:q | a:a". Ids and statuses are left out, so lists that differ
// only in those look equal.
std::string EditTest::shown(const std::vector<session_store::DisplayMessage>& display) {
  std::string out;
  for (const auto& m : display) {
    if (!out.empty()) out += " | ";
    if (const auto* u = m.get_if<session_store::DisplayMessage::User>()) {
      out += "u:" + u->content;
    } else if (const auto* a = m.get_if<session_store::DisplayMessage::Assistant>()) {
      out += "a:" + a->content;
    } else if (const auto* e = m.get_if<session_store::DisplayMessage::Error>()) {
      out += "e:" + e->message;
    }
  }
  return out;
}
session_display::DisplaySessionSidecar EditTest::archived_turn(std::string prompt) {
  session_display::DisplaySessionSidecar sidecar;
  sidecar.version = 1;
  session_store::DisplayMessage::Assistant old_reply;
  old_reply.content = "old reply";
  sidecar.archived = {session_store::DisplayMessage::User{std::move(prompt), {}, std::nullopt},
                      old_reply};
  return sidecar;
}
// The turn number in the payload lets a test tell which turn's events survived, as the types
// repeat for every turn.
std::vector<session_store::DisplayEventRecord> EditTest::turn_events(int n) {
  return {event("agent-started", {{"turn", n}}), event("agent-turn-complete", {{"turn", n}})};
}

}  // namespace kelvane::sessions
