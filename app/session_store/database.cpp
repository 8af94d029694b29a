#include "app/session_store/database.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/capabilities/engine_home.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_store {
namespace {

// Paths (as spelled, not canonicalised) whose set-up has run in this process. The mutex is held
// across the whole set-up, so a second opener waits for the first instead of racing it.
struct InitializedPaths {
  std::mutex mutex;
  std::set<std::string> paths;
};

InitializedPaths& initialized_paths() {
  static InitializedPaths state;
  return state;
}

// Step 1 of the set-up: the sixteen original columns; `reasoning_effort`, `pinned_at`,
// `group_dir` and `expert` are also in the add-if-missing lists, so that a new table has them in
// this order and an old one gets them appended.
constexpr sqlite::Sql kCreateSessions = R"(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  working_dir TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  pinned_at INTEGER,
  message_count INTEGER NOT NULL,
  model TEXT,
  permission TEXT NOT NULL,
  provider TEXT,
  reasoning_effort TEXT,
  body TEXT NOT NULL,
  display TEXT,
  group_dir TEXT,
  expert TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_wd ON sessions(working_dir, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_kind ON sessions(kind, updated_at DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS sessions_fts USING fts5(id UNINDEXED, text, tokenize='trigram');
)";

constexpr sqlite::Sql kCreateStoreMeta =
    "CREATE TABLE IF NOT EXISTS store_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

constexpr sqlite::Sql kCreateProjectIndex =
    "CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project_id, updated_at DESC);";

// Every list column, so that the folder and pinned lists (which filter on an expression or scan)
// read this index alone: the list columns lie after `body` and `display` in the row, and reading
// them from the table walks each row's overflow pages, megabytes for a long session.
constexpr sqlite::Sql kCreateListIndex =
    "CREATE INDEX IF NOT EXISTS idx_sessions_list ON sessions(group_dir, working_dir, pinned_at, "
    "updated_at, id, kind, name, created_at, message_count, model, permission, provider, "
    "reasoning_effort, permission_before_plan, plan_generation, plan_ready_generation, "
    "project_id, expert, anchor_capability_id, anchor_plugin_version, anchor_descriptor_hash);";

// Runs at every first open, so it finds its rows through the list index, which holds `provider`:
// a plain UPDATE scans the table itself, one or more pages of every row (tens of megabytes and
// a few hundred milliseconds on a store of ten thousand sessions), to change nothing once the
// data is clean.
constexpr sqlite::Sql kClearLocalProviders =
    "UPDATE sessions SET provider = NULL WHERE rowid IN (SELECT rowid FROM sessions "
    "INDEXED BY idx_sessions_list WHERE provider LIKE 'local/%' OR provider LIKE 'cli/%')";

constexpr sqlite::Sql kCreateRewindPoints = R"(
CREATE TABLE IF NOT EXISTS session_rewind_points (
  session_id TEXT NOT NULL,
  turn_id INTEGER NOT NULL,
  prompt_number INTEGER NOT NULL,
  prompt_preview TEXT NOT NULL,
  before_tree TEXT,
  after_tree TEXT,
  files_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, turn_id)
);
CREATE INDEX IF NOT EXISTS idx_rewind_points_session_created
  ON session_rewind_points(session_id, created_at DESC);
)";

constexpr sqlite::Sql kCreateRunningTurnText = R"(
CREATE TABLE IF NOT EXISTS running_turn_text (
  session_id TEXT NOT NULL PRIMARY KEY,
  turn_started_at INTEGER NOT NULL,
  text TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)";

struct AddedColumn {
  std::string_view name;
  std::string_view type;
};

constexpr AddedColumn kColumnsBeforeProjectIndex[] = {
    {"reasoning_effort", "TEXT"},
    {"pinned_at", "INTEGER"},
    {"group_dir", "TEXT"},
    {"permission_before_plan", "TEXT"},
    {"plan_generation", "INTEGER NOT NULL DEFAULT 0"},
    {"plan_ready_generation", "INTEGER NOT NULL DEFAULT 0"},
    {"project_id", "TEXT"},
};

