// The fixture of the conversation-edit tests (edit cut, fork, review turn, turn deletion): the
// service fixture plus a writer that stores a conversation with its time lists and display
// sidecar as the store's own writers would, readers of the stored body and sidecar, and the
// session-edit log. The helpers' bodies are in edit_fixture.cpp.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
  // Stores the conversation with its time lists, fork origin and sidecar as the writers would.
  void put(const Stored& s);

  session_store::StoredSession body(std::string_view id);
  session_display::DisplaySessionSidecar sidecar(std::string_view id);
  // The session-edit log as written so far.
  static std::string edit_log();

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
  static std::string shown(const std::vector<session_store::DisplayMessage>& display);
  // A sidecar whose archive holds one compacted turn: `prompt` and its reply "old reply".
  static session_display::DisplaySessionSidecar archived_turn(std::string prompt);
  // The recorded events of one finished turn.
  static std::vector<session_store::DisplayEventRecord> turn_events(int n);
};

}  // namespace kelvane::sessions
