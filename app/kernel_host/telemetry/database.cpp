/*
 * Gives every telemetry write its own connection and brings a database file's tables up to date
 * before the first use in the process. `record_row` runs the full path: `open_recorder_db` sets up
 * the connection, then `write_row` binds the values and runs the statement in a transaction.
 * Errors travel upwards as results until a recorder logs them and drops the record. The state kept
 * between calls is the set of files already set up, guarded by its own mutex.
 */
#include "app/kernel_host/telemetry/database.h"

#include <chrono>
#include <limits>
#include <utility>

#include "app/kernel_host/telemetry/schema.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::telemetry {
namespace {

constexpr std::string_view kTag = "telemetry";
constexpr std::string_view kEllipsis = "…";

// No SQLite mutex: a connection lives for one call on one thread.
constexpr int kOpenFlags =
    sqlite::kOpenReadWrite | sqlite::kOpenCreate | sqlite::kOpenUri | sqlite::kOpenNoMutex;

}  // namespace

Result<std::filesystem::path, AppError> app_db_path() {
  return session_store::session_db_path();
}

std::int64_t now_ms(const vintrel::Clock& clock) {
  return session_store::ms_since_epoch(clock.wall_now());
}

// Counts characters rather than bytes, so the cut cannot split a multi-byte character. The mark is
// added on top of the limit: a text of 501 characters becomes 500 plus "…", again 501.
std::string clip_telemetry_text(std::string_view text) {
  if (vintrel::utf8::char_count(text) <= kMaxTelemetryTextChars) return std::string(text);
  std::string clipped(vintrel::utf8::take_chars(text, kMaxTelemetryTextChars));
  clipped += kEllipsis;
  return clipped;
}

Result<sqlite::Connection, std::string> open_app_db(const std::filesystem::path& path) {
  auto db = sqlite::Connection::open(path, kOpenFlags);
  if (!db) return Err(std::move(db).error().message);
  if (auto set = db->set_busy_timeout(session_store::kBusyTimeout); !set) {
    return Err(std::move(set).error().message);
  }
  return std::move(db).value();
}

bool UpkeptFiles::needs_upkeep(const std::filesystem::path& path) {
  std::lock_guard guard(mutex_);
  // Being in the set is not enough: if the file was deleted since, opening it creates an empty one
  // without tables. The `error_code` overload does not throw, and a failed look-up counts as
  // missing, which merely repeats the upkeep.
  if (!paths_.contains(path)) return true;
  std::error_code error;
  if (std::filesystem::exists(path, error)) return false;
  paths_.erase(path);
  return true;
}

void UpkeptFiles::mark_upkept(const std::filesystem::path& path) {
  std::lock_guard guard(mutex_);
  paths_.insert(path);
}

void UpkeptFiles::forget(const std::filesystem::path& path) {
  std::lock_guard guard(mutex_);
  paths_.erase(path);
}

Result<sqlite::Connection, SetupError> open_telemetry_db() {
  static UpkeptFiles upkept;
  auto path = app_db_path();
  if (!path) return Err(SetupError{SetupStep::Open, path.error().display()});
  // Must be asked before `open_app_db`, since opening creates a missing file and the existence
  // test would then find it.
  const bool upkeep = upkept.needs_upkeep(*path);
  auto db = open_app_db(*path);
  if (!db) return Err(SetupError{SetupStep::Open, std::move(db).error()});
  if (!upkeep) return std::move(db).value();
  if (auto schema = ensure_telemetry_schema(*db); !schema) {
    return Err(SetupError{SetupStep::Schema, schema.error().message});
  }
  // Marked only after the schema step succeeded, so a failed upkeep is tried again on the next
  // call.
  upkept.mark_upkept(*path);
  return std::move(db).value();
}

bool is_unrecorded_provider(const std::optional<std::string>& provider) {
  if (!provider) return false;
  // `prefix` must be in lower case, because only the provider's letters are folded. "CLI/x"
  // matches "cli/", while "localhost/x" fails against "local/" at the sixth character, 'h' against
  // '/'.
  const auto starts_with = [&text = *provider](std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with("local/") || starts_with("cli/");
}

std::optional<sqlite::Connection> open_recorder_db(const RecorderMessages& messages) {
  auto db = open_telemetry_db();
  if (db) return std::move(db).value();
  const SetupError& error = db.error();
  report_failure(error.step == SetupStep::Open ? messages.open_failed : messages.schema_failed,
                 error.message);
  return std::nullopt;
}

void report_failure(std::string_view what, std::string_view error) {
  std::string message(what);
  message += error;
  vintrel::log::line(kTag, message);
}

void report_failure(std::string_view what, const sqlite::Error& error) {
  report_failure(what, std::string_view(error.message));
}

// The result borrows the characters of `text`, so the string has to outlive the statement that
// uses the value; do not pass a temporary that ends earlier.
Value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return std::string_view(*text);
}

Value optional_int(std::optional<std::int64_t> number) {
  if (!number) return nullptr;
  return *number;
}

std::int64_t flag(bool on) {
  return on ? 1 : 0;
}

std::int64_t counter(std::uint64_t value) {
  // The comparison is made unsigned, before the cast: 2^63 is above the limit and is stored as
  // 2^63 - 1.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

Result<void, sqlite::Error> bind_values(sqlite::Statement& statement,
                                        std::initializer_list<Value> values) {
  // SQLite numbers its parameters from 1. The first bind that fails ends the loop and returns its
  // error.
  int index = 1;
  for (const Value& value : values) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      VINTREL_TRY_VOID(statement.bind_int(index, *number));
    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
      VINTREL_TRY_VOID(statement.bind_text(index, *text));
    } else {
      VINTREL_TRY_VOID(statement.bind_null(index));
    }
    ++index;
  }
  return {};
}

std::int64_t elapsed_ms(vintrel::TimePoint since, vintrel::TimePoint now) {
  // Guards against a negative span; the cast below drops fractions, so 1.9 ms counts as 1.
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

void record_row(sqlite::Sql sql, std::initializer_list<Value> values, std::string_view failed) {
  std::optional<sqlite::Connection> db = open_recorder_db();
  // Returns silently because `open_recorder_db` has already printed the failure.
  if (!db) return;
  if (auto written = write_row(*db, sql, values); !written) {
    report_failure(failed, written.error());
  }
}

Result<void, sqlite::Error> write_row(sqlite::Connection& db, sqlite::Sql sql,
                                      std::initializer_list<Value> values) {
  // Each step returns early on error, so the commit is reached only when preparing, binding and
  // running have all worked.
  VINTREL_TRY(sqlite::Transaction tx, sqlite::Transaction::begin_or_nest(db));
  VINTREL_TRY(sqlite::Statement statement, db.prepare(sql));
  VINTREL_TRY_VOID(bind_values(statement, values));
  VINTREL_TRY_VOID(statement.run());
  return tx.commit();
}

}  // namespace kelvane::telemetry