constexpr AddedColumn kColumnsAfterProjectIndex[] = {
    {"expert", "TEXT"},
    {"anchor_capability_id", "TEXT"},
    {"anchor_plugin_version", "TEXT"},
    {"anchor_descriptor_hash", "TEXT"},
};

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool is_type_text(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '_' || c == '(' || c == ')' || c == ',' || c == '\'' ||
                    c == '-';
    if (!ok) return false;
  }
  // A quote opens a literal; an unbalanced one would swallow whatever follows.
  std::size_t quotes = 0;
  for (const char c : text) quotes += c == '\'' ? 1 : 0;
  return quotes % 2 == 0;
}

Result<void, sqlite::Error> add_columns(sqlite::Connection& db,
                                        std::span<const AddedColumn> columns) {
  for (const AddedColumn& column : columns) {
    VINTREL_TRY_VOID(add_column_if_missing(db, column.name, column.type));
  }
  return {};
}

// One writer mutex per database path, made on first use and kept for the process (a process opens
// a handful of paths).
std::mutex& writer_mutex(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(guard);
  std::unique_ptr<std::mutex>& slot = mutexes[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

constexpr std::chrono::milliseconds kWalRetryInterval{5};

// Switching a file to write-ahead logging takes an exclusive lock for which SQLite does not call
// its busy handler: a second process switching the same new file at that moment gets SQLITE_BUSY
// at once. The switch is retried within the busy time-out, so that it waits like every other
// statement does (on real time, as SQLite's own busy wait does).
Result<void, sqlite::Error> switch_to_wal(sqlite::Connection& db) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  while (true) {
    auto switched = db.execute("PRAGMA journal_mode = WAL");
    if (switched || switched.error().kind != sqlite::ErrorKind::Busy ||
        std::chrono::steady_clock::now() >= deadline) {
      return switched;
    }
    std::this_thread::sleep_for(kWalRetryInterval);
  }
}

}  // namespace

Result<std::filesystem::path, AppError> session_db_dir() {
  return vintrel::capabilities::vintrel_home_dir();
}

Result<std::filesystem::path, AppError> session_db_path() {
  VINTREL_TRY(std::filesystem::path dir, session_db_dir());
  return dir / kDatabaseFileName;
}

Result<sqlite::Connection, sqlite::Error> open(const std::filesystem::path& db_path) {
  VINTREL_TRY(sqlite::Connection db,
              sqlite::Connection::open(db_path, sqlite::kOpenReadWrite | sqlite::kOpenCreate |
                                                    sqlite::kOpenUri | sqlite::kOpenNoMutex));
  VINTREL_TRY_VOID(db.set_busy_timeout(kBusyTimeout));
  VINTREL_TRY_VOID(db.execute("PRAGMA foreign_keys = ON"));

  InitializedPaths& state = initialized_paths();
  std::lock_guard lock(state.mutex);
  const auto [at, inserted] = state.paths.insert(db_path.string());
  if (!inserted) return db;
  auto set_up = [&]() -> Result<void, sqlite::Error> {
    VINTREL_TRY_VOID(switch_to_wal(db));
    return ensure_schema(db);
  };
  if (auto done = set_up(); !done) {
    state.paths.erase(at);
    return Err(std::move(done).error());
  }
  return db;
}

Result<sqlite::Connection, AppError> open_db(const std::filesystem::path& db_path) {
  auto db = open(db_path);
  if (!db) return Err(AppError::msg(db.error().message));
  return std::move(db).value();
}

Result<sqlite::Connection, AppError> open_db() {
  VINTREL_TRY(std::filesystem::path path, session_db_path());
  return open_db(path);
}

std::unique_lock<std::mutex> lock_writers(const std::filesystem::path& db_path) {
  return std::unique_lock(writer_mutex(db_path.string()));
}

