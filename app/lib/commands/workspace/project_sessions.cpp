#include "app/lib/commands/workspace/project_sessions.h"

#include <utility>

#include "app/session_store/database.h"
#include "app/sqlite/sqlite.h"

namespace kelvane::workspace_commands {
namespace {

using vintrel::Err;

constexpr sqlite::Sql kSessionIdsOfProject = "SELECT id FROM sessions WHERE project_id = ?1";
constexpr sqlite::Sql kCountUsingDir =
    "SELECT COUNT(*) FROM sessions WHERE working_dir = ?1 OR group_dir = ?1";
constexpr sqlite::Sql kCountProjectUsingDir =
    "SELECT COUNT(*) FROM sessions WHERE project_id = ?1 AND (working_dir = ?2 OR group_dir = ?2)";
// One statement, so that a session using the folder in both columns moves whole or not at all.
constexpr sqlite::Sql kRelocateProjectDir =
    "UPDATE sessions SET "
    "working_dir = CASE WHEN working_dir = ?2 THEN ?3 ELSE working_dir END, "
    "group_dir = CASE WHEN group_dir = ?2 THEN ?3 ELSE group_dir END "
    "WHERE project_id = ?1 AND (working_dir = ?2 OR group_dir = ?2)";

AppError store_error(const sqlite::Error& error) {
  return AppError::msg(error.message);
}

template <class T>
Result<T, AppError> lifted(Result<T, sqlite::Error> result) {
  if (!result) return Err(store_error(result.error()));
  return std::move(result).value();
}

Result<std::uint64_t, sqlite::Error> count(sqlite::Connection& db, sqlite::Sql sql,
                                           const std::vector<std::string_view>& values) {
  VINTREL_TRY(sqlite::Statement select, db.prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i) {
    VINTREL_TRY_VOID(select.bind_text(static_cast<int>(i + 1), values[i]));
  }
  VINTREL_TRY(bool row, select.step());
  if (!row) return std::uint64_t{0};
  VINTREL_TRY(std::int64_t n, select.int_at(0));
  return static_cast<std::uint64_t>(n);
}

}  // namespace

Result<std::vector<std::string>, AppError>
StoreProjectSessions::session_ids_of_project(std::string_view project_id) {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db());
  return lifted([&]() -> Result<std::vector<std::string>, sqlite::Error> {
    VINTREL_TRY(sqlite::Statement select, db.prepare(kSessionIdsOfProject));
    VINTREL_TRY_VOID(select.bind_text(1, project_id));
    std::vector<std::string> ids;
    while (true) {
      VINTREL_TRY(bool row, select.step());
      if (!row) return ids;
      VINTREL_TRY(std::string id, select.text_at(0));
      ids.push_back(std::move(id));
    }
  }());
}

Result<std::uint64_t, AppError>
StoreProjectSessions::count_sessions_using_dir(std::string_view dir) {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db());
  return lifted(count(db, kCountUsingDir, {dir}));
}

Result<std::uint64_t, AppError>
StoreProjectSessions::count_project_sessions_using_dir(std::string_view project_id,
                                                       std::string_view dir) {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db());
  return lifted(count(db, kCountProjectUsingDir, {project_id, dir}));
}

Result<std::uint64_t, AppError>
StoreProjectSessions::relocate_project_dir(std::string_view project_id, std::string_view from,
                                           std::string_view to) {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db());
  return lifted([&]() -> Result<std::uint64_t, sqlite::Error> {
    VINTREL_TRY(sqlite::Transaction tx, sqlite::Transaction::begin(db));
    VINTREL_TRY(sqlite::Statement update, db.prepare(kRelocateProjectDir));
    VINTREL_TRY_VOID(update.bind_text(1, project_id));
    VINTREL_TRY_VOID(update.bind_text(2, from));
    VINTREL_TRY_VOID(update.bind_text(3, to));
    VINTREL_TRY_VOID(update.run());
    const auto changed = static_cast<std::uint64_t>(db.changes());
    VINTREL_TRY_VOID(tx.commit());
    return changed;
  }());
}

}  // namespace kelvane::workspace_commands
