// Bounded counts of commits between two sides of the history: how far a branch is ahead of and
// behind its upstream, and how many of its commits no remote-tracking branch holds yet.
//
// Both walk the history from the tips backwards, newest commit first, marking each commit with
// the sides that reach it, and stop as soon as every commit still to visit is reached from both
// sides, so an ordinary branch costs as many commits as it differs by. A walk visits at most
// `max_walked` commits; when it stops there, the result says so with `capped`, and its counts
// are those of the part of the history it saw, not the exact figures.
//
// clang-format off
//   VINTREL_TRY(AheadBehind counts, ahead_behind(repository, head_id, upstream_id));
//   show(counts.ahead, counts.behind, counts.capped ? "+" : "");
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

struct git_repository;
struct git_oid;

namespace kelvane::git_ops {

// The commits a count visits at most before it stops and says so.
inline constexpr std::size_t kMaxWalkedCommits = 50'000;

struct CommitCount {
  std::uint32_t count = 0;
  // The walk stopped at its bound before the count was known.
  bool capped = false;

  friend bool operator==(const CommitCount&, const CommitCount&) = default;
};

struct AheadBehind {
  std::uint32_t ahead = 0;   // commits of `local` that `upstream` does not reach
  std::uint32_t behind = 0;  // commits of `upstream` that `local` does not reach
  bool capped = false;

  friend bool operator==(const AheadBehind&, const AheadBehind&) = default;
};

// The commits reachable from `local` and not from `upstream`, and the other way round, as
// `git rev-list --left-right --count local...upstream` counts them. A commit that cannot be read
// fails with the library error text.
[[nodiscard]] vintrel::Result<AheadBehind, errors::AppError>
ahead_behind(git_repository* repository, const git_oid& local, const git_oid& upstream,
             std::size_t max_walked = kMaxWalkedCommits);

// The commits reachable from `commit` and from no remote-tracking reference (a direct reference
// under "refs/remotes/"). 0 when the repository has no remote-tracking reference at all, however
// many commits the branch has. A start commit that cannot be read or a failed reference listing
// gives the library error text; a commit that cannot be read further down ends the count there.
[[nodiscard]] vintrel::Result<CommitCount, errors::AppError>
count_unpushed_commits(git_repository* repository, const git_oid& commit,
                       std::size_t max_walked = kMaxWalkedCommits);

}  // namespace kelvane::git_ops
