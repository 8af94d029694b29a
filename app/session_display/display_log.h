// The diagnostic logs of the display sidecar, all in the "logs" folder of the application data
// directory:
//
// - `log_display_debug`: the replay's trace, only while the display debug switch is on
//   (`KELVANE_SESSION_DEBUG` is "1" or "true" in any letter case, read once per process):
//   "[session-display-debug] ..." on standard error and the bare line in `session-debug.log`.
// - `log_session_debug`: the same without the switch, tagged "[session-debug]"; its callers
//   decide when to write.
// - `append_display_sync_log`: the reconciliation reports, "[<ms since the epoch>] ..." in
//   `display-sync.log`.
// - `append_session_debug_log`: the decision trail of the conversation edits (the edit cut, forks,
//   turn deletion) and the front end's own lines, "[<local time>] ..." in the named log, always
//   written; a log past 8 MiB keeps its newer half (the diagnostics' rotated appender).
//
// Diagnostics never fail their caller: a folder that cannot be made or a file that cannot be
// written loses the line and nothing else. Each line goes out in one append-mode write, so
// concurrent writers interleave whole lines at worst. The other logs are not rotated.
//
//   session_display::log_display_debug("apply sidecar events=3 messages_before=2");
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvane::session_display {

inline constexpr std::string_view kSessionDebugLogName = "session-debug.log";
inline constexpr std::string_view kDisplaySyncLogName = "display-sync.log";
inline constexpr std::string_view kSessionEditLogName = "session-edit.log";

// The switch for a value of `KELVANE_SESSION_DEBUG`: on for "1" or "true" in any letter case; off
// when the variable is missing or its value is not valid UTF-8.
[[nodiscard]] bool display_debug_switch(std::optional<std::string_view> value);
// `display_debug_switch` of the environment, read at the first call and kept for the process.
[[nodiscard]] bool display_debug_enabled();

// app_data_dir() / "logs" / name.
[[nodiscard]] std::filesystem::path display_log_path(std::string_view name);

void log_display_debug(std::string_view line);
void log_session_debug(std::string_view line);
void append_display_sync_log(std::string_view line);
// "[%Y-%m-%d %H:%M:%S.mmm] " in local time, then the line, appended to logs/`name`.
void append_session_debug_log(std::string_view name, std::string_view line);

}  // namespace kelvane::session_display
