// The recent commits of a working directory's repository, newest first, for the history list.
//
// The list is cut at the caller's limit and never holds more than `kMaxListedCommits`; when the
// history goes on past the cut, `truncated` says so.
//
// clang-format off
//   VINTREL_TRY(GitCommitList recent, list_commits(folder, 50));
//   for (const GitCommitItem& item : recent.commits) row(item.sha, item.subject);
//   if (recent.truncated) show_more_button();
// clang-format on
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

// The most commits one list holds, whatever limit the caller gives.
inline constexpr std::uint32_t kMaxListedCommits = 10'000;

struct GitCommitItem {
  std::string sha;      // the first seven hexadecimal digits of the commit id
  std::string subject;  // libgit2's commit summary; empty when there is none or it is not UTF-8

  friend bool operator==(const GitCommitItem&, const GitCommitItem&) = default;
};

struct GitCommitList {
  std::vector<GitCommitItem> commits;  // in the order the walk from HEAD yields them
  bool truncated = false;              // more commits follow the last one listed

  friend bool operator==(const GitCommitList&, const GitCommitList&) = default;
};

// Up to `limit` commits from HEAD in libgit2's walk order (newest first by commit time, as
// `git log` lists them). A repository without commits fails with the library error text, also
// for a limit of 0.
[[nodiscard]] vintrel::Result<GitCommitList, errors::AppError>
list_commits(std::string_view working_dir, std::uint32_t limit);

}  // namespace kelvane::git_ops
