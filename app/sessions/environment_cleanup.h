// The session cleanup whose environment step runs the environment's cleanup script
// (`environments::run_environment_cleanup`, in the project folder, timed by the clock); the code
// snapshots and the worktree are left to `rest`. Both must outlive it.
//
//   const EnvironmentCleanup environments(snapshots, vintrel::Clock::real());
//   const GitWorktreeCleanup worktrees(environments);
#pragma once

#include <string_view>

#include "app/sessions/session_cleanup.h"

namespace vintrel {
class Clock;
}  // namespace vintrel

namespace kelvane::sessions {

class EnvironmentCleanup final : public CleanupLayer {
 public:
  EnvironmentCleanup(const SessionCleanup& rest, const vintrel::Clock& clock)
      : CleanupLayer(rest), clock_(&clock) {}

  void run_environment_cleanup(std::string_view environment_id, std::string_view project_dir,
                               std::string_view worktree_dir) const override;

 private:
  const vintrel::Clock* clock_;
};

}  // namespace kelvane::sessions
