// Discarding changes of the working tree through the git program: tracked files go back to the
// index's version, untracked files and folders are deleted (ignored ones stay).
//
// Nothing is rolled back: a failure keeps what was done before it.
//
// clang-format off
//   const GitProgramRunner git;
//   VINTREL_TRY_VOID(restore_worktree_paths(folder, {"src/a.cpp", "notes.txt"}, git));
//   VINTREL_TRY_VOID(restore_worktree_all(folder, git));
// clang-format on
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

class GitProgram;

// "git restore --worktree ." and then "git clean -fd"; the first failure is returned.
[[nodiscard]] vintrel::Result<void, errors::AppError>
restore_worktree_all(std::string_view working_dir, const GitProgram& git);

// For each path in order: "git restore --worktree -- <path>" (a failure, as for an untracked
// path, is ignored), then "git clean -f -- <path>", whose failure is returned at once. Paths are
// literal (never patterns); a path holding a NUL, or one that is not a plain relative path or
// resolves (through a link) outside `working_dir`, is refused before git starts for it
// ("非法路径：{}"), so no caller's path discards or deletes files elsewhere. An empty list succeeds
// without starting git.
[[nodiscard]] vintrel::Result<void, errors::AppError>
restore_worktree_paths(std::string_view working_dir, std::span<const std::string> paths,
                       const GitProgram& git);

}  // namespace kelvane::git_ops
