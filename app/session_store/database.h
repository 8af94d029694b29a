// The session database `kelvane.db`: where it lies, how a connection to it is opened, and the
// schema set-up that creates and upgrades its session tables (`sessions`, `sessions_fts`,
// `store_meta`, `session_rewind_points`, `running_turn_text`).
//
// No connection is kept: every operation opens its own with `open` (or `open_db`, which reports an
// `AppError`), works, and drops it. The set-up runs at the first open of a path in the process
// and is idempotent, so an older file is brought up to date in place by simply opening it.
//
//   VINTREL_TRY(std::filesystem::path path, session_store::session_db_path());
//   VINTREL_TRY(sqlite::Connection db, session_store::open_db(path));
//   VINTREL_TRY(auto tx, sqlite::Transaction::begin(db));  // writers: BEGIN IMMEDIATE
//   ...
//   VINTREL_TRY_VOID(tx.commit());
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "app/errors/app_error.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_store {

using errors::AppError;

using vintrel::Err;
using vintrel::Result;

inline constexpr std::string_view kDatabaseFileName = "kelvane.db";
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The folder of the database: the engine home (`VINTREL_HOME` when set, not empty and valid
// UTF-8, else the application data folder). The folder is not created here.
[[nodiscard]] Result<std::filesystem::path, AppError> session_db_dir();
// session_db_dir() / "kelvane.db".
[[nodiscard]] Result<std::filesystem::path, AppError> session_db_path();

// Opens the database at `db_path` (creating the file, not its folder): read-write, 5 s busy
// time-out, foreign keys on; at the first open of this path (as spelled) in the process it also
// switches the file to write-ahead logging and runs `ensure_schema`. A failed set-up is repeated
// by the next open.
[[nodiscard]] Result<sqlite::Connection, sqlite::Error> open(const std::filesystem::path& db_path);

// `open`, with a failure as an AppError carrying the database error's text.
[[nodiscard]] Result<sqlite::Connection, AppError> open_db(const std::filesystem::path& db_path);
// `open_db` of `session_db_path()`.
[[nodiscard]] Result<sqlite::Connection, AppError> open_db();

// Makes this process's writers of one database file (the path as spelled) take turns: hold it
// from before `BEGIN IMMEDIATE` until the commit. SQLite's busy handler polls with growing sleeps,
// so under steady contention a waiting writer can lose every race for the write lock to writers
// that come back at once, and fail after the busy time-out while they commit; waiting on a mutex
// first hands the lock on in turn. Writers in other processes still meet the busy time-out.
[[nodiscard]] std::unique_lock<std::mutex> lock_writers(const std::filesystem::path& db_path);

// Creates the missing tables and indexes, appends the missing `sessions` columns and clears the
// retired local providers; the first failing statement ends it. It reads no sidecar or body:
// the sidecar clean-up of older files is a start-up job (`strip_legacy_display_keys`).
[[nodiscard]] Result<void, sqlite::Error> ensure_schema(sqlite::Connection& db);

// True when `sessions` has a column of exactly this name (byte for byte).
[[nodiscard]] Result<bool, sqlite::Error> has_column(sqlite::Connection& db,
                                                     std::string_view column);
// Appends a column to `sessions` unless it is there. `column` must be an identifier and
// `type_text` a type with constraints (letters, digits, spaces, `_`, `(`, `)`, `,`, `'`, `-`):
// SQLite cannot bind either, so both are checked instead.
[[nodiscard]] Result<void, sqlite::Error>
add_column_if_missing(sqlite::Connection& db, std::string_view column, std::string_view type_text);

// `PRAGMA user_version`: the data-migration level of the file (0 for a new file).
[[nodiscard]] Result<std::int64_t, sqlite::Error> user_version(sqlite::Connection& db);
[[nodiscard]] Result<void, sqlite::Error> set_user_version(sqlite::Connection& db,
                                                           std::int64_t version);

// Removes the obsolete top-level keys "local_agent" and "executor_locked" from the sidecar of
// session `id`, read again inside an immediate transaction
// of its own (or a savepoint of the caller's): the rewritten sidecar has its keys sorted at every
// level. False when there was nothing to remove (no such session, no sidecar, not a JSON object,
// or neither key at its top level); such a sidecar is left exactly as stored.
[[nodiscard]] Result<bool, sqlite::Error> strip_legacy_display_keys(sqlite::Connection& db,
                                                                    std::string_view id);

}  // namespace kelvane::session_store
