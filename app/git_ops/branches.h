// Branches of a working directory's repository: the list the branch menu shows, switching to a
// local branch and creating one from HEAD.
//
// A branch name is trimmed of white space, then must pass git's own reference-name rules for
// "refs/heads/<name>" and must not start with "-" (so that it can never pass for an option of a
// git command) before anything is looked up, created or checked out. Switching uses libgit2's
// safe checkout: a switch that would overwrite local changes fails and changes nothing; changes
// that do not conflict stay.
//
// clang-format off
//   VINTREL_TRY(std::vector<GitBranchItem> branches, list_branches(folder));
//   VINTREL_TRY(std::string name, create_and_checkout_branch(folder, " feature/x "));  // "feature/x"
//   VINTREL_TRY(name, checkout_branch(folder, "main"));  // "本地分支不存在：main" when there is none
// clang-format on
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

struct git_repository;

namespace kelvane::git_ops {

struct GitBranchItem {
  std::string name;  // "main", or "origin/main" for a remote-tracking branch
  bool current = false;
  bool remote = false;

  friend bool operator==(const GitBranchItem&, const GitBranchItem&) = default;
};

// Local and remote-tracking branches sorted by name (bytes); a remote-tracking branch whose name
// equals a local one's is dropped. A branch that cannot be read or whose name is not UTF-8 is
// left out; a repository without commits gives an empty list.
[[nodiscard]] vintrel::Result<std::vector<GitBranchItem>, errors::AppError>
list_branches(std::string_view working_dir);

// Switches to the existing local branch `name` (trimmed) and returns the trimmed name.
// "分支名不能为空", "分支名无效", "本地分支不存在：{}" or the switch's failure.
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
checkout_branch(std::string_view working_dir, std::string_view name);

// Checks the tree of the local branch `name` out into the index and working tree, then points
// HEAD at it. "分支名无效" for a name git refuses, "切换分支失败：{}" when the branch cannot be
// resolved or checked out, the library error text when HEAD cannot be moved.
[[nodiscard]] vintrel::Result<void, errors::AppError>
checkout_local_branch(git_repository* repository, std::string_view name);

// Switches to the local branch `name` (trimmed), creating it at HEAD's commit first when it does
// not exist; returns the trimmed name. "分支名不能为空", "分支名不能以 '/' 结尾", "分支名无效",
// "创建分支失败：{}" or the switch's failure.
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
create_and_checkout_branch(std::string_view working_dir, std::string_view name);

}  // namespace kelvane::git_ops
