// What the next commit holds and the commit itself: staging and unstaging chosen paths through
// the git program, and committing the index in-process with an optional push.
//
// Nothing is rolled back: a commit that fails after switching branches leaves the switch, after
// staging everything leaves the index staged, and a failed push leaves the commit in place.
//
// clang-format off
//   const GitProgramRunner git;
//   VINTREL_TRY_VOID(stage_paths(folder, {"src/a.cpp", "README.md"}, git));
//   VINTREL_TRY(std::string done, commit_changes(folder, "", false, false, std::nullopt, git));
//   // "已提交 1a2b3c4", the message "Kelvane: 更新 2 个文件"
// clang-format on
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

class GitProgram;

// `git add` of `paths` (relative to `working_dir`, given to git literally on its standard input).
// An empty list succeeds without starting git; a path holding a NUL is refused before it.
[[nodiscard]] vintrel::Result<void, errors::AppError>
stage_paths(std::string_view working_dir, std::span<const std::string> paths,
            const GitProgram& git);

// `git restore --staged` of `paths`, as `stage_paths` gives them.
[[nodiscard]] vintrel::Result<void, errors::AppError>
unstage_paths(std::string_view working_dir, std::span<const std::string> paths,
              const GitProgram& git);

// Commits the index of the repository found from `working_dir` and returns "已提交 {}" (or
// "已提交并推送 {}" after a push through `git`) with the new commit's seven-digit id:
// - a non-blank `target_branch` is switched to first, created from HEAD when it does not exist,
//   unless HEAD is on it already;
// - `include_unstaged` stages every change of the working tree first (ignored files skipped);
// - a blank `message` becomes "Kelvane: 更新 {} 个文件", counting every changed, staged or
//   untracked file;
// - author and committer are the repository's configured user.name and user.email, now.
// "没有可提交的变更" when there is nothing to count or the index equals HEAD's tree.
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
commit_changes(std::string_view working_dir, std::string_view message, bool push,
               bool include_unstaged, std::optional<std::string_view> target_branch,
               const GitProgram& git);

}  // namespace kelvane::git_ops
