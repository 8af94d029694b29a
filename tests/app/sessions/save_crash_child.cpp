// The process that the save-crash test kills: it saves the conversations of two sessions and
// appends display events to them, in a loop, until it is killed.
//
//   kelvane_sessions_save_crash_child DATABASE
#include <string>
#include <vector>

#include "app/session_store/display_records.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/save_crash_states.h"

int main(int argc, char** argv) {
  using namespace kelvane;
  if (argc != 2) return 2;
  const sessions::SessionService service{std::filesystem::path(argv[1])};
  for (std::size_t round = 0;; ++round) {
    // Growing histories, and every so often a shorter one, as after a compaction or an edit cut.
    const std::size_t turns = 1 + round % sessions::crash::kMaxTurns;
    for (const char* id : sessions::crash::kSessions) {
      auto saved =
          service.save_kernel_messages(id, "/work/app", sessions::crash::conversation(turns));
      if (!saved) return 3;
      std::vector<session_store::DisplayEventRecord> events = {
          {"agent-started", vintrel::json::Json::object(), 1},
          {"agent-turn-complete", vintrel::json::Json::object(), 2}};
      if (!service.append_display_events("", id, std::move(events))) return 4;
    }
  }
}
