// The application events: launches, stalled and unclean shutdowns, slash commands and whatever
// the front end reports, each one row of `app_telemetry` in `kelvane.db`, a local queue that the
// exporter sends and empties. The launch id names this process's launch; the launch sentinel
// beside the database holds it while the process runs, so a start that finds the sentinel of an
// earlier launch knows that launch did not end cleanly.
//
// The recorders never fail their caller: a failure is one "[app-telemetry] ..." line on standard
// error and the event is lost. Each write opens its own connection, with the session store's busy
// time-out; the table itself is created once per process and database path.
//
//   app_telemetry::check_unclean_shutdown_and_mark();  // at start: the last launch's sentinel
//   app_telemetry::record_open(account_id);             // "open", keyed by the launch id
//   app_telemetry::clear_launch_sentinel();             // at a clean exit
//
// A key written again replaces its row (new payload, time and rowid): "open" and "exit_stall"
// keep one row per launch, "unclean_shutdown" one per earlier launch, the others carry the
// recording millisecond in their key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/mcp/registry.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::app_telemetry {

inline constexpr std::string_view kSentinelName = "launch.sentinel";

// What one write stores. `payload` is an object; its members are stored in ascending key order.
struct AppEventRecord {
  std::string_view dedup_key;
  std::string_view event_id;
  std::int64_t ts = 0;
  const std::optional<std::string>& account_id;
  const vintrel::json::Json& payload;
};

// This launch's id: a random version-4 UUID in lower-case hyphenated form, made on first use.
[[nodiscard]] const std::string& launch_id();

// "launch.sentinel" in the folder of `kelvane.db`; none when that path cannot be had.
[[nodiscard]] std::optional<std::filesystem::path> launch_sentinel_path();

// One row, "INSERT OR REPLACE" by its dedup key.
void write_app_event(const AppEventRecord& record);

// An event under the generic key "{event id}:{ts}", at the clock's now.
void record_ui_event_with_payload(std::string_view event_id, const vintrel::json::Json& payload,
                                  const std::optional<std::string>& account_id,
                                  const vintrel::Clock& clock = vintrel::Clock::real());

// "open" with the runtime facts of this machine, keyed by the launch id.
void record_open(const std::optional<std::string>& account_id,
                 const vintrel::Clock& clock = vintrel::Clock::real());

// "exit_stall": what the exit's clean-up stopped in time, and how long it took.
void record_exit_stall(bool dev_stopped, bool agents_stopped, std::uint64_t elapsed_ms,
                       const vintrel::Clock& clock = vintrel::Clock::real());

// "panic": the category of the message (`panic_kind`), never the message itself, the place
// ("file:line:column") when known and the thread's name. Keyed by the launch and the time.
void record_panic(std::string_view message, const std::optional<std::string>& location,
                  std::string_view thread, const vintrel::Clock& clock = vintrel::Clock::real());

// The category of a failure's message, by the first rule it meets on its ASCII-lower-cased text:
// "unwrap_none", "unwrap_err", "index_oob", "arith_overflow", "divide_by_zero",
// "borrow_conflict", "lock_poisoned", "not_implemented", "unreachable", "assertion", "empty"
// (an empty message) or "other".
[[nodiscard]] std::string_view panic_kind(std::string_view message);

// "turn_abandoned": a turn found in flight after a restart, once per session and turn start.
void record_turn_abandoned(std::string_view session_id, std::int64_t turn_started_at,
                           std::int64_t stuck_ms);

// "login_success" of the account that just signed in.
void record_login_success(const std::string& account_id,
                          const vintrel::Clock& clock = vintrel::Clock::real());

// "loop_guard_hit": the loop guard refused a repeated call of `tool` in the session.
void record_loop_guard_hit(std::string_view tool, std::string_view session_id,
                           const std::optional<std::string>& account_id,
                           const vintrel::Clock& clock = vintrel::Clock::real());

// "chat_vision_caption": images described in text for a model that cannot see them.
void record_vision_caption(std::string_view session_id, std::uint64_t image_count,
                           std::uint64_t caption_chars,
                           const std::optional<std::string>& account_id,
                           const vintrel::Clock& clock = vintrel::Clock::real());

// "model_bind" with {"source": source} ("byok", "sorbel"), under the generic key.
void record_model_bind(std::string_view source, const std::optional<std::string>& account_id,
                       const vintrel::Clock& clock = vintrel::Clock::real());

// "mcp_connect" with an empty payload for each server of `events` that connected, failed or was
// blocked (a failed tool listing is none of these), once per session and server.
void record_mcp_connect_events(const std::vector<vintrel::mcp::McpConnectEvent>& events,
                               std::string_view session_id,
                               const std::optional<std::string>& account_id,
                               const vintrel::Clock& clock = vintrel::Clock::real());

// "use_command" with an empty payload, keyed "cmd:{ts}".
void record_use_command(const std::optional<std::string>& account_id,
                        const vintrel::Clock& clock = vintrel::Clock::real());

// The command a message names: "/compact now" gives "compact", "/ review" gives "review";
// "/", "" and "hello" give none. White space is Unicode white space.
[[nodiscard]] std::optional<std::string> parse_slash_command(std::string_view message);

// Once per process: when an earlier launch left its sentinel, "unclean_shutdown" for that launch
// (with whether a turn was still in flight); then the sentinel holds this launch's id. Later calls
// in the same process do nothing, so this launch's own sentinel is never taken for a crash.
void check_unclean_shutdown_and_mark(const vintrel::Clock& clock = vintrel::Clock::real());
// The check itself, every time it is called: what the once-per-process call runs.
void check_sentinel_and_mark(const vintrel::Clock& clock);

// Removes the sentinel; a missing file or a failure is ignored.
void clear_launch_sentinel();

}  // namespace kelvane::app_telemetry
