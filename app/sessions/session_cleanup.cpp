/*
 * Moves each cleanup step down a chain of borrowed layers until one overrides it, or until the end
 * of the chain reports it as unavailable. The forwards add no work or state of their own, so the
 * order of the layers matters only to a layer that calls on the one below.
 */
#include "app/sessions/session_cleanup.h"

#include <string>

#include "engine/toolkit/log.h"

namespace kelvane::sessions {

vintrel::Result<void, errors::AppError>
CleanupLayer::delete_session_snapshots(std::string_view working_dir,
                                       std::string_view session_id) const {
  // The result goes back unchanged, so a failure deep in the chain reaches the caller of the
  // outermost layer.
  return rest_->delete_session_snapshots(working_dir, session_id);
}

void CleanupLayer::run_environment_cleanup(std::string_view environment_id,
                                           std::string_view project_dir,
                                           std::string_view worktree_dir) const {
  rest_->run_environment_cleanup(environment_id, project_dir, worktree_dir);
}

vintrel::Result<void, errors::AppError>
CleanupLayer::remove_worktree(std::string_view project_dir, std::string_view worktree_dir) const {
  return rest_->remove_worktree(project_dir, worktree_dir);
}

vintrel::Result<void, errors::AppError>
UnavailableSessionCleanup::delete_session_snapshots(std::string_view /*working_dir*/,
                                                    std::string_view /*session_id*/) const {
  // Neither argument is looked at, so even a session that never had a snapshot gets this error.
  return vintrel::Err(errors::AppError::msg(kSnapshotsUnavailable));
}

void UnavailableSessionCleanup::run_environment_cleanup(std::string_view environment_id,
                                                        std::string_view /*project_dir*/,
                                                        std::string_view worktree_dir) const {
  // The step returns nothing, so this line is the only trace that the script did not run.
  vintrel::log::line("sessions", "环境清理尚未接入，未为工作树 " + std::string(worktree_dir) +
                                     " 运行环境 " + std::string(environment_id) + " 的清理脚本");
}

vintrel::Result<void, errors::AppError>
UnavailableSessionCleanup::remove_worktree(std::string_view /*project_dir*/,
                                           std::string_view /*worktree_dir*/) const {
  // Must be an error: `SessionService::remove_worktree` keeps the session's row on failure, so the
  // record survives while the worktree is still on disk.
  return vintrel::Err(errors::AppError::msg(kWorktreeRemovalUnavailable));
}

}  // namespace kelvane::sessions
