#include "app/git_ops/status.h"

#include <git2.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/git_ops/commit_counts.h"
#include "app/git_ops/libgit2.h"
#include "app/git_ops/repository.h"
#include "app/git_ops/status_candidates.h"
#include "app/git_ops/status_list.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::Result;
using vintrel::i18n::TextKey;

// The status bits this file tests (libgit2's `git_status_t`).
constexpr unsigned int kStagedMask = 0x1f;     // new, modified, deleted, renamed, type change
constexpr unsigned int kWorkTreeMask = 0xf80;  // the same in the working tree

// The upstream of the local branch `name`, or null when it has none or it cannot be read.
Reference upstream_of(git_reference* branch) {
  git_reference* found = nullptr;
  if (::git_branch_upstream(&found, branch) != 0) return nullptr;
  return Reference(found);
}

// "origin/main" for the upstream reference; none when it cannot be read or is not UTF-8.
std::optional<std::string> branch_name(git_reference* reference) {
  const char* name = nullptr;
  if (::git_branch_name(&name, reference) != 0) return std::nullopt;
  return utf8_text(name);
}

// The branch an unborn HEAD names ("main" of "refs/heads/main"); none when HEAD is not a
// symbolic reference to a local branch or the name is not UTF-8.
std::optional<std::string> unborn_branch_name(git_repository* repository) {
  git_reference* found = nullptr;
  if (::git_reference_lookup(&found, repository, "HEAD") != 0) return std::nullopt;
  const Reference head(found);
  const char* target = ::git_reference_symbolic_target(head.get());
  constexpr std::string_view kLocalBranches = "refs/heads/";
  if (target == nullptr || !std::string_view(target).starts_with(kLocalBranches)) {
    return std::nullopt;
  }
  return utf8_text(target + kLocalBranches.size());
}

}  // namespace

Result<GitRepoStatus, errors::AppError> repo_status(std::string_view working_dir) {
  VINTREL_TRY(const Repository repository, discover(working_dir));
  git_repository* repo = repository.get();
  GitRepoStatus status;
  status.branch = current_branch_or_head(repo);

  // libgit2 judges only the paths that may have changed when those can be told apart quickly.
  const std::optional<std::vector<std::string>> candidates = status_candidates(repo);
  VINTREL_TRY(const StatusList list, candidates
                                         ? read_status_list_of(repo, kSummaryStatusSet, *candidates)
                                         : read_status_list(repo, kSummaryStatusSet));
  std::set<std::string> staged;
  std::set<std::string> unstaged;
  const std::size_t count = list ? ::git_status_list_entrycount(list.get()) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = ::git_status_byindex(list.get(), i);
    const unsigned int flags = entry->status;
    std::optional<std::string> path = status_entry_path(*entry);
    if ((flags & kStagedMask) != 0) {
      status.has_staged = true;
      if (path) staged.insert(*path);
    }
    if ((flags & kWorkTreeMask) != 0) {
      status.has_unstaged = true;
      if (path) unstaged.insert(std::move(*path));
    }
  }
  status.staged_paths.assign(staged.begin(), staged.end());
  status.unstaged_paths.assign(unstaged.begin(), unstaged.end());

  git_reference* found = nullptr;
  if (const int code = ::git_repository_head(&found, repo); code != 0) {
    // No commit yet: the branch is still to be born. Its files are listed as on any branch, so
    // that the first commit can be made; it has no upstream and nothing to push.
    if (code != GIT_EUNBORNBRANCH) return Err(library_error(code));
    if (std::optional<std::string> name = unborn_branch_name(repo)) status.branch = *name;
    return status;
  }
  const Reference head(found);
  status.detached = ::git_repository_head_detached(repo) == 1;
  const git_oid* head_id = ::git_reference_target(head.get());
  if (head_id == nullptr) return Err(catalogue_error(TextKey::GitHeadNoTarget));

  if (::git_reference_is_branch(head.get()) == 1) {
    const std::optional<std::string> name = utf8_text(::git_reference_shorthand(head.get()));
    if (!name) return Err(catalogue_error(TextKey::GitBranchNameUnreadable));
    git_reference* local = nullptr;
    if (const int code = ::git_branch_lookup(&local, repo, name->c_str(), GIT_BRANCH_LOCAL);
        code != 0) {
      return Err(library_error(code));
    }
    const Reference branch(local);
    if (const Reference upstream = upstream_of(branch.get())) {
      const git_oid* upstream_id = ::git_reference_target(upstream.get());
      if (upstream_id == nullptr) return Err(catalogue_error(TextKey::GitUpstreamNoTarget));
      VINTREL_TRY(const AheadBehind counts, ahead_behind(repo, *head_id, *upstream_id));
      status.ahead = counts.ahead;
      status.behind = counts.behind;
      status.ahead_capped = counts.capped;
      status.behind_capped = counts.capped;
      status.upstream_branch = branch_name(upstream.get());
      return status;
    }
  }
  VINTREL_TRY(const CommitCount unpushed, count_unpushed_commits(repo, *head_id));
  status.ahead = unpushed.count;
  status.ahead_capped = unpushed.capped;
  return status;
}

