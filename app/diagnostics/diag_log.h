// Diagnostic logs in the `logs` folder of the application data directory.
//
// `append_timestamped_line` writes one line stamped with the UTC time. It is what the exit
// sequence and its watchdog use for "exit.log", which is written while the process goes down:
// every failure is swallowed, the folder is made when it is missing, and a file that grew past
// `kTimestampedLogLimitBytes` is emptied before the line, so the log never grows without bound.
//
// `append_rotated` writes the same line to a log that keeps its history: a file that grew past
// `kRotatedLogLimitBytes` keeps its newer half (from a line start) instead of being emptied.
//
//   diag_log::append_timestamped_line("exit.log", "退出开始");
//   // 2026-12-17T18:03:04.512+00:00 退出开始
//   diag_log::append_rotated("webview-errors.log", "TypeError: x is undefined");
//   diag_log::append_raw_rotated("session-stream.log", "[2026-12-17 18:03:04.512] delta\n");
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"

namespace kelvane::diag_log {

// A timestamped log larger than this is emptied before the next line.
inline constexpr std::uintmax_t kTimestampedLogLimitBytes = 131072;
// A rotated log larger than this keeps only its newer half before the next line.
inline constexpr std::uintmax_t kRotatedLogLimitBytes = 8 * 1024 * 1024;

// `file_name` in the logs folder, the folder made first (with its parents) when it is missing;
// none when it cannot be made.
[[nodiscard]] std::optional<std::filesystem::path> log_path(std::string_view file_name);

// `at` in UTC as RFC 3339: seconds, then a fraction of 3, 6 or 9 digits (the fewest that hold
// it) when it is not zero, and the offset "+00:00".
[[nodiscard]] std::string rfc3339_utc(vintrel::WallTime at);

// Appends "<time> <line>\n" to `file_name` in the logs folder. Never fails its caller.
void append_timestamped_line(std::string_view file_name, std::string_view line,
                             const vintrel::Clock& clock = vintrel::Clock::real());

// Appends "<time> <line>\n" to `file_name` in the logs folder (made when missing). A file larger
// than `kRotatedLogLimitBytes` is first replaced by what follows the first line feed at or after
// its middle (by the middle onward when there is none). All rotated appends of the process take
// one lock, so a rotation never loses a line appended beside it. Never fails its caller.
void append_rotated(std::string_view file_name, std::string_view line,
                    const vintrel::Clock& clock = vintrel::Clock::real());

// `append_rotated` for a text its caller has formed whole: appended as given, with no time and
// no line feed added, under the same lock and the same cut to the newer half.
void append_raw_rotated(std::string_view file_name, std::string_view text);

// The rotating append itself, for a log kept outside the logs folder: `text` appended to `file`
// (its folder made when missing) under the same lock, after a file larger than `limit_bytes` has
// been cut to its newer half. Never fails its caller.
void append_raw_rotated_at(const std::filesystem::path& file, std::uintmax_t limit_bytes,
                           std::string_view text);

}  // namespace kelvane::diag_log
