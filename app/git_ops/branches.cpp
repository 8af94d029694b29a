/*
 * Lists a repository's branches and switches between local ones through libgit2. Both switching
 * entry points check the name before they open the repository, then share checkout_local_branch,
 * which updates the files first and HEAD last. Raw libgit2 pointers go into owning wrappers as
 * soon as a call succeeds, so early returns release them.
 */
#include "app/git_ops/branches.h"

#include <git2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/git_ops/libgit2.h"
#include "app/git_ops/repository.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::i18n::TextKey;

// True when git would take `name` as a local branch: "refs/heads/<name>" passes libgit2's
// reference-name rules (no "..", "@{", control characters, "~^:?*[\\", ".lock" components, ...)
// and the name does not start with "-", which a git command would read as an option.
bool branch_name_is_valid(std::string_view name) {
  // A NUL has to be refused here because c_str() ends at it: "main\0x" would be tested as "main".
  if (name.empty() || name.starts_with('-') || name.find('\0') != std::string_view::npos) {
    return false;
  }
  // checked_name runs before discover(), so this may be the first use of the library, which must
  // be initialised before other calls.
  ensure_libgit2();
  const std::string reference = "refs/heads/" + std::string(name);
  int valid = 0;
  // The return code only tells whether the test ran; the verdict is in `valid`.
  return ::git_reference_name_is_valid(&valid, reference.c_str()) == 0 && valid == 1;
}

// The trimmed name, or "分支名不能为空" / "分支名无效".
Result<std::string, errors::AppError> checked_name(std::string_view name) {
  const std::string_view trimmed = vintrel::utf8::trim(name);
  if (trimmed.empty()) return Err(catalogue_error(TextKey::GitEmptyBranchName));
  if (!branch_name_is_valid(trimmed)) return Err(catalogue_error(TextKey::GitInvalidBranchName));
  return std::string(trimmed);
}

// Gives an empty Reference for any lookup failure, not just for a missing branch; callers test it
// as a bool.
Reference local_branch(git_repository* repository, const std::string& name) {
  git_reference* found = nullptr;
  if (::git_branch_lookup(&found, repository, name.c_str(), GIT_BRANCH_LOCAL) != 0) return nullptr;
  return Reference(found);
}

// Appends the branches of one kind in the library's order; a listing that cannot start adds
// nothing, and a branch that cannot be read is skipped.
void append_branches(git_repository* repository, git_branch_t kind,
                     const std::optional<std::string>& current, std::vector<GitBranchItem>& items) {
  git_branch_iterator* started = nullptr;
  if (::git_branch_iterator_new(&started, repository, kind) != 0) return;
  const BranchIterator iterator(started);
  while (true) {
    git_reference* found = nullptr;
    git_branch_t type = kind;
    const int code = ::git_branch_next(&found, &type, iterator.get());
    if (code == GIT_ITEROVER) break;
    if (code != 0) continue;
    const Reference branch(found);
    const char* name = nullptr;
    if (::git_branch_name(&name, branch.get()) != 0) continue;
    // `name` belongs to `branch`, which is released at the end of this turn, so the item needs its
    // own copy of the text.
    std::optional<std::string> text = utf8_text(name);
    if (!text) continue;
    const bool remote = kind == GIT_BRANCH_REMOTE;
    // Only a local branch can be current; when `current` is empty the comparison is false for
    // every branch.
    const bool is_current = !remote && current == text;
    items.push_back({std::move(*text), is_current, remote});
  }
}

}  // namespace

Result<std::vector<GitBranchItem>, errors::AppError> list_branches(std::string_view working_dir) {
  VINTREL_TRY(const Repository repository, discover(working_dir));
  const std::optional<std::string> current = head_shorthand(repository.get());
  std::vector<GitBranchItem> items;
  // Local branches go in first: the stable sort keeps them ahead of remote ones with an equal
  // name, and unique keeps the first. A local "origin/main" thus survives with its current flag,
  // and the remote one is dropped.
  append_branches(repository.get(), GIT_BRANCH_LOCAL, current, items);
  append_branches(repository.get(), GIT_BRANCH_REMOTE, current, items);
  std::stable_sort(items.begin(), items.end(),
                   [](const GitBranchItem& a, const GitBranchItem& b) { return a.name < b.name; });
  items.erase(
      std::unique(items.begin(), items.end(),
                  [](const GitBranchItem& a, const GitBranchItem& b) { return a.name == b.name; }),
      items.end());
  return items;
}

