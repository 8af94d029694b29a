#include "app/kernel_host/telemetry_export/sources.h"

#include <filesystem>
#include <string>
#include <vector>

#include "app/kernel_host/app_telemetry/app_events.h"
#include "app/kernel_host/telemetry/database.h"
#include "app/kernel_host/telemetry/inflight.h"
#include "app/kernel_host/telemetry/schema.h"
#include "app/kernel_host/telemetry_export/export_config.h"

namespace kelvane::telemetry_export {
namespace {

using telemetry::ColumnType;
using telemetry::SchemaName;

struct LaterColumn {
  Source source;
  SchemaName column;
  ColumnType type;
};

// The columns later builds added, ensured on existing tables in this order.
constexpr LaterColumn kLaterColumns[] = {
    {Source::Turn, "provider", "TEXT"},
    {Source::Turn, "provider_host", "TEXT"},
    {Source::Turn, "sorbel_plan", "TEXT"},
    {Source::Turn, "account_id", "TEXT"},
    {Source::Turn, "input_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Turn, "output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Turn, "cached_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Turn, "is_project", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Turn, "is_new", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Turn, "tool_call_count", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Turn, "sb_request_id", "TEXT"},
    {Source::Turn, "error_detail", "TEXT"},
    {Source::Turn, "error_http_status", "INTEGER"},
    {Source::Turn, "error_code", "TEXT"},
    {Source::Turn, "error_category", "TEXT"},
    {Source::Turn, "retry_count", "INTEGER"},
    {Source::Turn, "retry_wasted_ms", "INTEGER"},
    {Source::Turn, "no_tool_turn", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Turn, "image_count", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Turn, "todo_nudge", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Turn, "todo_nudge_followup_tools", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Turn, "todo_open_at_end", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Tool, "account_id", "TEXT"},
    {Source::Tool, "error_kind", "TEXT"},
    {Source::Tool, "skill_name", "TEXT"},
    {Source::Tool, "tool_category", "TEXT"},
    {Source::Tool, "tool_known", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Tool, "tool_read_only", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Tool, "tool_destructive", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Tool, "tool_writes_outside_workspace", "INTEGER"},
    {Source::Tool, "tool_requires_approval", "INTEGER NOT NULL DEFAULT 0"},
    {Source::Chat, "is_empty", "INTEGER"},
    {Source::Chat, "repo_host", "TEXT"},
    {Source::Chat, "open_from", "TEXT"},
    {Source::Chat, "has_attach", "INTEGER"},
    {Source::Chat, "model", "TEXT"},
    {Source::Chat, "provider", "TEXT"},
    {Source::Goal, "status", "TEXT"},
    {Source::Goal, "budget_window", "INTEGER"},
    {Source::Goal, "iteration", "INTEGER"},
    {Source::Goal, "window_iteration", "INTEGER"},
    {Source::Goal, "active_elapsed_ms", "INTEGER"},
    {Source::Goal, "main_tokens", "INTEGER"},
    {Source::Goal, "evaluator_tokens", "INTEGER"},
    {Source::Goal, "estimated", "INTEGER"},
    {Source::Goal, "provider", "TEXT"},
    {Source::Goal, "model", "TEXT"},
    {Source::Goal, "reason_code", "TEXT"},
    {Source::Goal, "stop_reason", "TEXT"},
    {Source::Goal, "account_id", "TEXT"},
};

// The table names as schema names, for the statements that name a table in their text.
constexpr SchemaName kTableNames[] = {
    "turn_telemetry", "tool_telemetry", "app_telemetry", "chat_event_telemetry",
    "goal_telemetry", "approval_audit", "hook_audit"};

Result<void, sqlite::Error> delete_and_reset(sqlite::Connection& db, Source source,
                                             std::int64_t largest) {
  const bool tool = source == Source::Tool;
  VINTREL_TRY_VOID(set_cursor(db, table_of(source), largest));
  VINTREL_TRY(auto erase,
              db.prepare(tool ? sqlite::Sql("DELETE FROM tool_telemetry WHERE rowid <= ?1")
                              : sqlite::Sql("DELETE FROM app_telemetry WHERE rowid <= ?1")));
  VINTREL_TRY_VOID(erase.bind_int(1, largest));
  VINTREL_TRY_VOID(erase.run());
  VINTREL_TRY(auto empty,
              db.prepare(tool ? sqlite::Sql("SELECT NOT EXISTS(SELECT 1 FROM tool_telemetry)")
                              : sqlite::Sql("SELECT NOT EXISTS(SELECT 1 FROM app_telemetry)")));
  VINTREL_TRY(const bool row, empty.step());
  if (row) {
    VINTREL_TRY(const std::int64_t is_empty, empty.int_at(0));
    // A queue emptied to its end starts again at 0, so that a row SQLite numbers at or below the
    // old position after the table was emptied is still sent.
    if (is_empty != 0) VINTREL_TRY_VOID(set_cursor(db, table_of(source), 0));
  }
  return {};
}

}  // namespace

Result<void, sqlite::Error> create_cursor_table(sqlite::Connection& db) {
  return db.execute("CREATE TABLE IF NOT EXISTS telemetry_export_cursor (\n"
                    "            source     TEXT PRIMARY KEY,\n"
                    "            last_rowid INTEGER NOT NULL\n"
                    "        );");
}

std::int64_t get_cursor(sqlite::Connection& db, std::string_view source) {
  auto select = db.prepare("SELECT last_rowid FROM telemetry_export_cursor WHERE source = ?1");
  if (!select || !select->bind_text(1, source)) return 0;
  auto row = select->step();
  if (!row || !*row) return 0;
  return select->int_at(0).value_or(0);
}

Result<void, sqlite::Error> set_cursor(sqlite::Connection& db, std::string_view source,
                                       std::int64_t position) {
  VINTREL_TRY(
      auto upsert,
      db.prepare("INSERT INTO telemetry_export_cursor (source, last_rowid) VALUES (?1, ?2)\n"
                 "         ON CONFLICT(source) DO UPDATE SET last_rowid = "
                 "excluded.last_rowid"));
  VINTREL_TRY_VOID(upsert.bind_text(1, source));
  VINTREL_TRY_VOID(upsert.bind_int(2, position));
  return upsert.run();
}

Result<bool, sqlite::Error> table_exists(sqlite::Connection& db, std::string_view table) {
  VINTREL_TRY(auto select, db.prepare("SELECT EXISTS(\n"
                                      "            SELECT 1 FROM sqlite_master WHERE type = "
                                      "'table' AND name = ?1\n"
                                      "        )"));
  VINTREL_TRY_VOID(select.bind_text(1, table));
  VINTREL_TRY(const bool row, select.step());
  if (!row) return false;
  VINTREL_TRY(const std::int64_t exists, select.int_at(0));
  return exists != 0;
}

Result<SourceTables, sqlite::Error> prepare_source_tables(sqlite::Connection& db) {
  SourceTables present{};
  for (std::size_t i = 0; i < kSourceCount; ++i) {
    VINTREL_TRY(present[i], table_exists(db, kSourceTables[i]));
    if (!present[i]) continue;
    for (const LaterColumn& later : kLaterColumns) {
      if (static_cast<std::size_t>(later.source) != i) continue;
      VINTREL_TRY_VOID(
          telemetry::add_column_if_missing(db, kTableNames[i], later.column, later.type));
    }
  }
  return present;
}

Result<void, sqlite::Error>
purge_exported_queue_rows(sqlite::Connection& db, std::string_view table, std::int64_t largest) {
  Source source = Source::Tool;
  if (table == table_of(Source::App)) {
    source = Source::App;
  } else if (table != table_of(Source::Tool)) {
    return {};
  }
  VINTREL_TRY(auto transaction, sqlite::Transaction::begin(db));
  VINTREL_TRY_VOID(delete_and_reset(db, source, largest));
  return transaction.commit();
}

Result<void, sqlite::Error> advance_positions(sqlite::Connection& db, const Delivered& delivered) {
  const auto& largest = delivered.largest;
  const std::int64_t turn = std::max(largest[static_cast<std::size_t>(Source::Turn)].value_or(0),
                                     delivered.turn_highest_rowid);
  if (turn > 0) VINTREL_TRY_VOID(set_cursor(db, table_of(Source::Turn), turn));
  for (const Source queue : {Source::Tool, Source::App}) {
    if (const auto& rowid = largest[static_cast<std::size_t>(queue)]) {
      VINTREL_TRY_VOID(purge_exported_queue_rows(db, table_of(queue), *rowid));
    }
  }
  for (const Source kept : {Source::Chat, Source::Goal, Source::Approval, Source::Hook}) {
    if (const auto& id = largest[static_cast<std::size_t>(kept)]) {
      VINTREL_TRY_VOID(set_cursor(db, table_of(kept), *id));
    }
  }
  return {};
}

Result<void, sqlite::Error> advance_empty_pass(sqlite::Connection& db,
                                               std::int64_t turn_highest_rowid) {
  if (turn_highest_rowid <= get_cursor(db, table_of(Source::Turn))) return {};
  return set_cursor(db, table_of(Source::Turn), turn_highest_rowid);
}

void report_abandoned_inflight_turns(const vintrel::Clock& clock) {
  const std::optional<std::filesystem::path> path = db_path();
  std::error_code error;
  if (!path || !std::filesystem::exists(*path, error)) return;
  auto db = telemetry::open_app_db(*path);
  if (!db) {
    append_export_log("abandoned_turns open_db_failed err=" + db.error(), clock);
    return;
  }
  if (auto schema = telemetry::ensure_telemetry_schema(*db); !schema) {
    append_export_log("abandoned_turns init_failed err=" + schema.error().message, clock);
    return;
  }
  struct Stuck {
    std::string session_id;
    std::int64_t started_at = 0;
  };
  std::vector<Stuck> stuck;
  {
    auto select = db->prepare(
        "SELECT session_id, started_at FROM inflight_turn WHERE abandoned_reported_at IS NULL");
    if (!select) {
      append_export_log("abandoned_turns query_failed err=" + select.error().message, clock);
      return;
    }
    while (true) {
      auto more = select->step();
      if (!more) {
        append_export_log("abandoned_turns query_failed err=" + more.error().message, clock);
        return;
      }
      if (!*more) break;
      auto session = select->text_at(0);
      auto started = select->int_at(1);
      if (session && started) stuck.push_back({std::move(*session), *started});
    }
  }
  if (stuck.empty()) return;
  const std::int64_t now = telemetry::now_ms(clock);
  for (const Stuck& turn : stuck) {
    app_telemetry::record_turn_abandoned(turn.session_id, turn.started_at,
                                         std::max<std::int64_t>(now - turn.started_at, 0));
    std::optional<std::string> model;
    std::optional<std::string> provider;
    bool is_project = false;
    if (auto lookup = db->prepare("SELECT model, kind, provider FROM sessions WHERE id = ?1");
        lookup && lookup->bind_text(1, turn.session_id)) {
      if (auto found = lookup->step(); found && *found) {
        model = lookup->optional_text_at(0).value_or(std::nullopt);
        is_project = lookup->optional_text_at(1).value_or(std::nullopt) == "project";
        // A session without a provider of its own runs on the hosted service.
        provider = lookup->optional_text_at(2).value_or(std::nullopt).value_or("sorbel");
      }
    }
    telemetry::insert_abandoned_turn_row(*db, turn.session_id, turn.started_at, model, provider,
                                         is_project);
    if (auto mark = db->prepare(
            "UPDATE inflight_turn SET abandoned_reported_at = ?1 WHERE session_id = ?2");
        mark && mark->bind_int(1, now) && mark->bind_text(2, turn.session_id)) {
      (void)mark->run();
    }
  }
  append_export_log("abandoned_turns reported=" + std::to_string(stuck.size()) +
                        " （残留 inflight 轮已写 turn_abandoned 事件行）",
                    clock);
}

}  // namespace kelvane::telemetry_export
