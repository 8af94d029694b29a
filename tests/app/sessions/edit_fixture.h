// The fixture of the conversation-edit tests (edit cut, fork, review turn, turn deletion): the
// service fixture plus a writer that stores a conversation with its time lists and display
// sidecar as the store's own writers would, readers of the stored body and sidecar, and the
// session-edit log.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/session_display/display_log.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_store/body_decode.h"
#include "tests/app/sessions/service_fixture.h"
#include "tests/support/temp_dir.h"

namespace kelvane::sessions {

struct Stored {
  std::string id;
  std::string name = "会话";
  std::string working_dir = "/work/app";
  std::vector<vintrel::kernel::Message> messages{};
  std::vector<std::uint64_t> completed{};
  std::vector<std::uint64_t> started{};
  std::optional<session_display::DisplaySessionSidecar> sidecar{};
  std::optional<session_store::ForkOrigin> forked_from{};
  std::optional<vintrel::json::Json> context_stats_seed{};
  std::optional<std::string> group_dir{};
};

class EditTest : public ServiceTest {
 protected:
  void put(const Stored& s) {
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
        session_settings::PermissionMode::Auto, std::string("zhipu"), s.group_dir,
        std::string("p1"), std::nullopt);
    ASSERT_TRUE(meta) << meta.error().display();
    if (s.sidecar) {
      auto update = db.prepare("UPDATE sessions SET display = ?2 WHERE id = ?1");
      ASSERT_TRUE(update);
      ASSERT_TRUE(update->bind_text(1, s.id));
      ASSERT_TRUE(update->bind_text(2, session_display::sidecar_to_text(*s.sidecar)));
      ASSERT_TRUE(update->run());
    }
  }

  session_store::StoredSession body(std::string_view id) {
    return session_store::parse_stored_session(stored(id)).session;
  }
  session_display::DisplaySessionSidecar sidecar(std::string_view id) {
    return session_display::parse_sidecar(stored(id));
  }
  static std::string edit_log() {
    return kelvane::testing::read_file(
        session_display::display_log_path(session_display::kSessionEditLogName));
  }

  static vintrel::kernel::Message user(std::string text) {
    return vintrel::kernel::Message::user(std::move(text));
  }
  static vintrel::kernel::Message reply(std::string text) {
    return vintrel::kernel::Message::assistant(std::move(text), {});
  }
  static session_store::DisplayEventRecord
  event(std::string type, vintrel::json::Json data = vintrel::json::Json::object()) {
    return session_store::DisplayEventRecord{std::move(type), std::move(data), kFixtureNowMs};
  }
  // "u:text | a:text | e:text", the list as the user reads it.
  static std::string shown(const std::vector<session_store::DisplayMessage>& display) {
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
  // A sidecar whose archive holds one compacted turn: `prompt` and its reply "old reply".
  static session_display::DisplaySessionSidecar archived_turn(std::string prompt) {
    session_display::DisplaySessionSidecar sidecar;
    sidecar.version = 1;
    session_store::DisplayMessage::Assistant old_reply;
    old_reply.content = "old reply";
    sidecar.archived = {session_store::DisplayMessage::User{std::move(prompt), {}, std::nullopt},
                        old_reply};
    return sidecar;
  }
  // The recorded events of one finished turn.
  static std::vector<session_store::DisplayEventRecord> turn_events(int n) {
    return {event("agent-started", {{"turn", n}}), event("agent-turn-complete", {{"turn", n}})};
  }
};

}  // namespace kelvane::sessions
