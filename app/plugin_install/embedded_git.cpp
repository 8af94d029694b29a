/*
 * Performs the git operations plugin installs need through libgit2, without a git program. Each
 * function opens or creates the repository for its own call and keeps no state between calls. Raw
 * handles from the library go into owning wrappers right after the call that produced them
 * succeeded, so the early returns need no cleanup of their own. Failures come back as a
 * `PluginError` with a context text and, where a library code exists, the library's explanation.
 */
#include "app/plugin_install/embedded_git.h"

#include <git2.h>

#include <memory>

#include "app/git_ops/libgit2.h"
#include "app/plugin_install/git_access.h"

namespace kelvane::plugin_install::embedded_git {
namespace {

namespace fs = std::filesystem;
using git_ops::library_error_text;
using vintrel::Err;

// Lets `unique_ptr` release a remote through the library's own function, as plain `delete` would
// be wrong for it.
struct RemoteFree {
  void operator()(git_remote* remote) const { git_remote_free(remote); }
};
struct AnnotatedFree {
  void operator()(git_annotated_commit* commit) const { git_annotated_commit_free(commit); }
};

// For failures that carry a libgit2 code. Refusals decided in this code build a `PluginError`
// directly and leave its second text empty.
PluginError failed(std::string context, int code) {
  return PluginError{std::move(context), library_error_text(code)};
}

// Initialises the library before its first use, so callers that start with `open` need not do it
// themselves; `clone`, which has no repository to open yet, does it on its own.
Result<git_ops::Repository, PluginError> open(const fs::path& repo) {
  git_ops::ensure_libgit2();
  git_repository* raw = nullptr;
  if (const int code = git_repository_open(&raw, repo.c_str()); code != 0) {
    return Err(failed("open repo " + repo.string(), code));
  }
  return git_ops::Repository(raw);
}

}  // namespace

Result<void, PluginError> clone(std::string_view address, const fs::path& dest,
                                const std::optional<std::string>& branch, bool shallow) {
  git_ops::ensure_libgit2();
  // The library offers no shallow fetch here, so `shallow` cannot shorten the history.
  static_cast<void>(shallow);
  git_clone_options options = GIT_CLONE_OPTIONS_INIT;
  // `options` only borrows this pointer, so `branch` must outlive the `git_clone` call. Without a
  // branch the field stays null and the library checks out the remote's default one.
  if (branch) options.checkout_branch = branch->c_str();
  const std::string url(address);
  git_repository* raw = nullptr;
  if (const int code = git_clone(&raw, url.c_str(), dest.c_str(), &options); code != 0) {
    return Err(failed("embedded git clone " + url, code));
  }
  // Unused by name; it takes over the handle that `git_clone` returned.
  const git_ops::Repository repository(raw);
  return {};
}

// Returns the full hexadecimal id of the commit HEAD leads to, whether HEAD names a branch or is
// detached. A repository without a commit fails at the HEAD lookup.
Result<std::string, PluginError> rev_parse_head(const fs::path& repo) {
  VINTREL_TRY(const git_ops::Repository repository, open(repo));
  git_reference* head = nullptr;
  if (const int code = git_repository_head(&head, repository.get()); code != 0) {
    return Err(failed("resolve HEAD", code));
  }
  const git_ops::Reference owned_head(head);
  git_object* peeled = nullptr;
  if (const int code = git_reference_peel(&peeled, head, GIT_OBJECT_COMMIT); code != 0) {
    return Err(failed("peel HEAD to commit", code));
  }
  const git_ops::Object commit(peeled);
  // One byte more than the digits, for the terminating zero: a 40-digit id needs 41.
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof(hex), git_object_id(peeled));
  return std::string(hex);
}

// Writes the files first and moves HEAD second, so a checkout that fails leaves HEAD on its former
// commit. `revision` may be anything revparse understands, such as a tag, a branch or an
// abbreviated id.
Result<void, PluginError> checkout_detach(const fs::path& repo, std::string_view revision) {
  VINTREL_TRY(const git_ops::Repository repository, open(repo));
  const std::string spec(revision);
  git_object* found = nullptr;
  if (git_revparse_single(&found, repository.get(), spec.c_str()) != 0) {
    return Err(PluginError{"解析修订 `" + spec + "` 失败（仓库中不存在？）", ""});
  }
  const git_ops::Object target(found);
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  // Force overwrites local changes in tracked files instead of stopping at a conflict.
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  if (const int code = git_checkout_tree(repository.get(), found, &options); code != 0) {
    return Err(failed("checkout " + spec, code));
  }
  // A revision can name an annotated tag, which is an object of its own; HEAD must hold the id of
  // the commit behind it.
  git_object* peeled = nullptr;
  if (git_object_peel(&peeled, found, GIT_OBJECT_COMMIT) != 0) {
    return Err(PluginError{"`" + spec + "` 不是提交", ""});
  }
  const git_ops::Object commit(peeled);
  if (const int code = git_repository_set_head_detached(repository.get(), git_object_id(peeled));
      code != 0) {
    return Err(failed("detach HEAD", code));
  }
  return {};
}

