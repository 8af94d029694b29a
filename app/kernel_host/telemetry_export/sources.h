// Where the exporter stands in each of its seven sources: the cursor table
// `telemetry_export_cursor`, the preparation of the source tables before each pass, the rule by
// which positions move after a delivered batch, the deletion of delivered rows from the two
// queue tables, and the one report, at the exporter's start, of turns an earlier run left in
// flight.
//
// A position moves past a row only once a batch holding the row was acknowledged (or the row
// proved unreadable), so a failed delivery sends the same rows again and nothing is lost.
//
//   VINTREL_TRY(SourceTables present, prepare_source_tables(db));
//   const std::int64_t after = get_cursor(db, "turn_telemetry");
//   ... after a 2xx: VINTREL_TRY_VOID(advance_positions(db, delivered));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/sqlite/sqlite.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::telemetry_export {

using vintrel::Result;

// The sources in the fixed order of reading, of events in a batch and of advancing.
enum class Source { Turn, Tool, App, Chat, Goal, Approval, Hook };
inline constexpr std::size_t kSourceCount = 7;
inline constexpr std::array<std::string_view, kSourceCount> kSourceTables = {
    "turn_telemetry", "tool_telemetry", "app_telemetry", "chat_event_telemetry",
    "goal_telemetry", "approval_audit", "hook_audit"};

[[nodiscard]] constexpr std::string_view table_of(Source source) {
  return kSourceTables[static_cast<std::size_t>(source)];
}

// Which of the seven tables exist, in source order.
using SourceTables = std::array<bool, kSourceCount>;

// What one delivered batch held: per source, the largest row number among its rows (none when it
// had none), and the largest rowid the turn reader stepped over, skipped rows included.
struct Delivered {
  std::array<std::optional<std::int64_t>, kSourceCount> largest{};
  std::int64_t turn_highest_rowid = 0;
};

[[nodiscard]] Result<void, sqlite::Error> create_cursor_table(sqlite::Connection& db);
// The stored position; 0 for a missing row, an unreadable value or any failure.
[[nodiscard]] std::int64_t get_cursor(sqlite::Connection& db, std::string_view source);
// Stores `position` as given, also a smaller one.
[[nodiscard]] Result<void, sqlite::Error>
set_cursor(sqlite::Connection& db, std::string_view source, std::int64_t position);
[[nodiscard]] Result<bool, sqlite::Error> table_exists(sqlite::Connection& db,
                                                       std::string_view table);
// Which sources exist, with the later columns added to the ones that do.
[[nodiscard]] Result<SourceTables, sqlite::Error> prepare_source_tables(sqlite::Connection& db);
// For "tool_telemetry" and "app_telemetry" only (any other name does nothing): in one immediate
// transaction, the position set to `largest`, the rows up to it deleted, and the position reset
// to 0 when that emptied the table.
[[nodiscard]] Result<void, sqlite::Error>
purge_exported_queue_rows(sqlite::Connection& db, std::string_view table, std::int64_t largest);
// The advancing rule after a 2xx, in source order; the first failure ends it.
[[nodiscard]] Result<void, sqlite::Error> advance_positions(sqlite::Connection& db,
                                                            const Delivered& delivered);
// A pass that found no rows: only the turn position may move past unreadable rows.
[[nodiscard]] Result<void, sqlite::Error> advance_empty_pass(sqlite::Connection& db,
                                                             std::int64_t turn_highest_rowid);

// Turns left in flight by an earlier run, each reported once: a "turn_abandoned" event and an
// abandoned turn row, and the in-flight row marked as reported.
void report_abandoned_inflight_turns(const vintrel::Clock& clock = vintrel::Clock::real());

}  // namespace kelvane::telemetry_export
