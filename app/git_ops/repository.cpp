/*
 * Reads HEAD and the remotes through libgit2, and creates repositories. The queries that need
 * libgit2 and start from a folder open it with `discover` and turn a failure there into an empty
 * answer; those given a handle call `ensure_libgit2` first and leave closing it to their caller.
 * The branch questions share one lookup of HEAD and differ in how they treat a detached one. The
 * search for ".git" looks at the file system alone.
 */
#include "app/git_ops/repository.h"

#include <git2.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/git_ops/libgit2.h"
#include "engine/i18n/texts.h"

namespace kelvane::git_ops {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::i18n::TextKey;

// Null stands for every failure alike, an unborn branch included, so callers cannot tell the
// causes apart. libgit2 follows a symbolic HEAD to its branch; a detached HEAD comes back as a
// reference named "HEAD".
Reference read_head(git_repository* repository) {
  git_reference* head = nullptr;
  if (::git_repository_head(&head, repository) != 0) return nullptr;
  return Reference(head);
}

}  // namespace

bool is_git_repo(std::string_view path) {
  // Lexical parents, as the path was given: "a/b" asks "a/b", "a" and then the current folder.
  stdfs::path level{std::string(path)};
  while (true) {
    struct stat info {};
    if (::stat((level / ".git").c_str(), &info) == 0) return true;
    // Tested after the lookup, because the empty level still asks for ".git" in the current
    // folder. An absolute path ends at the test below instead: the parent of "/" is "/" itself.
    if (level.empty()) return false;
    stdfs::path parent = level.parent_path();
    if (parent == level) return false;
    level = std::move(parent);
  }
}

std::optional<std::string> current_branch(std::string_view working_dir) {
  auto repository = discover(working_dir);
  if (!repository) return std::nullopt;
  const Reference head = read_head(repository->get());
  if (!head || ::git_reference_is_branch(head.get()) != 1) return std::nullopt;
  return utf8_text(::git_reference_shorthand(head.get()));
}

std::string current_branch_or_head(git_repository* repository) {
  ensure_libgit2();
  const Reference head = read_head(repository);
  if (!head) return "HEAD";
  if (::git_reference_is_branch(head.get()) == 1) {
    return utf8_text(::git_reference_shorthand(head.get())).value_or("HEAD");
  }
  const git_oid* target = ::git_reference_target(head.get());
  if (target == nullptr) return "HEAD";
  return short_id(*target);
}

bool has_origin(git_repository* repository) {
  ensure_libgit2();
  git_remote* found = nullptr;
  if (::git_remote_lookup(&found, repository, "origin") != 0) return false;
  ::git_remote_free(found);
  return true;
}

HeadCommits head_commits(std::string_view working_dir) {
  auto repository = discover(working_dir);
  if (!repository) return {};
  git_object* found = nullptr;
  // Peeling to a commit is what makes the cast below valid; an unborn HEAD fails here.
  if (::git_revparse_single(&found, repository->get(), "HEAD^{commit}") != 0) return {};
  const Object object(found);
  const auto* commit = reinterpret_cast<const git_commit*>(object.get());
  HeadCommits commits;
  // `git_oid_tostr_s` returns a buffer that later calls reuse, so the digits are copied out before
  // the parent's id is formatted.
  commits.head = ::git_oid_tostr_s(::git_commit_id(commit));
  if (::git_commit_parentcount(commit) > 0) {
    commits.parent = ::git_oid_tostr_s(::git_commit_parent_id(commit, 0));
  }
  return commits;
}

std::optional<std::string> head_shorthand(git_repository* repository) {
  ensure_libgit2();
  const Reference head = read_head(repository);
  if (!head) return std::nullopt;
  return utf8_text(::git_reference_shorthand(head.get()));
}

vintrel::Result<void, errors::AppError> init_repository(std::string_view path) {
  // Discovery starts from the nearest folder that exists: a folder still to be created inside a
  // repository lies in that repository too.
  stdfs::path start{std::string(path)};
  std::error_code ignored;
  // A level that cannot be examined counts as absent: when "/repo" exists but "/repo/a" does not,
  // "/repo/a/b" is searched from "/repo".
  while (!start.empty() && !stdfs::exists(start, ignored) && start.has_parent_path() &&
         start.parent_path() != start) {
    start = start.parent_path();
  }
  if (discover(start.empty() ? std::string_view(".") : std::string_view(start.native()))) {
    return Err(catalogue_error(TextKey::GitAlreadyInRepository));
  }
  const auto failed = [](std::string_view why) {
    return Err(catalogue_error(TextKey::GitInitFailed, why));
  };
  // A NUL would cut the path short at the C boundary and create another folder than the one
  // named.
  if (path.find('\0') != std::string_view::npos) return failed("the path contains a NUL byte");
  const std::string target(path);
  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH |
                  GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
  git_repository* created = nullptr;
  if (const int code = ::git_repository_init_ext(&created, target.c_str(), &options); code != 0) {
    return failed(library_error_text(code));
  }
  // Success needs nothing from the handle; it is owned here so that it is freed on return.
  const Repository repository(created);
  return {};
}

}  // namespace kelvane::git_ops
