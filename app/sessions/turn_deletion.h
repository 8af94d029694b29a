// The pieces of turn deletion (`SessionService::delete_turn`) that work on the ledger and on the
// display sidecar: dropping the deleted turn's rewind point and closing the gap in the prompt
// numbers after it, and removing a stretch of recorded turns from the sidecar's events.
//
//   VINTREL_TRY(std::int64_t removed, drop_rewind_point_and_renumber(db, id, 2));  // 3 -> 2, ...
//   sidecar = sidecar_without_turns(sidecar, /*first_turn=*/1, /*turn_count=*/1);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/session_display/display_sidecar.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {

// Deletes the session's point of prompt `ordinal` and moves every later point one number down,
// on the caller's connection and inside its transaction; the number of points deleted. The
// renumbering runs only when the deletion succeeded.
[[nodiscard]] vintrel::Result<std::int64_t, sqlite::Error>
drop_rewind_point_and_renumber(sqlite::Connection& db, std::string_view session_id,
                               std::int64_t ordinal);

// A copy without the events of turns `first_turn` .. `first_turn + turn_count - 1` (from 0), as
// the conversation counts its turns. A recorded turn runs from "agent-started" to the
// turn-complete or turn-cancelled event that closes it and holds one of the conversation's turns,
// and one more for each steering that brought a message; it goes when all it holds is in the
// stretch. An end event (or an idle phase change) that arrives after a turn has closed still
// belongs to that turn. `archived`, `version` and `user_messages` are copied unchanged.
[[nodiscard]] session_display::DisplaySessionSidecar
sidecar_without_turns(const session_display::DisplaySessionSidecar& sidecar, std::size_t first_turn,
                      std::size_t turn_count);

}  // namespace kelvane::sessions
