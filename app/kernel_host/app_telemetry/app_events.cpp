/*
 * Records application events as rows of one SQLite table, and detects a launch whose predecessor
 * did not end cleanly. The record functions choose a key and a JSON payload and hand them to
 * write_app_event, which opens the database, makes the table when needed and inserts the row. The
 * key decides what counts as the same event, because a row with an existing key is replaced.
 * Failures to store an event are logged and not returned to the caller. The launch id is shared by
 * several keys and by the sentinel file, which is written at the launch check and removed by
 * clear_launch_sentinel.
 */
#include "app/kernel_host/app_telemetry/app_events.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "app/app_home/settings_file.h"
#include "app/kernel_host/telemetry/database.h"
#include "app/sqlite/sqlite.h"
#include "app/system_info/system_info.h"
#include "app/workspace/project_ids.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::app_telemetry {
namespace {

using vintrel::json::Json;

constexpr std::string_view kTag = "app-telemetry";

// The primary key on dedup_key is what makes the replacing insert below work. Both statements may
// run again on a database that already has the table.
constexpr sqlite::Sql kCreate =
    "CREATE TABLE IF NOT EXISTS app_telemetry (dedup_key TEXT PRIMARY KEY, event_id TEXT NOT "
    "NULL, ts INTEGER NOT NULL, account_id TEXT, payload_json TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_app_tel_ts ON app_telemetry(ts);";
// A second event with the same key overwrites the first, so the row keeps the latest time and
// payload.
constexpr sqlite::Sql kInsert =
    "INSERT OR REPLACE INTO app_telemetry (dedup_key, event_id, ts, account_id, payload_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

// The two texts are joined as they are, so the first has to bring its own separator.
void report(std::string_view what, std::string_view error) {
  std::string message(what);
  message += error;
  vintrel::log::line(kTag, message);
}

// The database files whose table this process has made: the upkeep runs once per file.
telemetry::UpkeptFiles& made_tables() {
  static telemetry::UpkeptFiles tables;
  return tables;
}

// A connection to the database with `app_telemetry` in it; none after printing why not.
struct EventDb {
  std::filesystem::path path;
  sqlite::Connection db;
};

std::optional<EventDb> open_event_db() {
  auto path = telemetry::app_db_path();
  if (!path) {
    report("打开库失败：", path.error().display());
    return std::nullopt;
  }
  const bool upkeep = made_tables().needs_upkeep(*path);
  auto db = telemetry::open_app_db(*path);
  if (!db) {
    report("打开库失败：", db.error());
    return std::nullopt;
  }
  if (upkeep) {
    if (auto made = db->execute(kCreate); !made) {
      report("建表失败：", made.error().message);
      return std::nullopt;
    }
    // Marked only after the statements have succeeded, so a failed creation is tried again with
    // the next event.
    made_tables().mark_upkept(*path);
  }
  return EventDb{std::move(*path), std::move(*db)};
}

std::int64_t now_of(const vintrel::Clock& clock) {
  return telemetry::now_ms(clock);
}

// "SELECT COUNT(*) FROM inflight_turn" > 0; any failure is false.
bool has_any_inflight_row() {
  auto path = telemetry::app_db_path();
  if (!path) return false;
  auto db = telemetry::open_app_db(*path);
  if (!db) return false;
  // A database that has no such table yet fails at this step, which reads as no turn in flight.
  auto count = db->prepare("SELECT COUNT(*) FROM inflight_turn");
  if (!count) return false;
  auto row = count->step();
  if (!row || !*row) return false;
  auto value = count->int_at(0);
  return value && *value > 0;
}

}  // namespace

const std::string& launch_id() {
  // Made at the first call and kept for the life of the process, so the keys and the sentinel of
  // one launch carry the same id.
  static const std::string id = workspace::random_id();
  return id;
}

std::optional<std::filesystem::path> launch_sentinel_path() {
  auto db = telemetry::app_db_path();
  if (!db) return std::nullopt;
  // The sentinel lies in the same folder as the database file.
  return std::filesystem::path(*db).replace_filename(kSentinelName);
}

