/*
 * Walks the history from HEAD one commit at a time, looking up each id for its summary, and steps
 * once past the limit to learn whether more commits follow.
 */
#include "app/git_ops/history.h"

#include <git2.h>

#include <algorithm>

#include "app/git_ops/libgit2.h"

namespace kelvane::git_ops {

using vintrel::Err;
using vintrel::Result;

Result<GitCommitList, errors::AppError> list_commits(std::string_view working_dir,
                                                     std::uint32_t limit) {
  VINTREL_TRY(const Repository repository, discover(working_dir));
  git_revwalk* created = nullptr;
  if (const int code = ::git_revwalk_new(&created, repository.get()); code != 0) {
    return Err(library_error(code));
  }
  const Revwalk walk(created);
  if (const int code = ::git_revwalk_push_head(walk.get()); code != 0) {
    return Err(library_error(code));
  }

  const std::uint32_t wanted = std::min(limit, kMaxListedCommits);
  GitCommitList list;
  git_oid id{};
  while (true) {
    const int code = ::git_revwalk_next(&id, walk.get());
    if (code == GIT_ITEROVER) break;
    // Tested after the step but before its error check: with a limit of 2, a history of two
    // commits ends above untruncated, while a third sets `truncated` without being looked up. A
    // failure on that extra step also counts as truncation, so the full list is still returned.
    if (list.commits.size() == wanted) {
      list.truncated = true;
      break;
    }
    if (code != 0) return Err(library_error(code));
    git_commit* found = nullptr;
    if (const int lookup = ::git_commit_lookup(&found, repository.get(), &id); lookup != 0) {
      return Err(library_error(lookup));
    }
    const Commit commit(found);
    list.commits.push_back(
        {short_id(id), utf8_text(::git_commit_summary(commit.get())).value_or(std::string())});
  }
  return list;
}

}  // namespace kelvane::git_ops
