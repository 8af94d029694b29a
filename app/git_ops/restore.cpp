#include "app/git_ops/restore.h"

#include <vector>

#include "app/git_ops/git_program.h"
#include "app/git_ops/libgit2.h"
#include "app/git_ops/workspace_path.h"

namespace kelvane::git_ops {

vintrel::Result<void, errors::AppError> restore_worktree_all(std::string_view working_dir,
                                                             const GitProgram& git) {
  const std::vector<std::string> restore = {"restore", "--worktree", "."};
  VINTREL_TRY_VOID(git.run_git(working_dir, restore, {}));
  const std::vector<std::string> clean = {"clean", "-fd"};
  return git.run_git(working_dir, clean, {});
}

vintrel::Result<void, errors::AppError> restore_worktree_paths(std::string_view working_dir,
                                                               std::span<const std::string> paths,
                                                               const GitProgram& git) {
  for (const std::string& path : paths) {
    // A NUL would end the argument early and name another path than the one given.
    if (path.find('\0') != std::string::npos) {
      return vintrel::Err(catalogue_error(vintrel::i18n::TextKey::GitPathHasNul));
    }
    // The working directory may be a folder inside the repository: a path that leaves it (by
    // "..", an absolute path or a link) could discard or delete files the caller never named.
    if (!is_safe_relative_path(path) || !resolve_in_workspace(working_dir, path)) {
      return vintrel::Err(catalogue_error(vintrel::i18n::TextKey::GitPathOutsideWorkingDir, path));
    }
    const std::vector<std::string> restore = {"restore", "--worktree", "--", path};
    // Fails for an untracked path, which the clean below removes.
    [[maybe_unused]] const auto restored = git.run_git(working_dir, restore, {});
    const std::vector<std::string> clean = {"clean", "-f", "--", path};
    VINTREL_TRY_VOID(git.run_git(working_dir, clean, {}));
  }
  return {};
}

}  // namespace kelvane::git_ops
