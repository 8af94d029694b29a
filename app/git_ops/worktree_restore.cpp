#include "app/git_ops/worktree_restore.h"

#include <vector>

#include "app/git_ops/libgit2.h"
#include "app/git_ops/workspace_path.h"
#include "engine/i18n/texts.h"

namespace kelvane::git_ops {
namespace {

using vintrel::Err;
using vintrel::i18n::TextKey;

constexpr std::string_view kPathOutsideWorkingDir = "非法路径：";

}  // namespace

vintrel::Result<void, errors::AppError> restore_worktree_paths(const GitProgram& git,
                                                               std::string_view working_dir,
                                                               std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    if (path.find('\0') != std::string::npos) return Err(catalogue_error(TextKey::GitPathHasNul));
    if (!is_safe_relative_path(path) || !resolve_in_workspace(working_dir, path)) {
      return Err(errors::AppError::msg(std::string(kPathOutsideWorkingDir) + path));
    }
    const std::vector<std::string> restore = {"restore", "--worktree", "--pathspec-from-file=-",
                                              "--pathspec-file-nul"};
    (void)git.run_git(working_dir, restore, path + '\0');
    // `git clean` takes no path list on its standard input; the path goes after "--" with the
    // runner's literal pathspecs, so it names that one path and never a pattern or an option.
    const std::vector<std::string> clean = {"clean", "-f", "--", path};
    auto cleaned = git.run_git(working_dir, clean, {});
    if (!cleaned) return cleaned;
  }
  return {};
}

}  // namespace kelvane::git_ops
