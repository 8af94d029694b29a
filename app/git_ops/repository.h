// Questions about the repository behind a working directory (is there one, which branch is
// checked out) and the creation of a new one.
//
// The questions never fail: a folder outside any repository, an unborn branch or an unreadable
// HEAD answers false, none or "HEAD". `current_branch_or_head` and `head_shorthand` take a
// repository their caller has already opened; the others take the working directory.
//
// clang-format off
//   if (!is_git_repo(folder)) return offer_init();
//   VINTREL_TRY_VOID(init_repository(folder));      // "当前目录已在 Git 仓库内" inside one
//   std::optional<std::string> branch = current_branch(folder);  // "main"; none when detached
// clang-format on
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

struct git_repository;

namespace kelvane::git_ops {

// True when `path` or one of its lexical parents holds an entry ".git" (a folder, or a file as
// in linked worktrees; symbolic links followed). The path is not made canonical and libgit2 is not
// asked, so an invalid ".git" entry also answers true.
[[nodiscard]] bool is_git_repo(std::string_view path);

// The short name of the checked-out local branch of the repository found from `working_dir`;
// none outside a repository, on an unborn branch, with a detached HEAD or a name that is not
// UTF-8.
[[nodiscard]] std::optional<std::string> current_branch(std::string_view working_dir);

// The label of HEAD: the local branch's short name, or the first seven hexadecimal digits of the
// commit a detached HEAD points at; "HEAD" when HEAD cannot be read, has no direct target or its
// name is not UTF-8.
[[nodiscard]] std::string current_branch_or_head(git_repository* repository);

// The short name of the reference HEAD resolves to, without a branch check ("HEAD" when
// detached); none when HEAD cannot be read or the name is not UTF-8.
[[nodiscard]] std::optional<std::string> head_shorthand(git_repository* repository);

// True when the repository has a remote named "origin", the one its pushes go to.
[[nodiscard]] bool has_origin(git_repository* repository);

// The commit HEAD of the repository found from `working_dir` points at, and its first parent, as
// 40 lowercase hexadecimal digits; both none outside a repository or when HEAD is no commit, the
// parent none for a root commit.
struct HeadCommits {
  std::optional<std::string> head;
  std::optional<std::string> parent;
  friend bool operator==(const HeadCommits&, const HeadCommits&) = default;
};
[[nodiscard]] HeadCommits head_commits(std::string_view working_dir);

// Initialises a non-bare repository at `path`, creating the folder and missing parents, with
// libgit2's defaults for the first branch, template and description. Refuses with
// "当前目录已在 Git 仓库内" when `path` (or, for a folder still to be created, its nearest
// existing ancestor) already lies in a repository; a libgit2 failure gives
// "初始化 Git 仓库失败：{}".
[[nodiscard]] vintrel::Result<void, errors::AppError> init_repository(std::string_view path);

}  // namespace kelvane::git_ops
