// The display sidecar of a session: what the front end saw of its streamed turns, kept as JSON
// text in the `display` column of its `sessions` row beside the engine conversation (the body).
//
// - `DisplaySessionSidecar`: the recorded front-end events in emission order, the display messages
//   of history that a compaction took out of the body (`archived`), and the client message ids the
//   front end registered for user messages (`user_messages`).
// - `UserMessageIdRecord`: one registered id with the user message it was registered for.
// - The recording rule (`is_recordable_event`) and the turn-end test (`is_turn_end_event`).
//
// Written compactly as {"version", "events", "archived", "user_messages"}, the last two only when
// not empty. Read leniently about keys (every key may be missing, unknown keys are skipped) but
// strictly about values: a repeated key or one malformed record fails the whole reading, and
// `parse_sidecar` then gives the empty sidecar. A caller that is about to overwrite the column
// uses `read_sidecar` instead, which says why the stored text did not read, so that the text can
// be kept before it is replaced.
//
//   DisplaySessionSidecar sidecar = session_display::parse_sidecar(row);
//   sidecar.version = 1;
//   sidecar.events.push_back(record);
//   row.display = session_display::sidecar_to_text(sidecar);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_store/display_records.h"
#include "app/session_store/rows.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_display {

using session_store::DisplayEventRecord;
using session_store::DisplayMessage;

// The key that reconciliation adds to the "agent-started" payload of a turn that failed before
// the body kept a reply: the place (from 0) among the body's user messages of the message the
// turn belongs to. Its replay shows that turn's error after that message and gives the turn no
// assistant message.
inline constexpr std::string_view kReplyLessUserKey = "reply_less_user";

struct UserMessageIdRecord {
  std::string id;       // the front end's client message id
  std::string content;  // the user message as registered

  friend bool operator==(const UserMessageIdRecord&, const UserMessageIdRecord&) = default;
};

struct DisplaySessionSidecar {
  // 0 in an empty sidecar; the live appends and registrations store 1. Nothing branches on it,
  // but it takes part in equality.
  std::uint32_t version = 0;
  std::vector<DisplayEventRecord> events;
  std::vector<DisplayMessage> archived;
  std::vector<UserMessageIdRecord> user_messages;

  friend bool operator==(const DisplaySessionSidecar&, const DisplaySessionSidecar&) = default;
};

// The outcome of reading a stored display value: the sidecar, and why the stored text did not
// read (none when it did, or when the column is NULL or blank and so holds nothing).
struct SidecarRead {
  DisplaySessionSidecar sidecar;
  std::optional<std::string> problem;

  [[nodiscard]] bool clean() const { return !problem.has_value(); }
};

// Reads a stored display text; a text that does not read gives the empty sidecar and the reason.
[[nodiscard]] SidecarRead read_sidecar_text(std::string_view text);
// The row's display column: NULL gives the empty sidecar without a problem.
[[nodiscard]] SidecarRead read_sidecar(const session_store::SessionRow& row);
// The sidecar of `read_sidecar`: never fails; a value that does not read gives the empty one.
[[nodiscard]] DisplaySessionSidecar parse_sidecar(const session_store::SessionRow& row);

[[nodiscard]] vintrel::json::Json to_json(const UserMessageIdRecord& record);
[[nodiscard]] vintrel::json::Json to_json(const DisplaySessionSidecar& sidecar);
// The compact JSON text stored in the display column.
[[nodiscard]] std::string sidecar_to_text(const DisplaySessionSidecar& sidecar);

// False for the streaming events the sink never records, those whose sidecar column in the event
// catalogue (app/frontend_events/events.tsv) reads "streamed": "agent-text-delta",
// "agent-stream-opened", "agent-reasoning-delta", "agent-turn-diff-updated",
// "agent-compaction-started", "agent-tool-call-streaming"; true for every other name.
[[nodiscard]] bool is_recordable_event(std::string_view event_type);
// True for "agent-turn-complete", "agent-turn-cancelled", and "agent-phase-change" whose payload
// has "phase" equal to the text "idle".
[[nodiscard]] bool is_turn_end_event(const DisplayEventRecord& event);
// For an "agent-goal-updated" whose goal came to rest (phase "idle", status no longer "active"):
// the goal's status ("paused", "budget_limited", "complete"), or an empty text when the goal was
// cleared. None for a goal still at work and for every other event. A goal's own turns end
// without a turn-end event; its coming to rest ends them.
[[nodiscard]] std::optional<std::string> goal_rest_status(const DisplayEventRecord& event);

}  // namespace kelvane::session_display

namespace vintrel::json {

// Also reads the sequence form [id, content].
template <>
struct Decoder<kelvane::session_display::UserMessageIdRecord> {
  static Result<kelvane::session_display::UserMessageIdRecord, JsonError>
  decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<kelvane::session_display::DisplaySessionSidecar> {
  static Result<kelvane::session_display::DisplaySessionSidecar, JsonError>
  decode(const Json& value, std::string_view path);
};

}  // namespace vintrel::json
