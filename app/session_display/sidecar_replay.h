// The replay of a display sidecar's recorded events over the display list built from a session's
// body, so that a reloaded session shows what the user saw while its turns streamed: turn status
// and times, tool-call progress and approvals, warnings, notices, activities, token and context
// figures, errors and steering inputs.
//
// Turns are matched by order: the first recorded turn writes into the first assistant message,
// the next into the next one, and turns beyond the list's assistant messages append new ones. The
// sidecar is first brought into line with the body (sidecar_sync.h), so that its turns match. The
// replay never fails: unknown events are skipped, missing or mistyped payload keys read as empty
// texts or absent values, and a lookup that finds nothing leaves the list alone.
//
// An error is shown as its own message: after the user message of a turn that left no reply, or,
// when the turn's reply already shows text, after that reply, which keeps the status
// "interrupted" through the turn's end (a cancellation still reads "cancelled").
//
//   std::vector<DisplayMessage> display = display_from_body(...);
//   session_display::apply_display_sidecar(display, reconciled);
#pragma once

#include <vector>

#include "app/session_display/display_sidecar.h"

namespace kelvane::session_display {

// Replays `sidecar.events` into `display` in place (`archived` and `user_messages` are not used).
// Writes "apply sidecar ..." lines to the display debug log when there are events.
void apply_display_sidecar(std::vector<DisplayMessage>& display,
                           const DisplaySessionSidecar& sidecar);

// An assistant message with every text and list empty, no optional value and status "completed".
[[nodiscard]] DisplayMessage new_assistant_message();

}  // namespace kelvane::session_display
