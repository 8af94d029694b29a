// The schema of the local telemetry: the seven tables `turn_telemetry`, `tool_telemetry`,
// `chat_event_telemetry`, `goal_telemetry`, `approval_audit`, `hook_audit` and `inflight_turn`
// of `kelvane.db`, beside the session tables of the same file, and their upkeep.
//
// `ensure_telemetry_schema` creates what is missing, appends the columns that older versions
// lacked, drops and back-fills what they left behind, and deletes the turn rows of local and
// command-line providers. The first telemetry connection of the process to a file runs it, so an
// older file is brought up to date by the first telemetry call that touches it.
//
//   VINTREL_TRY_VOID(telemetry::ensure_telemetry_schema(db));
//   VINTREL_TRY_VOID(telemetry::add_column_if_missing(db, "turn_telemetry", "retry_count",
//                                                     "INTEGER"));
#pragma once

#include <string_view>

#include "app/sqlite/sqlite.h"
#include "engine/toolkit/result.h"

namespace kelvane::telemetry {

using vintrel::Result;

namespace detail {

constexpr bool is_name_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return letter || (!first && c >= '0' && c <= '9');
}

constexpr bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_name_char(text[i], i == 0)) return false;
  }
  return true;
}

// Words of name characters separated by single spaces ("INTEGER NOT NULL DEFAULT 0").
constexpr bool is_column_type(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' ? text[i - 1] == ' ' : !is_name_char(c, false)) return false;
  }
  return true;
}

}  // namespace detail

// A table or column name for the statements that SQLite cannot parameterise (PRAGMA table_info,
// ALTER TABLE). The constructor is consteval and refuses anything but an identifier, so no text
// from outside the program can reach those statements.
class SchemaName {
 public:
  consteval SchemaName(const char* text) : text_(text) {  // NOLINT: implicit from a literal
    if (!detail::is_identifier(text_)) throw "not an SQL identifier";
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A column type with its constraints, checked at compile time like `SchemaName`.
class ColumnType {
 public:
  consteval ColumnType(const char* text) : text_(text) {  // NOLINT: implicit from a literal
    if (!detail::is_column_type(text_)) throw "not a column type";
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Runs the whole upkeep on `db`: the CREATE batch, the added columns, the removal of local and
// command-line provider turns, the drop of `cli_version` and the back-fills of `cached_tokens`
// and `completion_tokens` (whose failures are only reported). The first other failure ends it
// with SQLite's error.
//
// It all runs in one immediate transaction (a savepoint inside a transaction the caller holds):
// two processes upgrading one old file at the same moment would otherwise both find a column
// missing, and the second ALTER TABLE would fail and cost that caller its record. The later one
// waits for the write lock and then finds everything in place; a failure leaves the file as it
// was.
[[nodiscard]] Result<void, sqlite::Error> ensure_telemetry_schema(sqlite::Connection& db);

// True when `table` has a column named `column` (byte for byte); a listing row that cannot be
// read counts as another column. A table that does not exist has no columns.
[[nodiscard]] Result<bool, sqlite::Error> has_column(sqlite::Connection& db, SchemaName table,
                                                     std::string_view column);

// Appends `column` of `type` to `table` unless the table has a column of that name.
[[nodiscard]] Result<void, sqlite::Error>
add_column_if_missing(sqlite::Connection& db, SchemaName table, SchemaName column, ColumnType type);

}  // namespace kelvane::telemetry
