// The session cleanup whose environment step runs the environment's cleanup script
// (`environments::run_environment_cleanup`, in the project folder, timed by the clock); the code
// snapshots and the worktree are left to `rest`. Both must outlive it.
//
//   const EnvironmentCleanup environments(snapshots, vintrel::Clock::real());
//   const GitWorktreeCleanup worktrees(environments);
#pragma once

#include <string_view>

#include "app/errors/app_error.h"
#include "app/sessions/session_cleanup.h"
#include "engine/toolkit/result.h"

namespace vintrel {
class Clock;
}  // namespace vintrel

namespace kelvane::sessions {

class EnvironmentCleanup final : public SessionCleanup {
 public:
  EnvironmentCleanup(const SessionCleanup& rest, const vintrel::Clock& clock)
      : rest_(&rest), clock_(&clock) {}

  [[nodiscard]] vintrel::Result<void, errors::AppError>
  delete_session_snapshots(std::string_view working_dir,
                           std::string_view session_id) const override;
  void run_environment_cleanup(std::string_view environment_id, std::string_view project_dir,
                               std::string_view worktree_dir) const override;
  [[nodiscard]] vintrel::Result<void, errors::AppError>
  remove_worktree(std::string_view project_dir, std::string_view worktree_dir) const override;

 private:
  const SessionCleanup* rest_;
  const vintrel::Clock* clock_;
};

}  // namespace kelvane::sessions