std::string_view tree_git_status_name(TreeGitStatus status) {
  switch (status) {
  case TreeGitStatus::added: return "added";
  case TreeGitStatus::modified: return "modified";
  case TreeGitStatus::deleted: return "deleted";
  case TreeGitStatus::renamed: return "renamed";
  case TreeGitStatus::untracked: return "untracked";
  case TreeGitStatus::ignored: return "ignored";
  }
  return "modified";
}

namespace {

// The first row of the file tree's table that the flags match; none for a path that is only
// conflicted or unreadable.
std::optional<TreeGitStatus> tree_status_of(unsigned int flags) {
  if ((flags & (GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_RENAMED)) != 0) {
    return TreeGitStatus::renamed;
  }
  if ((flags & GIT_STATUS_INDEX_NEW) != 0) return TreeGitStatus::added;
  if ((flags & GIT_STATUS_WT_NEW) != 0) {
    return (flags & GIT_STATUS_IGNORED) != 0 ? TreeGitStatus::ignored : TreeGitStatus::untracked;
  }
  if ((flags & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED)) != 0) {
    return TreeGitStatus::deleted;
  }
  if ((flags & (GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_MODIFIED |
                GIT_STATUS_WT_TYPECHANGE)) != 0) {
    return TreeGitStatus::modified;
  }
  if ((flags & GIT_STATUS_IGNORED) != 0) return TreeGitStatus::ignored;
  return std::nullopt;
}

}  // namespace

Result<TreeGitStatuses, errors::AppError> tree_git_statuses(std::string_view working_dir) {
  VINTREL_TRY(const Repository repository, discover(working_dir));
  const char* workdir = ::git_repository_workdir(repository.get());
  if (workdir == nullptr) return Err(catalogue_error(TextKey::GitBareNoWorkdir));

  VINTREL_TRY(const StatusList list, read_status_list(repository.get(), kTreeStatusSet));
  TreeGitStatuses statuses;
  const std::size_t count = ::git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = ::git_status_byindex(list.get(), i);
    std::optional<std::string> path = status_entry_path(*entry);
    const std::optional<TreeGitStatus> status = tree_status_of(entry->status);
    if (path && status) statuses.entries.push_back({std::move(*path), *status});
  }
  std::stable_sort(
      statuses.entries.begin(), statuses.entries.end(),
      [](const TreeGitStatusEntry& a, const TreeGitStatusEntry& b) { return a.path < b.path; });

  std::error_code error;
  const stdfs::path canonical = stdfs::canonical(workdir, error);
  statuses.repo_root =
      vintrel::utf8::decode_lossy(error ? std::string(workdir) : canonical.string());
  return statuses;
}

}  // namespace kelvane::git_ops
