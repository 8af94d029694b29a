// The telemetry's access to `kelvane.db`: where the file lies, the connection every telemetry
// call opens for itself, the recorder pattern around it, and the small helpers the recorders
// share (the time stamp, the text clip, running one statement with its values).
//
// No connection lives between calls: each call opens, works and closes. The schema upkeep runs on
// the first connection of the process to a file, and only that is remembered. A recorder never
// fails its caller; what goes wrong is one "[telemetry] ..." line on standard error and the record
// is dropped.
//
//   void record_something(std::string_view session_id, const vintrel::Clock& clock) {
//     std::optional<sqlite::Connection> db = open_recorder_db(kRecorderMessages);
//     if (!db) return;  // the failure is printed
//     auto written = write_row(*db, "INSERT INTO ... VALUES (?1, ?2)",
//                              {session_id, now_ms(clock)});
//     if (!written) report_failure("something 写入失败：", written.error());
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "app/errors/app_error.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::telemetry {

using errors::AppError;

using vintrel::Err;
using vintrel::Result;

// Longest text, in Unicode scalar values, that `clip_telemetry_text` keeps whole.
inline constexpr std::size_t kMaxTelemetryTextChars = 500;

// The path of `kelvane.db`: the session database's own location rule (`VINTREL_HOME` when set
// to valid UTF-8, used as it is even when empty, else the application data folder).
[[nodiscard]] Result<std::filesystem::path, AppError> app_db_path();

// Wall-clock milliseconds since the Unix epoch on `clock`; 0 when it reads earlier.
[[nodiscard]] std::int64_t now_ms(const vintrel::Clock& clock);

// `text` unchanged when it has at most 500 characters, else its first 500 and "…".
[[nodiscard]] std::string clip_telemetry_text(std::string_view text);

// Which step of setting up a telemetry connection failed.
enum class SetupStep { Open, Schema };

struct SetupError {
  SetupStep step = SetupStep::Open;
  std::string message;  // SQLite's error text (or the location's, when there is no path)
};

// Opens `path` for one call: read-write, created when missing, URI names, no per-connection
// mutex, the session store's 5 s busy time-out, no pragma. Fails with SQLite's error text.
[[nodiscard]] Result<sqlite::Connection, std::string>
open_app_db(const std::filesystem::path& path);

// `open_app_db` of `app_db_path()`, with `ensure_telemetry_schema` run on it the first time this
// process opens that file: the upkeep takes the write lock, and running it on every call would
// make each recorder wait on the session saves and hold them up in turn.
[[nodiscard]] Result<sqlite::Connection, SetupError> open_telemetry_db();

// The database files whose upkeep has run in this process. A file that is gone (deleted under
// the running process) is set up again when it comes back.
class UpkeptFiles {
 public:
  // Whether `path` still wants its upkeep: never done, forgotten, or the file is missing.
  [[nodiscard]] bool needs_upkeep(const std::filesystem::path& path);
  void mark_upkept(const std::filesystem::path& path);
  // After a failed write: the next call runs the upkeep again.
  void forget(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

// A turn of a local or command-line provider ("local/…", "cli/…", ASCII case ignored), whose
// rows the telemetry never keeps.
[[nodiscard]] bool is_unrecorded_provider(const std::optional<std::string>& provider);

// The messages of a recorder whose connection cannot be set up, each followed by the error text.
struct RecorderMessages {
  std::string_view open_failed;
  std::string_view schema_failed;
};
inline constexpr RecorderMessages kRecorderMessages{"打开库失败：", "建表失败："};

// `open_telemetry_db` for a recorder: on failure it prints the matching message and gives none.
[[nodiscard]] std::optional<sqlite::Connection>
open_recorder_db(const RecorderMessages& messages = kRecorderMessages);

// Prints "[telemetry] {what}{error}".
void report_failure(std::string_view what, std::string_view error);
void report_failure(std::string_view what, const sqlite::Error& error);

// A value bound to a statement parameter: NULL, an integer or a text.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

[[nodiscard]] Value optional_text(const std::optional<std::string>& text);
[[nodiscard]] Value optional_int(std::optional<std::int64_t> number);
// A flag as stored: 1 or 0.
[[nodiscard]] std::int64_t flag(bool on);
// An unsigned counter as stored; values beyond the signed 64-bit range are kept at its maximum
// rather than wrapping to a negative number.
[[nodiscard]] std::int64_t counter(std::uint64_t value);

// Binds `values` to the parameters ?1, ?2, ... of `statement`, in order.
[[nodiscard]] Result<void, sqlite::Error> bind_values(sqlite::Statement& statement,
                                                      std::initializer_list<Value> values);

// Whole milliseconds from `since` to `now` on the monotonic clock; 0 when `now` is not later.
[[nodiscard]] std::int64_t elapsed_ms(vintrel::TimePoint since, vintrel::TimePoint now);

// The whole of a one-statement recorder: opens (printing a set-up failure), runs `sql` with
// `values` through `write_row` and prints "[telemetry] {failed}{error}" when that fails.
void record_row(sqlite::Sql sql, std::initializer_list<Value> values, std::string_view failed);

// Prepares `sql`, binds `values` and runs it inside one BEGIN IMMEDIATE transaction (a savepoint
// when `db` is already in one), committed when the statement succeeds.
[[nodiscard]] Result<void, sqlite::Error> write_row(sqlite::Connection& db, sqlite::Sql sql,
                                                    std::initializer_list<Value> values);

}  // namespace kelvane::telemetry