void write_app_event(const AppEventRecord& record) {
  std::optional<EventDb> opened = open_event_db();
  if (!opened) return;
  // Sorted keys give equal payloads the same stored text, whatever order their members were added
  // in.
  const std::string payload = vintrel::json::dump(vintrel::json::with_sorted_keys(record.payload));
  auto insert = opened->db.prepare(kInsert);
  // The lambda gives the early returns of preparing, binding and running one place to land, so
  // each failure is handled once below.
  auto written = [&]() -> vintrel::Result<void, sqlite::Error> {
    if (!insert) return vintrel::Err(insert.error());
    VINTREL_TRY_VOID(telemetry::bind_values(*insert, {record.dedup_key, record.event_id, record.ts,
                                                      telemetry::optional_text(record.account_id),
                                                      std::string_view(payload)}));
    return insert->run();
  }();
  if (!written) {
    // Forgetting the file makes the next event run the table creation again, which recovers from a
    // table that has disappeared since it was made.
    made_tables().forget(opened->path);
    report("写入失败（" + std::string(record.event_id) + "）：", written.error().message);
  }
}

void record_ui_event_with_payload(std::string_view event_id, const Json& payload,
                                  const std::optional<std::string>& account_id,
                                  const vintrel::Clock& clock) {
  // The clock is read once, so the key and the ts column agree. With ts 5000, "model_bind" gets
  // the key "model_bind:5000"; the same event in the same millisecond replaces that row.
  const std::int64_t ts = now_of(clock);
  const std::string key = std::string(event_id) + ":" + std::to_string(ts);
  write_app_event({.dedup_key = key,
                   .event_id = event_id,
                   .ts = ts,
                   .account_id = account_id,
                   .payload = payload});
}

void record_open(const std::optional<std::string>& account_id, const vintrel::Clock& clock) {
  const Json facts = system_info::runtime_facts_json();
  // The launch id alone is the key, so one process leaves at most one open row however often this
  // is called.
  write_app_event({.dedup_key = launch_id(),
                   .event_id = "open",
                   .ts = now_of(clock),
                   .account_id = account_id,
                   .payload = facts});
}

void record_exit_stall(bool dev_stopped, bool agents_stopped, std::uint64_t elapsed_ms,
                       const vintrel::Clock& clock) {
  const Json payload{
      {"agents_stopped", agents_stopped}, {"dev_stopped", dev_stopped}, {"elapsed_ms", elapsed_ms}};
  // No time in the key: a repeated stall report in one launch replaces the earlier one.
  const std::string key = "exit_stall:" + launch_id();
  write_app_event({.dedup_key = key,
                   .event_id = "exit_stall",
                   .ts = now_of(clock),
                   .account_id = std::nullopt,
                   .payload = payload});
}

// Reduces a panic message to one of a fixed set of kinds by searching for known phrases. The
// returned view points at a string literal, so it does not depend on the message's lifetime.
std::string_view panic_kind(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) {
    // Only ASCII letters are folded, which is enough because the phrases searched for are
    // lower-case ASCII.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto has = [&lower](std::initializer_list<std::string_view> parts) {
    for (const std::string_view part : parts) {
      if (lower.find(part) != std::string::npos) return true;
    }
    return false;
  };
  struct Rule {
    std::initializer_list<std::string_view> any;
    std::string_view kind;
  };
  // These two kinds need two phrases at once, while a table rule needs any one of its own, so they
  // are tested apart and first. "called Option::unwrap() on a None value" contains "unwrap()" and
  // "none" and gives unwrap_none.
  if (has({"unwrap()"}) && has({"none"})) return "unwrap_none";
  if (has({"unwrap()"}) && has({"err"})) return "unwrap_err";
  const Rule rules[] = {
      {{"index out of bounds", "slice index", "range end index", "range start index"}, "index_oob"},
      {{"with overflow"}, "arith_overflow"},
      {{"divide by zero", "divisor of zero"}, "divide_by_zero"},
      {{"already borrowed", "already mutably borrowed"}, "borrow_conflict"},
      {{"poison"}, "lock_poisoned"},
      {{"not yet implemented", "not implemented"}, "not_implemented"},
      {{"unreachable"}, "unreachable"},
      {{"assertion failed"}, "assertion"},
  };
  // The first matching rule wins, so the order of the table matters. "attempt to add with
  // overflow" matches no index phrase and gives arith_overflow.
  for (const Rule& rule : rules) {
    if (has(rule.any)) return rule.kind;
  }
  return message.empty() ? "empty" : "other";
}

