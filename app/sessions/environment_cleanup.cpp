#include "app/sessions/environment_cleanup.h"

#include "app/environments/environment_scripts.h"

namespace kelvane::sessions {

vintrel::Result<void, errors::AppError>
EnvironmentCleanup::delete_session_snapshots(std::string_view working_dir,
                                             std::string_view session_id) const {
  return rest_->delete_session_snapshots(working_dir, session_id);
}

void EnvironmentCleanup::run_environment_cleanup(std::string_view environment_id,
                                                 std::string_view project_dir,
                                                 std::string_view worktree_dir) const {
  environments::run_environment_cleanup(environment_id, project_dir, worktree_dir, *clock_);
}

vintrel::Result<void, errors::AppError>
EnvironmentCleanup::remove_worktree(std::string_view project_dir,
                                    std::string_view worktree_dir) const {
  return rest_->remove_worktree(project_dir, worktree_dir);
}

}  // namespace kelvane::sessions