// Works in the order fetch, analyse, move the branch, write the files. It never creates a merge
// commit: histories that have diverged are refused before the local branch is touched. `address`
// appears only in the error text; the fetch goes to the remote named origin.
Result<void, PluginError> pull_ff(const fs::path& repo, std::string_view address) {
  VINTREL_TRY(const git_ops::Repository repository, open(repo));
  git_reference* head = nullptr;
  if (const int code = git_repository_head(&head, repository.get()); code != 0) {
    return Err(failed("resolve HEAD", code));
  }
  const git_ops::Reference owned_head(head);
  // When HEAD is detached the library returns the reference HEAD itself, which is not a branch, so
  // there is nothing to move forward.
  if (git_reference_is_branch(head) == 0) {
    return Err(PluginError{"仓库处于 detached HEAD，无法 fast-forward 更新", ""});
  }
  const auto branch = git_ops::utf8_text(git_reference_shorthand(head));
  if (!branch) return Err(PluginError{"HEAD 分支名不是合法 UTF-8", ""});

  git_remote* raw_remote = nullptr;
  if (const int code = git_remote_lookup(&raw_remote, repository.get(), "origin"); code != 0) {
    return Err(failed("find remote origin", code));
  }
  const std::unique_ptr<git_remote, RemoteFree> remote(raw_remote);
  // For branch main this is "+refs/heads/main:refs/remotes/origin/main". The plus lets the
  // tracking reference follow a rewritten remote branch; the merge analysis below then decides
  // whether the local branch may follow. The string is not const because `git_strarray` takes
  // mutable pointers.
  std::string refspec = "+refs/heads/" + *branch + ":refs/remotes/origin/" + *branch;
  char* specs[] = {refspec.data()};
  const git_strarray refspecs = {specs, 1};
  // The depth would follow `is_http_url(address)`; this library fetches the full history either
  // way.
  git_fetch_options fetch = GIT_FETCH_OPTIONS_INIT;
  if (const int code = git_remote_fetch(remote.get(), &refspecs, &fetch, nullptr); code != 0) {
    return Err(failed("embedded git fetch " + std::string(address), code));
  }

  const std::string remote_ref = "refs/remotes/origin/" + *branch;
  git_reference* raw_fetched = nullptr;
  if (git_reference_lookup(&raw_fetched, repository.get(), remote_ref.c_str()) != 0) {
    return Err(PluginError{"远端分支 origin/" + *branch + " 不存在", ""});
  }
  const git_ops::Reference fetched(raw_fetched);
  git_annotated_commit* raw_annotated = nullptr;
  if (const int code =
          git_annotated_commit_from_ref(&raw_annotated, repository.get(), fetched.get());
      code != 0) {
    return Err(failed("annotate remote commit", code));
  }
  const std::unique_ptr<git_annotated_commit, AnnotatedFree> annotated(raw_annotated);
  git_merge_analysis_t analysis{};
  git_merge_preference_t preference{};
  const git_annotated_commit* heads[] = {annotated.get()};
  if (const int code = git_merge_analysis(&analysis, &preference, repository.get(), heads, 1);
      code != 0) {
    return Err(failed("merge analysis", code));
  }
  // The result is a set of flags, and a possible fast-forward is reported together with the
  // normal-merge flag, so bits are tested rather than equality. Up to date also covers a local
  // branch that is ahead of the remote; files stay as they are.
  if ((analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) != 0) return {};
  if ((analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) == 0) {
    return Err(
        PluginError{"本地与远端历史分叉，拒绝非 fast-forward 更新（等价 git pull --ff-only）", ""});
  }
  const std::string local_ref = "refs/heads/" + *branch;
  git_reference* raw_local = nullptr;
  if (const int code = git_reference_lookup(&raw_local, repository.get(), local_ref.c_str());
      code != 0) {
    return Err(failed("find local branch ref", code));
  }
  const git_ops::Reference local(raw_local);
  git_reference* raw_moved = nullptr;
  // Fails if the branch has changed since it was looked up just above. The text becomes the reflog
  // entry.
  if (const int code = git_reference_set_target(&raw_moved, local.get(),
                                                git_annotated_commit_id(annotated.get()),
                                                "embedded pull --ff-only");
      code != 0) {
    return Err(failed("advance branch ref", code));
  }
  const git_ops::Reference moved(raw_moved);
  if (const int code = git_repository_set_head(repository.get(), local_ref.c_str()); code != 0) {
    return Err(failed("set HEAD", code));
  }
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  // Must follow the branch move, because it writes the tree HEAD now leads to; run earlier, it
  // would restore the old commit's files. Force discards local edits to tracked files.
  if (const int code = git_checkout_head(repository.get(), &options); code != 0) {
    return Err(failed("checkout updated tree", code));
  }
  return {};
}

}  // namespace kelvane::plugin_install::embedded_git
