// The libgit2 layer under every in-process git operation: the one-time initialisation of the
// library, owning handles for each kind of libgit2 object the operations create, the text a
// libgit2 failure is shown to the user as, and repository discovery.
//
// Every handle frees its object when it goes, so an operation that returns early on a failure
// leaves nothing behind. The library error text must be taken on the thread and right after the
// call that failed, because libgit2 keeps its last error per thread and the next call may
// replace it.
//
// clang-format off
//   VINTREL_TRY(Repository repository, discover(working_dir));
//   git_reference* found = nullptr;
//   if (const int code = ::git_repository_head(&found, repository.get()); code != 0) {
//     return Err(library_error(code));
//   }
//   const Reference head(found);
// clang-format on
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/i18n/text_key.h"
#include "engine/toolkit/result.h"

struct git_repository;
struct git_reference;
struct git_object;
struct git_commit;
struct git_tree;
struct git_index;
struct git_revwalk;
struct git_status_list;
struct git_branch_iterator;
struct git_reference_iterator;
struct git_diff;
struct git_signature;
struct git_oid;

namespace kelvane::git_ops {

// Sets libgit2 up once per process; it is never shut down, so that a call on any thread at any
// time finds it ready. Every entry point of this module calls it before its first libgit2 call.
void ensure_libgit2();

struct Free {
  void operator()(git_repository* repository) const;
  void operator()(git_reference* reference) const;
  void operator()(git_object* object) const;
  void operator()(git_commit* commit) const;
  void operator()(git_tree* tree) const;
  void operator()(git_index* index) const;
  void operator()(git_revwalk* walk) const;
  void operator()(git_status_list* list) const;
  void operator()(git_branch_iterator* iterator) const;
  void operator()(git_reference_iterator* iterator) const;
  void operator()(git_diff* diff) const;
  void operator()(git_signature* signature) const;
};

using Repository = std::unique_ptr<git_repository, Free>;
using Reference = std::unique_ptr<git_reference, Free>;
using Object = std::unique_ptr<git_object, Free>;
using Commit = std::unique_ptr<git_commit, Free>;
using Tree = std::unique_ptr<git_tree, Free>;
using Index = std::unique_ptr<git_index, Free>;
using Revwalk = std::unique_ptr<git_revwalk, Free>;
using StatusList = std::unique_ptr<git_status_list, Free>;
using BranchIterator = std::unique_ptr<git_branch_iterator, Free>;
using ReferenceIterator = std::unique_ptr<git_reference_iterator, Free>;
using Diff = std::unique_ptr<git_diff, Free>;
using Signature = std::unique_ptr<git_signature, Free>;

// The library error text of the call that just failed with `code`: libgit2's last message, then
// "; class=" with the error class's name and number unless the class is none, then "; code=" with
// the code's name and number unless it is the generic error (-1), for example
// "reference 'refs/heads/main' not found; class=Reference (4); code=UnbornBranch (-9)".
[[nodiscard]] std::string library_error_text(int code);

// The library error text as the host's error value.
[[nodiscard]] errors::AppError library_error(int code);

// The catalogue's text of `key` as the host's error value; with `value` in its "{}".
[[nodiscard]] errors::AppError catalogue_error(vintrel::i18n::TextKey key);
[[nodiscard]] errors::AppError catalogue_error(vintrel::i18n::TextKey key, std::string_view value);

// The repository found from `working_dir`: the folder itself or its nearest ancestor holding a
// repository, crossing file-system boundaries, with no ceiling folders. Fails with
// "不是 Git 仓库：{}" holding the library error text.
[[nodiscard]] vintrel::Result<Repository, errors::AppError> discover(std::string_view working_dir);

// The first seven hexadecimal digits of `id`: the short id the host shows for a commit.
[[nodiscard]] std::string short_id(const git_oid& id);

// `text` when it is well-formed UTF-8; none for a null pointer or ill-formed bytes.
[[nodiscard]] std::optional<std::string> utf8_text(const char* text);

}  // namespace kelvane::git_ops
