// The state of a working directory's repository: the summary the git panel shows (branch,
// upstream, ahead/behind, staged and unstaged paths) and the per-path statuses of the file tree.
//
// Both rescan the repository on every call; nothing is cached. The summary detects renames and
// lists every untracked file; the file tree's statuses detect no renames and give an untracked or
// ignored folder as one entry, however many files it holds.
//
// clang-format off
//   VINTREL_TRY(GitRepoStatus status, repo_status(folder));
//   if (status.has_staged) enable_commit();
//   VINTREL_TRY(TreeGitStatuses tree, tree_git_statuses(folder));
//   for (const TreeGitStatusEntry& entry : tree.entries) paint(entry.path, entry.status);
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

struct GitRepoStatus {
  // The label of HEAD (`current_branch_or_head`); before the first commit, the unborn branch.
  std::string branch;
  // The short name of the current branch's upstream ("origin/main"); none without one.
  std::optional<std::string> upstream_branch;
  std::uint32_t ahead = 0;   // commits to push
  std::uint32_t behind = 0;  // commits of the upstream not in HEAD; 0 without an upstream
  bool has_staged = false;
  bool has_unstaged = false;
  std::vector<std::string> staged_paths;    // sorted by bytes, no duplicates
  std::vector<std::string> unstaged_paths;  // untracked files included; sorted, no duplicates
  // The count of `ahead` (or `behind`) stopped at its bound (commit_counts.h) and is not exact.
  bool ahead_capped = false;
  bool behind_capped = false;
  // HEAD is a commit, on no branch (`branch` is then the commit's short id): a commit made now
  // belongs to no branch.
  bool detached = false;

  friend bool operator==(const GitRepoStatus&, const GitRepoStatus&) = default;
};

// The summary of the repository found from `working_dir`. Without an upstream `ahead` counts the
// commits that no remote-tracking branch holds (`count_unpushed_commits`), which is 0 in a
// repository that has none. A repository without commits yet is on its unborn branch: `branch`
// is that branch's name, with no upstream and nothing ahead. "HEAD 无目标", "无法解析分支名"
// and "上游分支无目标" name the other faults.
[[nodiscard]] vintrel::Result<GitRepoStatus, errors::AppError>
repo_status(std::string_view working_dir);

// The file tree's status of one path, in the order the front end declares them.
enum class TreeGitStatus { added, modified, deleted, renamed, untracked, ignored };

// "added", "modified", ...: the text the front end reads.
[[nodiscard]] std::string_view tree_git_status_name(TreeGitStatus status);

struct TreeGitStatusEntry {
  std::string path;  // relative to the working folder, "/"-separated; a folder ends with "/"
  TreeGitStatus status = TreeGitStatus::modified;

  friend bool operator==(const TreeGitStatusEntry&, const TreeGitStatusEntry&) = default;
};

struct TreeGitStatuses {
  std::string repo_root;                    // the working folder, canonical when it can be made so
  std::vector<TreeGitStatusEntry> entries;  // sorted by path (bytes)

  friend bool operator==(const TreeGitStatuses&, const TreeGitStatuses&) = default;
};

// The statuses of the file tree of the repository found from `working_dir`. A path that is only
// conflicted (or unreadable) has no entry; a bare repository fails with "裸仓库无工作区".
[[nodiscard]] vintrel::Result<TreeGitStatuses, errors::AppError>
tree_git_statuses(std::string_view working_dir);

}  // namespace kelvane::git_ops