void record_panic(std::string_view message, const std::optional<std::string>& location,
                  std::string_view thread, const vintrel::Clock& clock) {
  const std::int64_t ts = now_of(clock);
  // The message itself is not stored, only its kind, with the location (null when unknown) and the
  // thread.
  const Json payload{{"panic_kind", panic_kind(message)},
                     {"panic_location", location ? Json(*location) : Json(nullptr)},
                     {"panic_thread", thread}};
  // The time is part of the key, so several panics of one launch keep separate rows when their
  // milliseconds differ.
  const std::string key = "panic:" + launch_id() + ":" + std::to_string(ts);
  write_app_event({.dedup_key = key,
                   .event_id = "panic",
                   .ts = ts,
                   .account_id = std::nullopt,
                   .payload = payload});
}

void record_turn_abandoned(std::string_view session_id, std::int64_t turn_started_at,
                           std::int64_t stuck_ms) {
  const Json payload{
      {"session_id", session_id}, {"stuck_ms", stuck_ms}, {"turn_started_at", turn_started_at}};
  // Built from the start of the turn, not from the time of the report, so reporting the same turn
  // again updates its row with the newer stuck_ms.
  const std::string key =
      "turn_abandoned:" + std::string(session_id) + ":" + std::to_string(turn_started_at);
  write_app_event({.dedup_key = key,
                   .event_id = "turn_abandoned",
                   .ts = now_of(vintrel::Clock::real()),
                   .account_id = std::nullopt,
                   .payload = payload});
}

void record_login_success(const std::string& account_id, const vintrel::Clock& clock) {
  const std::int64_t ts = now_of(clock);
  const std::string key = "login:" + account_id + ":" + std::to_string(ts);
  write_app_event({.dedup_key = key,
                   .event_id = "login_success",
                   .ts = ts,
                   .account_id = std::optional<std::string>(account_id),
                   .payload = Json::object()});
}

void record_loop_guard_hit(std::string_view tool, std::string_view session_id,
                           const std::optional<std::string>& account_id,
                           const vintrel::Clock& clock) {
  const std::int64_t ts = now_of(clock);
  const Json payload{{"session_id", session_id}, {"tool", tool}};
  // The tool is part of the key, so hits of two tools in one session stay apart even within the
  // same millisecond.
  const std::string key =
      "loopguard:" + std::string(session_id) + ":" + std::string(tool) + ":" + std::to_string(ts);
  write_app_event({.dedup_key = key,
                   .event_id = "loop_guard_hit",
                   .ts = ts,
                   .account_id = account_id,
                   .payload = payload});
}

void record_vision_caption(std::string_view session_id, std::uint64_t image_count,
                           std::uint64_t caption_chars,
                           const std::optional<std::string>& account_id,
                           const vintrel::Clock& clock) {
  const std::int64_t ts = now_of(clock);
  // Holds counts and the session id only; the caption text is not passed in.
  const Json payload{
      {"caption_chars", caption_chars}, {"image_count", image_count}, {"session_id", session_id}};
  const std::string key = "vision:" + std::string(session_id) + ":" + std::to_string(ts);
  write_app_event({.dedup_key = key,
                   .event_id = "chat_vision_caption",
                   .ts = ts,
                   .account_id = account_id,
                   .payload = payload});
}

void record_model_bind(std::string_view source, const std::optional<std::string>& account_id,
                       const vintrel::Clock& clock) {
  // Goes through the general function, so the key is the event id with the time.
  record_ui_event_with_payload("model_bind", Json{{"source", source}}, account_id, clock);
}

