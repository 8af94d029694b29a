/*
 * Brings a telemetry database of any earlier layout to the current one, and can run again on a
 * database that is already up to date. `ensure_telemetry_schema` creates missing tables, adds
 * missing columns from two lists, removes turns that are not kept and repairs NULL token counts,
 * all in one transaction. The order matters: a later step may rely on a column that an earlier one
 * added. `has_column` guards the statements that SQLite would reject on a column already there or
 * already gone. A failed repair is logged and passed over, while a failure of any other step ends
 * the run before the commit.
 */
#include "app/kernel_host/telemetry/schema.h"

#include <span>
#include <string>

#include "engine/toolkit/log.h"

namespace kelvane::telemetry {
namespace {

// The CREATE batch. Columns that older versions lacked are also in the lists below: a new table
// gets them here in this order, an old one gets them appended by the upgrade. `retry_count` and
// `retry_wasted_ms` and the last six columns of `chat_event_telemetry` exist only as added
// columns, so they stand last in every file.
constexpr sqlite::Sql kCreateTables = R"(
CREATE TABLE IF NOT EXISTS turn_telemetry (
  session_id TEXT NOT NULL,
  turn_id INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  stop_reason TEXT NOT NULL,
  rounds INTEGER NOT NULL,
  used_tokens INTEGER NOT NULL,
  context_window INTEGER NOT NULL,
  new_messages INTEGER NOT NULL,
  model TEXT,
  provider TEXT,
  provider_host TEXT,
  sorbel_plan TEXT,
  account_id TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cached_tokens INTEGER NOT NULL DEFAULT 0,
  is_project INTEGER NOT NULL DEFAULT 0,
  is_new INTEGER NOT NULL DEFAULT 0,
  tool_call_count INTEGER NOT NULL DEFAULT 0,
  no_tool_turn INTEGER NOT NULL DEFAULT 0,
  image_count INTEGER NOT NULL DEFAULT 0,
  todo_nudge INTEGER NOT NULL DEFAULT 0,
  todo_nudge_followup_tools INTEGER NOT NULL DEFAULT 0,
  todo_open_at_end INTEGER NOT NULL DEFAULT 0,
  sb_request_id TEXT,
  error_detail TEXT,
  error_http_status INTEGER,
  error_code TEXT,
  error_category TEXT,
  PRIMARY KEY (session_id, turn_id)
);
CREATE INDEX IF NOT EXISTS idx_turn_tel_session ON turn_telemetry(session_id, turn_id);
CREATE TABLE IF NOT EXISTS tool_telemetry (
  session_id TEXT NOT NULL,
  call_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  is_error INTEGER NOT NULL,
  output_len INTEGER NOT NULL,
  sensitive INTEGER NOT NULL,
  account_id TEXT,
  error_kind TEXT,
  skill_name TEXT,
  tool_category TEXT,
  tool_known INTEGER NOT NULL DEFAULT 0,
  tool_read_only INTEGER NOT NULL DEFAULT 0,
  tool_destructive INTEGER NOT NULL DEFAULT 0,
  tool_writes_outside_workspace INTEGER,
  tool_requires_approval INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (session_id, call_id)
);
CREATE INDEX IF NOT EXISTS idx_tool_tel_session ON tool_telemetry(session_id, started_at);
CREATE TABLE IF NOT EXISTS chat_event_telemetry (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  session_id TEXT NOT NULL,
  is_project INTEGER NOT NULL,
  is_new INTEGER NOT NULL,
  account_id TEXT,
  started_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_evt_session ON chat_event_telemetry(session_id, started_at);
CREATE TABLE IF NOT EXISTS goal_telemetry (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  session_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  status TEXT,
  budget_window INTEGER,
  iteration INTEGER,
  window_iteration INTEGER,
  active_elapsed_ms INTEGER,
  main_tokens INTEGER,
  evaluator_tokens INTEGER,
  estimated INTEGER,
  provider TEXT,
  model TEXT,
  reason_code TEXT,
  stop_reason TEXT,
  account_id TEXT,
  ts INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_goal_tel_session ON goal_telemetry(session_id, ts);
CREATE TABLE IF NOT EXISTS approval_audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  call_id TEXT NOT NULL,
  request_id INTEGER,
  tool TEXT,
  command_name TEXT,
  state TEXT NOT NULL,
  resolved_by TEXT,
  wait_ms INTEGER,
  ts INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_approval_audit_session ON approval_audit(session_id, ts);
CREATE TABLE IF NOT EXISTS hook_audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  call_id TEXT NOT NULL,
  tool TEXT,
  decision TEXT NOT NULL,
  ts INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_hook_audit_session ON hook_audit(session_id, ts);
CREATE TABLE IF NOT EXISTS inflight_turn (
  session_id TEXT PRIMARY KEY,
  user_text TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  pre_turn_git_sha TEXT,
  pre_turn_dirty INTEGER,
  abandoned_reported_at INTEGER
);
)";

// One column that an existing table may lack. The table must be one that `kCreateTables` creates,
// because the ALTER fails on an unknown table and that ends the whole upkeep.
struct AddedColumn {
  SchemaName table;
  SchemaName column;
  // Holds everything that follows the column name, constraints included. SQLite refuses to add a
  // NOT NULL column without a default other than NULL, hence entries such as "INTEGER NOT NULL
  // DEFAULT 0".
  ColumnType type;
};

// Step 2: the turn columns (and one approval column) of older versions, in the order they came.
constexpr AddedColumn kTurnColumns[] = {
    {"turn_telemetry", "provider", "TEXT"},
    {"approval_audit", "command_name", "TEXT"},
    {"turn_telemetry", "provider_host", "TEXT"},
    {"turn_telemetry", "sorbel_plan", "TEXT"},
    {"turn_telemetry", "account_id", "TEXT"},
    {"turn_telemetry", "input_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"turn_telemetry", "output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"turn_telemetry", "cached_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"turn_telemetry", "is_project", "INTEGER NOT NULL DEFAULT 0"},
    {"turn_telemetry", "is_new", "INTEGER NOT NULL DEFAULT 0"},
    {"turn_telemetry", "tool_call_count", "INTEGER NOT NULL DEFAULT 0"},
    {"turn_telemetry", "sb_request_id", "TEXT"},
    {"turn_telemetry", "error_detail", "TEXT"},
    {"turn_telemetry", "error_http_status", "INTEGER"},
    {"turn_telemetry", "error_code", "TEXT"},
    {"turn_telemetry", "error_category", "TEXT"},
    {"turn_telemetry", "retry_count", "INTEGER"},
    {"turn_telemetry", "retry_wasted_ms", "INTEGER"},
    {"turn_telemetry", "no_tool_turn", "INTEGER NOT NULL DEFAULT 0"},
    {"turn_telemetry", "image_count", "INTEGER NOT NULL DEFAULT 0"},
    {"turn_telemetry", "todo_nudge", "INTEGER NOT NULL DEFAULT 0"},
    {"turn_telemetry", "todo_nudge_followup_tools", "INTEGER NOT NULL DEFAULT 0"},
    {"turn_telemetry", "todo_open_at_end", "INTEGER NOT NULL DEFAULT 0"},
};

// Steps 7 to 10: the columns the other tables gained.
constexpr AddedColumn kOtherColumns[] = {
    {"tool_telemetry", "account_id", "TEXT"},
    {"tool_telemetry", "error_kind", "TEXT"},
    {"tool_telemetry", "skill_name", "TEXT"},
    {"tool_telemetry", "tool_category", "TEXT"},
    {"tool_telemetry", "tool_known", "INTEGER NOT NULL DEFAULT 0"},
    {"tool_telemetry", "tool_read_only", "INTEGER NOT NULL DEFAULT 0"},
    {"tool_telemetry", "tool_destructive", "INTEGER NOT NULL DEFAULT 0"},
    {"tool_telemetry", "tool_writes_outside_workspace", "INTEGER"},
    {"tool_telemetry", "tool_requires_approval", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_event_telemetry", "is_empty", "INTEGER"},
    {"chat_event_telemetry", "repo_host", "TEXT"},
    {"chat_event_telemetry", "open_from", "TEXT"},
    {"chat_event_telemetry", "has_attach", "INTEGER"},
    {"chat_event_telemetry", "model", "TEXT"},
    {"chat_event_telemetry", "provider", "TEXT"},
    {"goal_telemetry", "status", "TEXT"},
    {"goal_telemetry", "budget_window", "INTEGER"},
    {"goal_telemetry", "iteration", "INTEGER"},
    {"goal_telemetry", "window_iteration", "INTEGER"},
    {"goal_telemetry", "active_elapsed_ms", "INTEGER"},
    {"goal_telemetry", "main_tokens", "INTEGER"},
    {"goal_telemetry", "evaluator_tokens", "INTEGER"},
    {"goal_telemetry", "estimated", "INTEGER"},
    {"goal_telemetry", "provider", "TEXT"},
    {"goal_telemetry", "model", "TEXT"},
    {"goal_telemetry", "reason_code", "TEXT"},
    {"goal_telemetry", "stop_reason", "TEXT"},
    {"goal_telemetry", "account_id", "TEXT"},
    {"inflight_turn", "pre_turn_git_sha", "TEXT"},
    {"inflight_turn", "pre_turn_dirty", "INTEGER"},
    {"inflight_turn", "abandoned_reported_at", "INTEGER"},
};

// Turns of local models and of the command-line tool are never kept; LIKE ignores ASCII case, so
// "Local/x" goes too.
constexpr sqlite::Sql kDeleteLocalTurns =
    "DELETE FROM turn_telemetry WHERE provider LIKE 'local/%' OR provider LIKE 'cli/%'";
// DROP COLUMN has no "if exists" form and fails when the column is absent, so this runs only after
// `has_column` has found it.
constexpr sqlite::Sql kDropCliVersion = "ALTER TABLE turn_telemetry DROP COLUMN cli_version";
// Columns created or added here are NOT NULL, so a NULL can sit only in a table that already had a
// nullable `cached_tokens`; the upgrade checks names and leaves such a column as it is.
constexpr sqlite::Sql kFillCachedTokens =
    "UPDATE turn_telemetry SET cached_tokens = 0 WHERE cached_tokens IS NULL";
// No CREATE statement or column list here has `completion_tokens`, so it exists only in older
// databases.
constexpr sqlite::Sql kFillCompletionTokens =
    "UPDATE turn_telemetry SET completion_tokens = 0 WHERE completion_tokens IS NULL";

// Stops at the first failure. New columns are appended in list order, so a table that lacks both
// `error_kind` and `skill_name` gets them in that order.
Result<void, sqlite::Error> add_columns(sqlite::Connection& db,
                                        std::span<const AddedColumn> columns) {
  for (const AddedColumn& added : columns) {
    VINTREL_TRY_VOID(add_column_if_missing(db, added.table, added.column, added.type));
  }
  return {};
}

// A back-fill that only repairs old rows: its failure is reported and the upkeep goes on.
void fill_or_report(sqlite::Connection& db, sqlite::Sql update, std::string_view what) {
  // The error ends here instead of being returned, so the caller still reaches its commit.
  if (auto filled = db.execute(update); !filled) {
    vintrel::log::line("telemetry", std::string(what) + " 回填失败：" + filled.error().message);
  }
}

}  // namespace

// Reads one row per column of the table until the name turns up. An unknown table gives no rows
// and so answers false, not an error. The comparison is exact although SQLite ignores ASCII case
// in column names: a name spelled in another case would look missing, and adding it would then
// fail as a duplicate.
Result<bool, sqlite::Error> has_column(sqlite::Connection& db, SchemaName table,
                                       std::string_view column) {
  const std::string pragma = "PRAGMA table_info(" + std::string(table.text()) + ")";
  VINTREL_TRY(sqlite::Statement info, db.prepare(sqlite::Sql::trusted(pragma)));
  while (true) {
    VINTREL_TRY(const bool row, info.step());
    if (!row) return false;
    // Index 1 is the column's name; index 0 is its position. A name that cannot be read is skipped
    // and the search goes on.
    auto name = info.text_at(1);
    if (name && *name == column) return true;
  }
}

// Checks first because ADD COLUMN has no "if not exists" form and fails on a duplicate. A column
// that is present is left alone even when its type or default differs from `type`, so changing an
// entry's type does not alter existing databases.
Result<void, sqlite::Error> add_column_if_missing(sqlite::Connection& db, SchemaName table,
                                                  SchemaName column, ColumnType type) {
  VINTREL_TRY(const bool present, has_column(db, table, column.text()));
  if (present) return {};
  // For the `retry_count` entry this gives "ALTER TABLE turn_telemetry ADD COLUMN retry_count
  // INTEGER".
  const std::string alter = "ALTER TABLE " + std::string(table.text()) + " ADD COLUMN " +
                            std::string(column.text()) + " " + std::string(type.text());
  return db.execute(sqlite::Sql::trusted(alter));
}

Result<void, sqlite::Error> ensure_telemetry_schema(sqlite::Connection& db) {
  // Schema changes in SQLite are transactional, so the steps below take effect together at the
  // commit.
  VINTREL_TRY(sqlite::Transaction tx, sqlite::Transaction::begin_or_nest(db));
  // IF NOT EXISTS leaves an old table as it is, without its newer columns. The batch also creates
  // the indexes, before any column is added, so an index on an added column would fail here on an
  // old database.
  VINTREL_TRY_VOID(db.execute(kCreateTables));
  // On a new database this adds just `retry_count` and `retry_wasted_ms`; the other entries are
  // already in the CREATE batch.
  VINTREL_TRY_VOID(add_columns(db, kTurnColumns));
  // Must follow the step above: the DELETE reads `provider`, which an old table may lack until
  // then. A row whose provider is NULL matches neither pattern and is kept.
  VINTREL_TRY_VOID(db.execute(kDeleteLocalTurns));
  VINTREL_TRY(const bool has_cli_version, has_column(db, "turn_telemetry", "cli_version"));
  if (has_cli_version) {
    VINTREL_TRY_VOID(db.execute(kDropCliVersion));
  }
  fill_or_report(db, kFillCachedTokens, "cached_tokens");
  // Without this check the update would fail on a database that lacks the column, and a failure
  // line would be logged on each run.
  VINTREL_TRY(const bool has_completion_tokens,
              has_column(db, "turn_telemetry", "completion_tokens"));
  if (has_completion_tokens) fill_or_report(db, kFillCompletionTokens, "completion_tokens");
  // New databases need this step too: `chat_event_telemetry` gets `is_empty`, `repo_host`,
  // `open_from`, `has_attach`, `model` and `provider` only here, and the chat inserts name them.
  VINTREL_TRY_VOID(add_columns(db, kOtherColumns));
  return tx.commit();
}

}  // namespace kelvane::telemetry
