/*
 * Passes a session cleanup's environment step on to the environment scripts code, adding the clock
 * held since construction.
 */
#include "app/sessions/environment_cleanup.h"

#include "app/environments/environment_scripts.h"

namespace kelvane::sessions {

void EnvironmentCleanup::run_environment_cleanup(std::string_view environment_id,
                                                 std::string_view project_dir,
                                                 std::string_view worktree_dir) const {
  // The `environments::` qualifier is needed: unqualified, the name would find this member itself.
  environments::run_environment_cleanup(environment_id, project_dir, worktree_dir, *clock_);
}

}  // namespace kelvane::sessions
