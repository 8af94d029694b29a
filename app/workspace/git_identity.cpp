/*
 * Reads facts about a folder's repository through libgit2: the root commit, the git folder and the
 * current branch. Every query opens its own repository handle, and the owning wrappers release it
 * on each return, so no state is kept between calls. The identity query opens without searching
 * parents and then insists on the top of the working tree, while the others accept any folder
 * inside a repository. A failed libgit2 call ends as an empty or false answer, without telling
 * which step failed.
 */
#include "app/workspace/git_identity.h"

#include <git2.h>

#include <filesystem>

#include "app/git_ops/libgit2.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;

using git_ops::Commit;
using git_ops::Object;
using git_ops::Reference;
using git_ops::Repository;

// The repository at `path` (`flags` of `git_repository_open_ext`), or null when none opens.
Repository open_repository(std::string_view path, unsigned int flags) {
  // libgit2 must be initialised before any other call to it, and all queries here pass through
  // this function.
  git_ops::ensure_libgit2();
  // libgit2 takes a NUL-terminated string, which a string view does not promise.
  const std::string text(path);
  git_repository* opened = nullptr;
  if (::git_repository_open_ext(&opened, text.c_str(), flags, nullptr) != 0) return nullptr;
  return Repository(opened);
}

// The working directory of `repository` is exactly `folder`, compared as canonical paths: opening
// without a search still accepts a ".git" folder itself or a bare repository, neither of which
// is the top of a working tree.
bool is_top_of_working_tree(git_repository* repository, const stdfs::path& folder) {
  const char* workdir = ::git_repository_workdir(repository);
  if (workdir == nullptr) return false;
  // Both sides are resolved because libgit2 gives the working directory with a trailing slash and
  // the caller may have come through a symbolic link; the raw texts could differ for one folder.
  std::error_code error;
  const stdfs::path top = stdfs::canonical(workdir, error);
  if (error) return false;
  const stdfs::path given = stdfs::canonical(folder, error);
  return !error && top == given;
}

Commit head_commit(git_repository* repository) {
  git_object* peeled = nullptr;
  // The peeling suffix makes the lookup fail unless HEAD leads to a commit, so an unborn branch
  // gives null here.
  if (::git_revparse_single(&peeled, repository, "HEAD^{commit}") != 0) return nullptr;
  const Object object(peeled);
  git_commit* commit = nullptr;
  if (::git_commit_lookup(&commit, repository, ::git_object_id(object.get())) != 0) return nullptr;
  return Commit(commit);
}

}  // namespace

std::optional<std::string> folder_git_identity(std::string_view path) {
  return folder_git_identity_within(path, kMaxRootParentLookups);
}

std::optional<std::string> folder_git_identity_within(std::string_view path,
                                                      std::size_t max_parent_lookups) {
  const Repository repository = open_repository(path, GIT_REPOSITORY_OPEN_NO_SEARCH);
  if (!repository || !is_top_of_working_tree(repository.get(), stdfs::path(path))) {
    return std::nullopt;
  }

  Commit commit = head_commit(repository.get());
  if (!commit) return std::nullopt;
  for (std::size_t lookups = 0;; ++lookups) {
    // The root test comes before the limit test, so a root reached by the last allowed lookup
    // still counts. With three commits in a line, a limit of 2 finds the root and a limit of 1
    // gives none; a limit of 0 accepts only a head that has no parent.
    if (::git_commit_parentcount(commit.get()) == 0) {
      char hex[GIT_OID_HEXSZ + 1] = {};
      ::git_oid_tostr(hex, sizeof hex, ::git_commit_id(commit.get()));
      return std::string(hex);
    }
    if (lookups == max_parent_lookups) return std::nullopt;
    git_commit* parent = nullptr;
    // Following parent 0 alone gives one fixed answer even when merges join histories with several
    // roots.
    if (::git_commit_parent(&parent, commit.get(), 0) != 0) return std::nullopt;
    // The parent is fetched from the current commit first; only then may the reset release that
    // commit.
    commit.reset(parent);
  }
}

bool root_is_git_repo(std::string_view path) {
  return open_repository(path, GIT_REPOSITORY_OPEN_CROSS_FS) != nullptr;
}

std::optional<std::string> repository_git_dir(std::string_view path) {
  const Repository repository = open_repository(path, GIT_REPOSITORY_OPEN_CROSS_FS);
  if (!repository) return std::nullopt;
  std::error_code error;
  const stdfs::path git_dir = stdfs::canonical(::git_repository_path(repository.get()), error);
  if (error) return std::nullopt;
  return git_dir.string();
}

std::optional<std::string> current_branch_or_head(std::string_view path) {
  const Repository repository = open_repository(path, GIT_REPOSITORY_OPEN_CROSS_FS);
  if (!repository) return std::nullopt;
  git_reference* found = nullptr;
  if (::git_repository_head(&found, repository.get()) != 0) return std::nullopt;
  const Reference head(found);
  // Only 1 means detached; any other answer takes the branch path, where "refs/heads/feature/x" is
  // shortened to "feature/x".
  if (::git_repository_head_detached(repository.get()) != 1) {
    return std::string(::git_reference_shorthand(head.get()));
  }
  const git_oid* id = ::git_reference_target(head.get());
  if (id == nullptr) return std::nullopt;
  char hex[GIT_OID_HEXSZ + 1] = {};
  ::git_oid_tostr(hex, sizeof hex, id);
  return std::string(hex);
}

}  // namespace kelvane::workspace
