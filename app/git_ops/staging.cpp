/*
 * Stages and unstages paths by running the git program, and builds commits through libgit2, going
 * back to the program for the push. A commit first switches branch if asked, then settles the
 * message, refuses conflicts, stages if asked, compares the index with HEAD's tree, and writes the
 * tree and the commit. The order matters, since each step reads the HEAD or index the earlier ones
 * left. An error ends the call at once and nothing is undone here: a failed push leaves the commit
 * in place, and a failed commit leaves what was already staged.
 */
#include "app/git_ops/staging.h"

#include <git2.h>

#include <string>
#include <vector>

#include "app/git_ops/branches.h"
#include "app/git_ops/git_program.h"
#include "app/git_ops/libgit2.h"
#include "app/git_ops/repository.h"
#include "app/git_ops/status_list.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::i18n::TextKey;

// Runs git with `args` and the paths as a NUL-separated list on its standard input.
Result<void, errors::AppError> run_with_paths(std::string_view working_dir,
                                              std::vector<std::string> args,
                                              std::span<const std::string> paths,
                                              const GitProgram& git) {
  if (paths.empty()) return {};
  std::string list;
  for (const std::string& path : paths) {
    // NUL separates the entries, so a path holding one would reach git as two paths. The whole
    // list is checked before git starts, so a refusal changes nothing.
    if (path.find('\0') != std::string::npos) return Err(catalogue_error(TextKey::GitPathHasNul));
    list += path;
    list += '\0';
  }
  // Reading the paths from standard input keeps a long list clear of the command line's length
  // limit. With NUL as the separator, a line feed or a quote in a file name is taken as it stands.
  args.emplace_back("--pathspec-from-file=-");
  args.emplace_back("--pathspec-file-nul");
  return git.run_git(working_dir, args, list);
}

// HEAD's commit, or null when there is none (no commit yet, no direct target, a missing commit).
Commit head_commit(git_repository* repository) {
  git_reference* found = nullptr;
  // An unborn branch fails here, and the null result lets the first commit go ahead without a
  // parent.
  if (::git_repository_head(&found, repository) != 0) return nullptr;
  const Reference head(found);
  const git_oid* target = ::git_reference_target(head.get());
  if (target == nullptr) return nullptr;
  git_commit* commit = nullptr;
  if (::git_commit_lookup(&commit, repository, target) != 0) return nullptr;
  return Commit(commit);
}

// Switches to `target` unless HEAD is on it already.
Result<void, errors::AppError> switch_to(std::string_view working_dir, std::string_view target) {
  {
    // The inner block closes this handle before the checkout starts.
    VINTREL_TRY(const Repository repository, discover(working_dir));
    // An unborn or unreadable HEAD gives no name, which equals no target, so the checkout below is
    // then tried.
    if (head_shorthand(repository.get()) == target) return {};
  }
  VINTREL_TRY(const std::string ignored, create_and_checkout_branch(working_dir, target));
  return {};
}

// The commits named in MERGE_HEAD, in its order; none outside a merge.
Result<void, errors::AppError> merge_heads(git_repository* repository, std::vector<Commit>& heads) {
  std::vector<git_oid> ids;
  // Only the ids are gathered in the callback, where returning 0 asks for the next one; the
  // commits are looked up afterwards. GIT_ENOTFOUND is the ordinary case of no merge in progress
  // and leaves the list empty.
  const int listed = ::git_repository_mergehead_foreach(
      repository,
      [](const git_oid* id, void* payload) {
        static_cast<std::vector<git_oid>*>(payload)->push_back(*id);
        return 0;
      },
      &ids);
  if (listed != 0 && listed != GIT_ENOTFOUND) return Err(library_error(listed));
  for (const git_oid& id : ids) {
    git_commit* found = nullptr;
    // Unlike a missing HEAD commit, a missing merged head is an error: going on would record the
    // merge without one of its parents.
    if (const int code = ::git_commit_lookup(&found, repository, &id); code != 0) {
      return Err(library_error(code));
    }
    heads.emplace_back(found);
  }
  return {};
}

// The given message trimmed, or the default one that counts the changed files.
Result<std::string, errors::AppError> commit_message(git_repository* repository,
                                                     std::string_view message) {
  if (const std::string_view trimmed = vintrel::utf8::trim(message); !trimmed.empty()) {
    return std::string(trimmed);
  }
  // Reached only for a blank message. The count is taken before anything is staged and does not
  // depend on `include_unstaged`, so a default message can count files that this commit leaves
  // out.
  VINTREL_TRY(const StatusList list, read_status_list(repository, kCountingStatusSet));
  const std::size_t changed = ::git_status_list_entrycount(list.get());
  if (changed == 0) return Err(catalogue_error(TextKey::GitNothingToCommit));
  return vintrel::i18n::t_format(TextKey::GitDefaultCommitMessage, {std::to_string(changed)});
}

}  // namespace

Result<void, errors::AppError> stage_paths(std::string_view working_dir,
                                           std::span<const std::string> paths,
                                           const GitProgram& git) {
  return run_with_paths(working_dir, {"add"}, paths, git);
}

Result<void, errors::AppError> unstage_paths(std::string_view working_dir,
                                             std::span<const std::string> paths,
                                             const GitProgram& git) {
  // This puts the index entries back to HEAD's version and leaves the working files alone.
  return run_with_paths(working_dir, {"restore", "--staged"}, paths, git);
}