Result<void, sqlite::Error> ensure_schema(sqlite::Connection& db) {
  // One immediate transaction around the whole set-up: two processes opening a file at the same
  // time would otherwise both see a column missing and the second ALTER TABLE would fail. The
  // later opener waits for the write lock and then finds everything in place. A failure rolls
  // back every step, and the next open repeats them all.
  VINTREL_TRY(sqlite::Transaction tx, sqlite::Transaction::begin_or_nest(db));
  VINTREL_TRY_VOID(db.execute(kCreateSessions));
  VINTREL_TRY_VOID(db.execute(kCreateStoreMeta));
  VINTREL_TRY_VOID(add_columns(db, kColumnsBeforeProjectIndex));
  VINTREL_TRY_VOID(db.execute(kCreateProjectIndex));
  VINTREL_TRY_VOID(add_columns(db, kColumnsAfterProjectIndex));
  VINTREL_TRY_VOID(db.execute(kCreateListIndex));
  VINTREL_TRY_VOID(db.execute(kClearLocalProviders));
  VINTREL_TRY_VOID(db.execute(kCreateRewindPoints));
  VINTREL_TRY_VOID(db.execute(kCreateRunningTurnText));
  return tx.commit();
}

Result<bool, sqlite::Error> has_column(sqlite::Connection& db, std::string_view column) {
  VINTREL_TRY(sqlite::Statement info, db.prepare("PRAGMA table_info(sessions)"));
  while (true) {
    VINTREL_TRY(const bool row, info.step());
    if (!row) return false;
    auto name = info.text_at(1);
    if (name && *name == column) return true;
  }
}

Result<void, sqlite::Error> add_column_if_missing(sqlite::Connection& db, std::string_view column,
                                                  std::string_view type_text) {
  if (!is_identifier(column) || !is_type_text(type_text)) {
    return Err(sqlite::Error{sqlite::ErrorKind::Other, 0,
                             "refused column definition: " + std::string(column) + " " +
                                 std::string(type_text)});
  }
  VINTREL_TRY(const bool present, has_column(db, column));
  if (present) return {};
  const std::string alter =
      "ALTER TABLE sessions ADD COLUMN " + std::string(column) + " " + std::string(type_text);
  return db.execute(sqlite::Sql::trusted(alter));
}

Result<std::int64_t, sqlite::Error> user_version(sqlite::Connection& db) {
  VINTREL_TRY(sqlite::Statement pragma, db.prepare("PRAGMA user_version"));
  VINTREL_TRY(const bool row, pragma.step());
  if (!row) return Err(sqlite::Error{sqlite::ErrorKind::NotFound, 0, "no user_version row"});
  return pragma.int_at(0);
}

Result<void, sqlite::Error> set_user_version(sqlite::Connection& db, std::int64_t version) {
  const std::string pragma = "PRAGMA user_version = " + std::to_string(version);
  return db.execute(sqlite::Sql::trusted(pragma));
}

Result<bool, sqlite::Error> strip_legacy_display_keys(sqlite::Connection& db, std::string_view id) {
  VINTREL_TRY(sqlite::Transaction tx, sqlite::Transaction::begin_or_nest(db));
  VINTREL_TRY(sqlite::Statement select, db.prepare("SELECT display FROM sessions WHERE id = ?1"));
  VINTREL_TRY_VOID(select.bind_text(1, id));
  VINTREL_TRY(const bool found, select.step());
  if (!found) return false;  // deleted since the candidates were listed
  VINTREL_TRY(const std::optional<std::string> display, select.optional_text_at(0));
  if (!display) return false;
  const vintrel::json::Json parsed = vintrel::json::parse_or_discarded(*display);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  // A plain (sorted) JSON object: the rewritten sidecar has its keys in ascending order at
  // every level, as the generic JSON value of the earlier writer had.
  nlohmann::json sidecar(parsed);
  const std::size_t removed = sidecar.erase("local_agent") + sidecar.erase("executor_locked");
  if (removed == 0) return false;
  const std::string compact =
      sidecar.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  VINTREL_TRY(sqlite::Statement update,
              db.prepare("UPDATE sessions SET display = ?1 WHERE id = ?2"));
  VINTREL_TRY_VOID(update.bind_text(1, compact));
  VINTREL_TRY_VOID(update.bind_text(2, id));
  VINTREL_TRY_VOID(update.run());
  VINTREL_TRY_VOID(tx.commit());
  return true;
}

}  // namespace kelvane::session_store
