/*
 * Adapts the SQLite session store to the registry's `SessionDatabase` interface.
 * `SqliteSessionStore::open` hands out an object that owns one connection; its calls forward to
 * `session_store` functions or run their own statements, and turn each `sqlite::Error` into an
 * `AppError` on the way out. The backfill works in two passes: it first collects the sessions
 * without a project, then updates them one by one.
 */
#include "app/workspace/session_store_link.h"

#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "app/sqlite/sqlite.h"
#include "app/workspace/store_paths.h"

namespace kelvane::workspace {
namespace {

using vintrel::Err;

// Only the message crosses over to the caller.
AppError store_error(const sqlite::Error& error) {
  return AppError::msg(error.message);
}

class SqliteSessionDatabase final : public SessionDatabase {
 public:
  explicit SqliteSessionDatabase(sqlite::Connection db) : db_(std::move(db)) {}

  Result<std::vector<std::string>, AppError> distinct_project_group_dirs() override {
    auto dirs = session_store::distinct_project_group_dirs(db_);
    if (!dirs) return Err(store_error(dirs.error()));
    return std::move(*dirs);
  }

  Result<std::optional<std::string>, AppError> meta_get(std::string_view key) override {
    auto value = session_store::meta_get(db_, key);
    if (!value) return Err(store_error(value.error()));
    return std::move(*value);
  }

  Result<void, AppError> meta_set(std::string_view key, std::string_view value) override {
    auto set = session_store::meta_set(db_, key, value);
    if (!set) return Err(store_error(set.error()));
    return {};
  }

  // Rows changed before a failure stay changed: each update stands on its own, and the next
  // start repeats the backfill for whatever is still without a project.
  Result<std::uint64_t, AppError> backfill_project_ids(
      const std::vector<std::pair<std::string, std::string>>& path_and_id) override {
    // The list is complete before the first update, so no update runs while the select is still
    // being stepped.
    auto pending = read_sessions_without_project();
    if (!pending) return Err(store_error(pending.error()));
    std::uint64_t changed = 0;
    for (const auto& [session_id, folder] : *pending) {
      // The match below is exact text equality, so the session's folder must first take the form
      // in which the registry keeps its paths.
      const std::string normalized = normalize_path_for_store(folder);
      for (const auto& [path, project_id] : path_and_id) {
        if (path != normalized) continue;
        auto updated = tie(session_id, project_id);
        if (!updated) return Err(store_error(updated.error()));
        changed += *updated;
        break;
      }
    }
    return changed;
  }

 private:
  Result<std::vector<std::pair<std::string, std::string>>, sqlite::Error>
  read_sessions_without_project() {
    VINTREL_TRY(sqlite::Statement select,
                db_.prepare("SELECT id, COALESCE(group_dir, working_dir) FROM sessions "
                            "WHERE kind = 'project' AND project_id IS NULL"));
    std::vector<std::pair<std::string, std::string>> sessions;
    while (true) {
      VINTREL_TRY(bool row, select.step());
      if (!row) return sessions;
      VINTREL_TRY(std::string id, select.text_at(0));
      VINTREL_TRY(std::optional<std::string> folder, select.optional_text_at(1));
      // A session with neither folder gives NULL here and is skipped: there is no path to match.
      if (folder) sessions.emplace_back(std::move(id), std::move(*folder));
    }
  }

  // The update repeats the NULL test from the select, so a session that gained a project in
  // between keeps it and counts as 0 changed rows.
  Result<std::uint64_t, sqlite::Error> tie(std::string_view session_id,
                                           std::string_view project_id) {
    VINTREL_TRY(
        sqlite::Statement update,
        db_.prepare("UPDATE sessions SET project_id = ?1 WHERE id = ?2 AND project_id IS NULL"));
    VINTREL_TRY_VOID(update.bind_text(1, project_id));
    VINTREL_TRY_VOID(update.bind_text(2, session_id));
    VINTREL_TRY(bool row, update.step());
    (void)row;
    // SQLite reports the row count of the latest finished change on the connection, so it is read
    // right after the step.
    return static_cast<std::uint64_t>(db_.changes());
  }

  sqlite::Connection db_;
};

}  // namespace

Result<std::unique_ptr<SessionDatabase>, AppError>
SqliteSessionStore::open(const std::filesystem::path& path) {
  auto db = session_store::open(path);
  if (!db) return Err(store_error(db.error()));
  return std::unique_ptr<SessionDatabase>(std::make_unique<SqliteSessionDatabase>(std::move(*db)));
}

std::filesystem::path session_db_path() {
  // The store's rule cannot fail: without VINTREL_HOME it falls back to the application home,
  // which always names a folder.
  auto path = session_store::session_db_path();
  return path ? std::move(*path) : std::filesystem::path("kelvane.db");
}

}  // namespace kelvane::workspace
