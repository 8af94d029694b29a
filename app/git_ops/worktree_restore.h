// Discarding the working-tree changes of chosen paths: each path gets its content from the index
// back, and a path git counts as untracked is deleted (ignored files stay).
//
// Paths are relative to the working directory and must stay inside it: a path that is not a
// plain relative path, or that resolves (through a link) outside the working directory, is
// refused before git runs for it, so a caller's path can never discard or delete files elsewhere
// in the repository or outside it.
//
// clang-format off
//   const GitProgramRunner git;
//   VINTREL_TRY_VOID(restore_worktree_paths(git, working_dir, {"a.txt", "new.txt"}));
// clang-format on
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "app/git_ops/git_program.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

// For each path in order: "git restore --worktree" (its failure ignored: an untracked path has
// nothing to restore), then "git clean -f" (its failure returned at once, the later paths left
// alone). An empty list runs nothing.
[[nodiscard]] vintrel::Result<void, errors::AppError>
restore_worktree_paths(const GitProgram& git, std::string_view working_dir,
                       std::span<const std::string> paths);

}  // namespace kelvane::git_ops
