// In-flight turn records: the row of `inflight_turn` that marks, per session, the turn running
// now. It is written when a turn starts and deleted when it ends, so a row still there after a
// restart marks a turn that was cut off: the session store shows that session as interrupted,
// and the exporter reports the turn as abandoned (`insert_abandoned_turn_row`).
//
// Like every recorder these open their own connection per call and never fail their caller.
//
//   telemetry::mark_inflight(session_id, prompt, head_sha, dirty);   // at turn start
//   telemetry::clear_inflight(session_id);                           // at turn end
//   if (auto turn = telemetry::read_inflight(session_id)) show_interrupted(turn->user_text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/sqlite/sqlite.h"
#include "engine/toolkit/clock.h"

namespace kelvane::telemetry {

// One in-flight record as read back.
struct InflightTurn {
  std::string user_text;  // clipped to 500 characters and "…"
  std::int64_t started_at = 0;
  std::optional<std::string> pre_turn_git_sha;
  std::optional<std::int64_t> pre_turn_dirty;  // 1 when the work tree had changes, 0 when clean

  friend bool operator==(const InflightTurn&, const InflightTurn&) = default;
};

// Records the turn that starts now for `session_id`, replacing an earlier record of the session
// (whose `abandoned_reported_at` goes with it). Then checkpoints the write-ahead log, so that the
// record is in the main file if the process dies during the turn.
void mark_inflight(std::string_view session_id, std::string_view user_text,
                   const std::optional<std::string>& pre_turn_git_sha,
                   std::optional<bool> pre_turn_dirty,
                   const vintrel::Clock& clock = vintrel::Clock::real());

// Deletes the session's record.
void clear_inflight(std::string_view session_id);

// Deletes the session's record only when it started at `expected_started_at`: a turn that started
// after the caller looked keeps its record.
void clear_inflight_if(std::string_view session_id, std::int64_t expected_started_at);

// The session's record; none when there is none or it cannot be read (nothing is printed).
[[nodiscard]] std::optional<InflightTurn> read_inflight(std::string_view session_id);

// Writes, on the caller's connection (whose schema the caller has set up), the `turn_telemetry`
// row of a turn left in flight: the session's next turn id, started and ended at `started_at`,
// stop reason "Abandoned", no counts. Failures are printed.
void insert_abandoned_turn_row(sqlite::Connection& db, std::string_view session_id,
                               std::int64_t started_at, const std::optional<std::string>& model,
                               const std::optional<std::string>& provider, bool is_project);

}  // namespace kelvane::telemetry
