// What deleting a session must remove outside the database: its code snapshots (the rewind
// store), and for a worktree session with automatic deletion on, the environment's cleanup run and
// the git worktree itself.
//
// `UnavailableSessionCleanup` is the stand-in, and does none of the three: each operation reports
// that it is not available (or, for the cleanup script that the caller never checks, says so on
// standard error), so a deletion never claims to have removed what is still on disk. The real
// parts are layered on it: `RewindStoreCleanup` (rewind_store.h) removes the code snapshots,
// `EnvironmentCleanup` (environment_cleanup.h) runs the cleanup script and `GitWorktreeCleanup`
// (worktrees.h) removes the worktree.
//
//   const UnavailableSessionCleanup cleanup;
//   if (auto removed = cleanup.delete_session_snapshots(row.working_dir, row.id); !removed)
//     log::line("sessions", removed.error().display());
#pragma once

#include <string_view>

#include "app/errors/app_error.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {

inline constexpr vintrel::i18n::UiText kSnapshotsUnavailable{
    vintrel::i18n::TextKey::SnapshotsUnavailable};
inline constexpr vintrel::i18n::UiText kWorktreeRemovalUnavailable{
    vintrel::i18n::TextKey::WorktreeRemovalUnavailable};

class SessionCleanup {
 public:
  virtual ~SessionCleanup() = default;
  // Removes the session's rewind store for its working folder.
  [[nodiscard]] virtual vintrel::Result<void, errors::AppError>
  delete_session_snapshots(std::string_view working_dir, std::string_view session_id) const = 0;
  // Runs the environment's cleanup script for the worktree; its outcome is not reported.
  virtual void run_environment_cleanup(std::string_view environment_id,
                                       std::string_view project_dir,
                                       std::string_view worktree_dir) const = 0;
  // Removes the git worktree `worktree_dir` of the repository at `project_dir`, and its folder.
  [[nodiscard]] virtual vintrel::Result<void, errors::AppError>
  remove_worktree(std::string_view project_dir, std::string_view worktree_dir) const = 0;
};

// One layer of the cleanup: hands every step to `rest`, which must outlive it; a layer overrides
// the step it does itself.
class CleanupLayer : public SessionCleanup {
 public:
  explicit CleanupLayer(const SessionCleanup& rest) : rest_(&rest) {}

  [[nodiscard]] vintrel::Result<void, errors::AppError>
  delete_session_snapshots(std::string_view working_dir,
                           std::string_view session_id) const override;
  void run_environment_cleanup(std::string_view environment_id, std::string_view project_dir,
                               std::string_view worktree_dir) const override;
  [[nodiscard]] vintrel::Result<void, errors::AppError>
  remove_worktree(std::string_view project_dir, std::string_view worktree_dir) const override;

 private:
  const SessionCleanup* rest_;
};

class UnavailableSessionCleanup final : public SessionCleanup {
 public:
  [[nodiscard]] vintrel::Result<void, errors::AppError>
  delete_session_snapshots(std::string_view working_dir,
                           std::string_view session_id) const override;
  void run_environment_cleanup(std::string_view environment_id, std::string_view project_dir,
                               std::string_view worktree_dir) const override;
  [[nodiscard]] vintrel::Result<void, errors::AppError>
  remove_worktree(std::string_view project_dir, std::string_view worktree_dir) const override;
};

}  // namespace kelvane::sessions
