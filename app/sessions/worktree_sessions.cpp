// SessionService: creating worktree sessions and permanent worktrees.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "app/session_store/database.h"
#include "app/session_store/listings.h"
#include "app/session_store/rows.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/lifecycle.h"
#include "app/sessions/session_service.h"
#include "app/sessions/worktrees.h"
#include "app/sessions/write_cycle.h"
#include "app/workspace/git_identity.h"
#include "app/workspace/project_ids.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;

Result<stdfs::path, AppError> canonical_folder(std::string_view folder) {
  std::error_code failed;
  stdfs::path canonical = stdfs::canonical(stdfs::path(folder), failed);
  if (failed) return Err(AppError(failed));
  return canonical;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

Result<SessionMeta, AppError> SessionService::create_project_worktree_session(
    std::string_view project_folder, std::optional<std::string> model, PermissionMode mode,
    std::optional<std::string> environment_id, std::optional<std::string> start_point,
    std::optional<std::string> project_id) const {
  VINTREL_TRY(stdfs::path project, canonical_folder(project_folder));
  const std::string project_text = path_text(project);
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  session_store::StoredSession session;
  session.id = workspace::random_id();
  VINTREL_TRY(CreatedWorktree made,
              create_session_worktree(project, session.id, view_of(environment_id),
                                      view_of(start_point), *clock_));
  const auto now = static_cast<std::uint64_t>(session_store::ms_since_epoch(clock_->wall_now()));
  session.name = std::string(kNewSessionName);
  session.working_dir = path_text(made.folder);
  session.created_at = now;
  session.updated_at = now;
  session_store::ForkOrigin origin;
  origin.worktree = true;
  origin.worktree_log = std::move(made.log);
  if (environment_id && !vintrel::utf8::trim(*environment_id).empty()) {
    origin.environment_id = std::move(environment_id);
  }
  session.forked_from = std::move(origin);
  return session_store::store_new_session(db, session, SessionKind::Project, std::move(model), mode,
                                          std::nullopt, project_text, std::move(project_id),
                                          std::nullopt);
}

Result<std::string, errors::AppError>
SessionService::create_permanent_worktree(std::string_view project_folder) const {
  auto project = canonical_folder(project_folder);
  if (!project) return Err(std::move(project).error());
  auto made = create_session_worktree(*project, workspace::random_id(), std::nullopt, std::nullopt,
                                      *clock_);
  if (!made) return Err(std::move(made).error());
  return path_text(made->folder);
}

Result<bool, AppError> SessionService::worktree_available(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  return workspace::root_is_git_repo(row.working_dir);
}

Result<void, AppError> SessionService::remove_worktree(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  if (!row.group_dir) return Err(AppError::msg(kNotAWorktreeSession));
  const BodyDecode body = session_store::parse_stored_session(row);
  if (body.session.forked_from && body.session.forked_from->environment_id &&
      !vintrel::utf8::trim(*body.session.forked_from->environment_id).empty()) {
    cleanup_->run_environment_cleanup(*body.session.forked_from->environment_id, *row.group_dir,
                                      row.working_dir);
  }
  // The folder goes first: a failed removal must leave the session listed, so the user can try
  // again, rather than a worktree nobody can reach from the product.
  VINTREL_TRY_VOID(cleanup_->remove_worktree(*row.group_dir, row.working_dir));
  if (auto deleted = session_store::delete_session(db, session_id); !deleted) {
    return Err(database_error(deleted.error()));
  }
  return {};
}

Result<std::vector<session_store::WorktreeItem>, AppError> SessionService::list_worktrees() const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  auto rows = session_store::list_worktree_rows(db);
  if (!rows) return Err(database_error(rows.error()));
  std::vector<session_store::WorktreeItem> items;
  for (const SessionRow& row : *rows) {
    if (std::optional<session_store::WorktreeItem> item = worktree_item_from_row(row)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

}  // namespace kelvane::sessions