void record_mcp_connect_events(const std::vector<vintrel::mcp::McpConnectEvent>& events,
                               std::string_view session_id,
                               const std::optional<std::string>& account_id,
                               const vintrel::Clock& clock) {
  using Kind = vintrel::mcp::McpConnectEvent::Kind;
  for (const vintrel::mcp::McpConnectEvent& event : events) {
    // Events of this kind leave no row; every other kind is recorded as a connect.
    if (event.kind == Kind::ToolsFailed) continue;
    // Without a time in the key, a server that connects again in the same session keeps one row,
    // with the latest time.
    const std::string key = "mcp:" + std::string(session_id) + ":" + event.server;
    write_app_event({.dedup_key = key,
                     .event_id = "mcp_connect",
                     .ts = now_of(clock),
                     .account_id = account_id,
                     .payload = Json::object()});
  }
}

void record_use_command(const std::optional<std::string>& account_id, const vintrel::Clock& clock) {
  const std::int64_t ts = now_of(clock);
  const std::string key = "cmd:" + std::to_string(ts);
  write_app_event({.dedup_key = key,
                   .event_id = "use_command",
                   .ts = ts,
                   .account_id = account_id,
                   .payload = Json::object()});
}

// Takes the first word after the slash, without its arguments: " /review src/a.cpp" is trimmed,
// loses the slash, and the scan stops at the space after six bytes, giving "review". White space
// between the slash and the word is skipped, so "/ help" gives "help".
std::optional<std::string> parse_slash_command(std::string_view message) {
  const std::string_view trimmed = vintrel::utf8::trim(message);
  if (!trimmed.starts_with('/')) return std::nullopt;
  const std::string_view rest = vintrel::utf8::trim_start(trimmed.substr(1));
  std::size_t end = 0;
  while (end < rest.size()) {
    const vintrel::utf8::Decoded next = vintrel::utf8::decode_at(rest, end);
    // Only a validly decoded white-space character ends the word; invalid bytes stay part of it.
    if (next.valid && vintrel::utf8::is_white_space(next.code_point)) break;
    end += next.length;
  }
  // Nothing but a slash was given.
  if (end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

void check_unclean_shutdown_and_mark(const vintrel::Clock& clock) {
  static std::once_flag once;
  // A second check in the same process would find the sentinel this process has just written and
  // report its own launch as unclean, so it runs once.
  std::call_once(once, [&clock] { check_sentinel_and_mark(clock); });
}

// A sentinel that can still be read means the launch that wrote it did not remove it. The old id
// has to be read before the file is replaced with the current one, since it goes into the event.
void check_sentinel_and_mark(const vintrel::Clock& clock) {
  const std::optional<std::filesystem::path> sentinel = launch_sentinel_path();
  if (!sentinel) return;
  if (const std::optional<std::string> text = settings_file::read_text(*sentinel)) {
    const std::string last(vintrel::utf8::trim(*text));
    // The in-flight count runs on a connection of its own, closed before the event is written.
    const Json payload{{"had_inflight", has_any_inflight_row()}, {"last_launch_id", last}};
    // Keyed by the earlier launch, so if the sentinel could not be replaced and is found again,
    // the same row is updated rather than a second one added.
    const std::string key = "unclean:" + last;
    write_app_event({.dedup_key = key,
                     .event_id = "unclean_shutdown",
                     .ts = now_of(clock),
                     .account_id = std::nullopt,
                     .payload = payload});
  }
  (void)vintrel::capabilities::fs::atomic_replace(*sentinel, launch_id(), {});
}

void clear_launch_sentinel() {
  const std::optional<std::filesystem::path> sentinel = launch_sentinel_path();
  if (!sentinel) return;
  std::error_code ignored;
  // A missing sentinel is no error here. If the removal fails, the file stays and the next launch
  // check reports an unclean shutdown.
  std::filesystem::remove(*sentinel, ignored);
}

}  // namespace kelvane::app_telemetry