Result<void, errors::AppError> checkout_local_branch(git_repository* repository,
                                                     std::string_view name) {
  if (!branch_name_is_valid(name)) return Err(catalogue_error(TextKey::GitInvalidBranchName));
  // The full reference name keeps a tag with the same short name from being picked, and the check
  // above has already refused revision syntax such as "main~1".
  const std::string reference = "refs/heads/" + std::string(name);
  git_object* resolved = nullptr;
  if (const int code = ::git_revparse_single(&resolved, repository, reference.c_str()); code != 0) {
    return Err(catalogue_error(TextKey::GitCheckoutFailed, library_error_text(code)));
  }
  const Object target(resolved);
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_SAFE;
  // The files must change before HEAD does. The safe checkout compares them with HEAD's tree, so
  // moving HEAD first would make the old files look like local changes; when this step fails, HEAD
  // still names the old branch.
  if (const int code = ::git_checkout_tree(repository, target.get(), &options); code != 0) {
    return Err(catalogue_error(TextKey::GitCheckoutFailed, library_error_text(code)));
  }
  if (const int code = ::git_repository_set_head(repository, reference.c_str()); code != 0) {
    return Err(library_error(code));
  }
  return {};
}

Result<std::string, errors::AppError> checkout_branch(std::string_view working_dir,
                                                      std::string_view name) {
  VINTREL_TRY(std::string trimmed, checked_name(name));
  VINTREL_TRY(const Repository repository, discover(working_dir));
  // Looked up first so that a missing branch gets its own message instead of the general checkout
  // failure.
  if (!local_branch(repository.get(), trimmed)) {
    return Err(catalogue_error(TextKey::GitNoLocalBranch, trimmed));
  }
  VINTREL_TRY_VOID(checkout_local_branch(repository.get(), trimmed));
  return trimmed;
}

Result<std::string, errors::AppError> create_and_checkout_branch(std::string_view working_dir,
                                                                 std::string_view name) {
  const std::string_view trimmed = vintrel::utf8::trim(name);
  if (trimmed.empty()) return Err(catalogue_error(TextKey::GitEmptyBranchName));
  // Tested ahead of the other rules to give "feature/" its own message; later it would only count
  // as invalid.
  if (trimmed.ends_with('/')) return Err(catalogue_error(TextKey::GitBranchTrailingSlash));
  if (trimmed.find("..") != std::string_view::npos || trimmed.starts_with('-') ||
      trimmed.starts_with('/') || trimmed.ends_with('.') ||
      trimmed.find(' ') != std::string_view::npos || trimmed.find("@{") != std::string_view::npos) {
    return Err(catalogue_error(TextKey::GitInvalidBranchName));
  }
  VINTREL_TRY(std::string branch, checked_name(trimmed));
  VINTREL_TRY(const Repository repository, discover(working_dir));
  git_repository* repo = repository.get();
  // An existing branch is switched to as it stands and is not moved to HEAD's commit.
  if (local_branch(repo, branch)) {
    VINTREL_TRY_VOID(checkout_local_branch(repo, branch));
    return branch;
  }

  git_reference* found = nullptr;
  // HEAD has no commit to resolve to in a repository without commits, so creating a branch there
  // ends with the library's error.
  if (const int code = ::git_repository_head(&found, repo); code != 0) {
    return Err(library_error(code));
  }
  const Reference head(found);
  git_object* peeled = nullptr;
  if (const int code = ::git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT); code != 0) {
    return Err(library_error(code));
  }
  const Object commit(peeled);
  git_reference* created = nullptr;
  // The cast holds because the object was peeled to a commit. The final 0 means no force: a branch
  // of this name that appeared since the lookup makes the call fail instead of being overwritten.
  if (const int code = ::git_branch_create(&created, repo, branch.c_str(),
                                           reinterpret_cast<const git_commit*>(commit.get()), 0);
      code != 0) {
    return Err(catalogue_error(TextKey::GitCreateBranchFailed, library_error_text(code)));
  }
  const Reference new_branch(created);
  // The new branch shares HEAD's commit, so there are no file differences to apply and local
  // changes stay. If this step fails, the created branch remains.
  VINTREL_TRY_VOID(checkout_local_branch(repo, branch));
  return branch;
}

}  // namespace kelvane::git_ops
