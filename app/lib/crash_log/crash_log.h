// The fatal-error recorder: what the process leaves behind when it dies of an error it cannot
// handle.
//
// A fatal error is either one the code raises on purpose (`fatal`, for a start-up that cannot go
// on) or an exception that escapes to `std::terminate`. Once `install_panic_hook` has run, each
// one is first recorded by `write_crash_record` (a record appended to "crash.log" and, when the
// telemetry subsystem has registered its sink, the telemetry event "panic"), then handled as
// before: its message is printed to standard error, and `fatal` ends the process with status 101
// while an escaped exception goes on to the terminate handler that was installed before.
//
//   crash_log::install_panic_hook();  // first step of start-up
//   if (!home) crash_log::fatal("failed to initialize isolated Vintrel desktop home: " + why);
//
// "crash.log" goes to the folder named by `VINTREL_HOME`, else to the application data directory,
// so that a failure before the engine home is prepared is still recorded; no folder is created.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/clock.h"

namespace kelvane::crash_log {

// The exit status of a process ended by a fatal error.
inline constexpr int kFatalExitStatus = 101;
inline constexpr std::string_view kCrashLogName = "crash.log";
// Lines of the stack trace that the telemetry event carries.
inline constexpr std::size_t kPanicBacktraceLines = 5;

struct FatalError {
  // The error's text; may be empty (an exception that is not a std::exception has none).
  std::string message;
  // "file:line:column", or "unknown" when the place is not known.
  std::string location;
};

// What the telemetry event "panic" carries. The thread name and the stack trace go only there,
// never into "crash.log".
struct PanicEvent {
  std::string message;
  std::string location;
  // The thread's own name, "main" for the main thread, "unknown" when it has none.
  std::string thread;
  std::vector<std::string> backtrace;
};

// Where the "panic" event goes. Called on the failing thread, so it must not wait for a lock the
// failing code may hold.
using PanicSink = void (*)(const PanicEvent&);

// Registers the telemetry subsystem's recorder of the "panic" event (null: none, the default
// until that subsystem exists). Safe to call from any thread.
void set_panic_sink(PanicSink sink);

// "file:line:column" of `where`.
[[nodiscard]] std::string location_text(const std::source_location& where);

// The text appended to "crash.log" for `error` at time `now`: the UTC time in RFC 3339 form with
// the offset written "+00:00", the message (left out when empty), "at " and the location, and
// "---", each line ended by a line feed.
[[nodiscard]] std::string crash_record_text(const FatalError& error, vintrel::WallTime now);

// Records `error` on the calling thread: the "panic" event (when a sink is registered) and the
// record appended to "crash.log" in the first folder where the file opens: `VINTREL_HOME` (when
// set and not empty), then the application data directory. When neither opens, the record is
// dropped. Never fails.
void write_crash_record(const FatalError& error,
                        const vintrel::Clock& clock = vintrel::Clock::real());

// Installs the recorder; a second call does nothing. The terminate handler that was installed
// before is kept and runs after the record is written.
void install_panic_hook();

// Handles one fatal error the way every fatal error is handled: recorded when the hook is
// installed, then its message printed to standard error. Returns; the caller decides what ends.
void report(const FatalError& error);

// A fatal error raised on purpose: `report`s it and ends the process with `kFatalExitStatus`.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace kelvane::crash_log