Result<std::string, errors::AppError> commit_changes(std::string_view working_dir,
                                                     std::string_view message, bool push,
                                                     bool include_unstaged,
                                                     std::optional<std::string_view> target_branch,
                                                     const GitProgram& git) {
  if (target_branch) {
    // A blank branch name counts as none. The switch comes before the repository is opened below,
    // so HEAD and the index are read as the target branch has them.
    if (const std::string_view target = vintrel::utf8::trim(*target_branch); !target.empty()) {
      VINTREL_TRY_VOID(switch_to(working_dir, target));
    }
  }

  std::string short_commit;
  {
    VINTREL_TRY(const Repository repository, discover(working_dir));
    git_repository* repo = repository.get();
    // Settled before staging, so a blank message with no changes fails while the index is still as
    // it was.
    VINTREL_TRY(const std::string text, commit_message(repo, message));

    git_index* opened = nullptr;
    if (const int code = ::git_repository_index(&opened, repo); code != 0) {
      return Err(library_error(code));
    }
    const Index index(opened);
    // Staging everything would take the conflict markers in as the resolution, and the index
    // cannot be written as a tree while a path is unmerged: the user resolves first.
    if (::git_index_has_conflicts(index.get()) != 0) {
      return Err(catalogue_error(TextKey::GitUnresolvedConflicts));
    }
    if (include_unstaged) {
      // `git_strarray` holds pointers to mutable characters, so the pattern needs an array of its
      // own rather than a string literal.
      char everything[] = "*";
      char* patterns[] = {everything};
      const git_strarray pathspec = {patterns, 1};
      if (const int code =
              ::git_index_add_all(index.get(), &pathspec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr);
          code != 0) {
        return Err(library_error(code));
      }
      // `git_index_add_all` changes the index in memory only. Without this write the commit would
      // hold the new content while the index on disk kept the old, and git would then report
      // differences between the two.
      if (const int code = ::git_index_write(index.get()); code != 0) {
        return Err(library_error(code));
      }
    }

    const Commit parent = head_commit(repo);
    Tree parent_tree;
    if (parent) {
      git_tree* tree = nullptr;
      if (::git_commit_tree(&tree, parent.get()) == 0) parent_tree.reset(tree);
    }
    git_diff* compared = nullptr;
    // A null parent tree compares as an empty one, so in a first commit every index entry counts
    // as added.
    if (const int code =
            ::git_diff_tree_to_index(&compared, repo, parent_tree.get(), index.get(), nullptr);
        code != 0) {
      return Err(library_error(code));
    }
    const Diff diff(compared);
    // This catches what the message step cannot: a caller's own message with no changes, or
    // changes that are all unstaged while `include_unstaged` is off.
    if (::git_diff_num_deltas(diff.get()) == 0)
      return Err(catalogue_error(TextKey::GitNothingToCommit));

    git_oid tree_id{};
    if (const int code = ::git_index_write_tree(&tree_id, index.get()); code != 0) {
      return Err(library_error(code));
    }
    git_tree* looked_up = nullptr;
    if (const int code = ::git_tree_lookup(&looked_up, repo, &tree_id); code != 0) {
      return Err(library_error(code));
    }
    const Tree tree(looked_up);
    git_signature* made = nullptr;
    // The name and e-mail come from git's configuration, and the call fails when they are not set.
    // Files staged above stay staged then.
    if (const int code = ::git_signature_default(&made, repo); code != 0) {
      return Err(library_error(code));
    }
    const Signature signature(made);

    // A merge left to finish (its conflicts resolved) is concluded by this commit: the merged
    // heads are its other parents, and the merge state ends with it.
    std::vector<Commit> merged;
    VINTREL_TRY_VOID(merge_heads(repo, merged));
    // These pointers borrow from `parent` and `merged`, which must outlive the commit call. HEAD's
    // commit goes first because libgit2 requires the first parent to be the current tip of the
    // reference it updates. A first commit has 0 parents, an ordinary one 1, and one that
    // concludes a merge of a single branch 2.
    std::vector<const git_commit*> parents;
    if (parent) parents.push_back(parent.get());
    for (const Commit& head : merged) parents.push_back(head.get());
    git_oid commit_id{};
    // Naming "HEAD" moves the checked-out branch to the new commit, or HEAD itself when it is
    // detached.
    if (const int code =
            ::git_commit_create(&commit_id, repo, "HEAD", signature.get(), signature.get(), nullptr,
                                text.c_str(), tree.get(), parents.size(), parents.data());
        code != 0) {
      return Err(library_error(code));
    }
    // Done only once the commit exists, since the cleanup removes MERGE_HEAD. Its result is
    // dropped because the commit stands either way.
    if (!merged.empty()) (void)::git_repository_state_cleanup(repo);
    short_commit = short_id(commit_id);
  }

  if (!push) return vintrel::i18n::t_format(TextKey::GitCommitted, {short_commit});
  // The block above has closed its handles by now. An error from here means that the push failed,
  // not the commit.
  VINTREL_TRY_VOID(git.push_to_origin(working_dir));
  return vintrel::i18n::t_format(TextKey::GitCommittedAndPushed, {short_commit});
}

}  // namespace kelvane::git_ops
