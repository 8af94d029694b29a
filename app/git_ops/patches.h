// Patches applied by the git program to the index or to the working tree, as the change view
// stages, unstages or discards one hunk: git counts the hunk's lines itself ("--recount"), and a
// reverse patch undoes what the diff shows.
//
// clang-format off
//   VINTREL_TRY_VOID(apply_patch_index(folder, hunk_patch, false));     // stage the hunk
//   VINTREL_TRY_VOID(apply_patch_worktree(folder, hunk_patch, true));   // discard it from the files
// clang-format on
#pragma once

#include <string_view>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

// "git apply --recount --cached [--reverse]" of `patch` in `working_dir`: the index only.
// "patch 为空" for a patch of white space only, without starting git; otherwise the failures of
// `git_apply_patch`.
[[nodiscard]] vintrel::Result<void, errors::AppError>
apply_patch_index(std::string_view working_dir, std::string_view patch, bool reverse);

// "git apply --recount [--reverse]" of `patch` in `working_dir`: the working files only.
[[nodiscard]] vintrel::Result<void, errors::AppError>
apply_patch_worktree(std::string_view working_dir, std::string_view patch, bool reverse);

}  // namespace kelvane::git_ops
