// Bringing a stored display sidecar back into line with the body it sits beside, before it is
// replayed (sidecar_replay.h) or stored, and the hygiene of loaded displays.
//
// The replay matches recorded turns to the body's assistant messages by order, which holds only
// while both describe the same turns. The body changes under the sidecar: an edit cut or a turn
// deletion shortens it, a failed start leaves user messages without a reply, a compaction
// replaces the history, a turn stopped before it showed anything leaves neither its prompt nor a
// reply. Reconciliation drops the recorded turns the body no longer has (those whose cancellation
// withdrew their prompt, then the oldest ones, and those of leading user messages without a
// reply) and the streaming events the display does not need. A turn that failed before the body kept a reply is not dropped: it is
// reduced to its start and its errors, so that it matches no assistant message and its error
// still shows after its user message; the display messages a compaction removed are kept apart in
// `archived` and shown ahead of the body.
//
// Pure functions over values; only the reconciliation writes its report to `display-sync.log`.
//
//   SidecarLogContext context{session_id, "load_kernel_display"};
//   DisplaySessionSidecar synced =
//       session_display::sync_sidecar_to_body_display_with_log(stored, body_display, context);
//   session_display::apply_display_sidecar(body_display, synced);
//   auto [display, dropped] = session_display::append_display_tail(synced.archived, body_display);
//   session_display::sanitize_user_display_reasoning(display);
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/session_display/display_sidecar.h"

namespace kelvane::session_display {

// Who reconciles, for the report: the session and the operation ("load_kernel_display",
// "save_kernel_messages").
struct SidecarLogContext {
  std::string session_id;
  std::string source;
};

// The sidecar with its events brought into line with `body_display`; `version`, `archived` and
// `user_messages` are kept unchanged. Events are dropped, and the start of a turn that failed
// without a reply is marked with the place of its user message; that mark is worked out anew on
// every reconciliation, so the result needs storing exactly when it holds fewer events. A caller
// that no longer needs the sidecar moves it in and compares the counts. With a context the
// report line is always written; without one only when something changed.
[[nodiscard]] DisplaySessionSidecar
sync_sidecar_to_body_display_with_log(DisplaySessionSidecar sidecar,
                                      std::span<const DisplayMessage> body_display,
                                      const std::optional<SidecarLogContext>& context);

// Turn-end events ("agent-turn-complete", "agent-turn-cancelled") that close an open
// "agent-started"; "agent-error" and the idle phase change close nothing here.
[[nodiscard]] std::size_t count_completed_turns(const DisplaySessionSidecar& sidecar);
// A copy whose events start after the `n`-th completed turn and the turn-end events right after
// it; no events when fewer than `n` turns complete.
[[nodiscard]] DisplaySessionSidecar drop_completed_turns(const DisplaySessionSidecar& sidecar,
                                                         std::size_t n);
// A copy without "agent-tool-call-streaming" events, and how many there were.
[[nodiscard]] std::pair<DisplaySessionSidecar, std::size_t>
strip_streaming_tool_call_events(const DisplaySessionSidecar& sidecar);

// The archived messages followed by the tail, without the tail's first message when it repeats
// the first archived user message; the flag says whether it was dropped.
[[nodiscard]] std::pair<std::vector<DisplayMessage>, bool>
append_display_tail(std::span<const DisplayMessage> archived, std::span<const DisplayMessage> tail);
// After a compaction whose new body starts with the first prompt and then the turns it kept: the
// archived list cut just before those kept turns, or none when the body does not look so.
[[nodiscard]] std::optional<std::vector<DisplayMessage>>
trim_archived_overlap(std::span<const DisplayMessage> archived,
                      std::span<const DisplayMessage> body_display);
// The `content` of each user message, in order.
[[nodiscard]] std::vector<std::string> display_user_texts(std::span<const DisplayMessage> display);

// Removes reasoning from every assistant message: its `reasoning` text, its reasoning timeline
// entries and its reasoning activities. A loaded display never shows stored reasoning.
void sanitize_user_display_reasoning(std::vector<DisplayMessage>& display);
// False for an activity or timeline entry that carries reasoning.
[[nodiscard]] bool is_non_reasoning_entry(const vintrel::json::Json& entry);

// One short text per message: "0:user(len=5)", "1:assistant(status=completed,len=12)",
// "2:error(len=3)"; lengths count characters.
[[nodiscard]] std::vector<std::string>
summarize_display_for_log(std::span<const DisplayMessage> display);

}  // namespace kelvane::session_display
