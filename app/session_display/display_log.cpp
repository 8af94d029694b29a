/*
 * Turns one line of text into a record in a log file, creating the folder on the way if needed.
 * Most writers share `append_line`, which builds the path from a bare log name; the session edit
 * trail goes through the rotating appender instead and brings its own time stamp and newline. The
 * debug switch is the one piece of shared state, settled at its first use.
 */
#include "app/session_display/display_log.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>

#include "app/app_home/app_home.h"
#include "app/diagnostics/diag_log.h"
#include "app/session_store/rows.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_display {
namespace {

constexpr std::uint32_t kLogFileMode = 0600;  // the lines quote users' messages

void append_line(std::string_view name, std::string_view line) {
  const std::filesystem::path path = display_log_path(name);
  // The error is dropped on purpose: if the folder could not be made, the append below has nowhere
  // to write and the line is lost there.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // The newline joins the text in one buffer, so the line and its end go out in the same append.
  std::string record(line);
  record.push_back('\n');
  // A diagnostic line that cannot be written is lost; the caller goes on.
  (void)vintrel::capabilities::fs::append_whole(path, record, kLogFileMode);
}

// Local wall time with milliseconds, "2026-03-04 10:15:02.047".
std::string local_time_with_millis() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::string out(32, '\0');
  // `strftime` returns the count without the terminating zero, so the 32 byte buffer shrinks to
  // the 19 characters written.
  out.resize(std::strftime(out.data(), out.size(), "%Y-%m-%d %H:%M:%S", &local));
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The remainder takes the sign of the clock, so a time before 1970 giving -3 becomes 997.
  // Padding then keeps three digits: 47 is written as "047".
  const std::string digits = std::to_string(millis < 0 ? millis + 1000 : millis);
  return out + "." + std::string(3 - digits.size(), '0') + digits;
}

}  // namespace

bool display_debug_switch(std::optional<std::string_view> value) {
  if (!value || !vintrel::utf8::is_valid(*value)) return false;
  return *value == "1" || vintrel::text::ascii_iequals(*value, "true");
}

bool display_debug_enabled() {
  // A function-local static is initialised once even when several threads arrive together; later
  // changes to the environment have no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("KELVANE_SESSION_DEBUG");
    // A missing variable must become `nullopt` here, because a string view cannot be built from a
    // null pointer.
    return display_debug_switch(value == nullptr ? std::nullopt
                                                 : std::optional<std::string_view>(value));
  }();
  return enabled;
}

std::filesystem::path display_log_path(std::string_view name) {
  return app_home::app_data_dir() / "logs" / name;
}

void log_display_debug(std::string_view line) {
  if (!display_debug_enabled()) return;
  vintrel::log::line("session-display-debug", line);
  append_line(kSessionDebugLogName, line);
}

void log_session_debug(std::string_view line) {
  vintrel::log::line("session-debug", line);
  append_line(kSessionDebugLogName, line);
}

void append_display_sync_log(std::string_view line) {
  std::string stamped = "[" + std::to_string(session_store::now_ms()) + "] ";
  stamped.append(line);
  append_line(kDisplaySyncLogName, stamped);
}

void append_session_debug_log(std::string_view name, std::string_view line) {
  std::string stamped = "[" + local_time_with_millis() + "] ";
  stamped.append(line);
  stamped.push_back('\n');
  diag_log::append_raw_rotated(name, stamped);
}

}  // namespace kelvane::session_display
