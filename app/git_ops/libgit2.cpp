#include "app/git_ops/libgit2.h"

#include <git2.h>

#include <array>
#include <string>
#include <utility>

#include "engine/i18n/texts.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

using vintrel::Err;

// libgit2's error classes in the order of `git_error_t`, by their CamelCase names.
constexpr std::array<std::string_view, 36> kClassNames = {
    "None",       "NoMemory", "Os",       "Invalid",    "Reference", "Zlib",
    "Repository", "Config",   "Regex",    "Odb",        "Index",     "Object",
    "Net",        "Tag",      "Tree",     "Indexer",    "Ssl",       "Submodule",
    "Thread",     "Stash",    "Checkout", "FetchHead",  "Merge",     "Ssh",
    "Filter",     "Revert",   "Callback", "CherryPick", "Describe",  "Rebase",
    "Filesystem", "Patch",    "Worktree", "Sha",        "Http",      "Internal"};

std::string_view code_name(int code) {
  switch (code) {
  case GIT_OK: return "Ok";
  case GIT_ERROR: return "GenericError";
  case GIT_ENOTFOUND: return "NotFound";
  case GIT_EEXISTS: return "Exists";
  case GIT_EAMBIGUOUS: return "Ambiguous";
  case GIT_EBUFS: return "BufSize";
  case GIT_EUSER: return "User";
  case GIT_EBAREREPO: return "BareRepo";
  case GIT_EUNBORNBRANCH: return "UnbornBranch";
  case GIT_EUNMERGED: return "Unmerged";
  case GIT_ENONFASTFORWARD: return "NotFastForward";
  case GIT_EINVALIDSPEC: return "InvalidSpec";
  case GIT_ECONFLICT: return "Conflict";
  case GIT_ELOCKED: return "Locked";
  case GIT_EMODIFIED: return "Modified";
  case GIT_EAUTH: return "Auth";
  case GIT_ECERTIFICATE: return "Certificate";
  case GIT_EAPPLIED: return "Applied";
  case GIT_EPEEL: return "Peel";
  case GIT_EEOF: return "Eof";
  case GIT_EINVALID: return "Invalid";
  case GIT_EUNCOMMITTED: return "Uncommitted";
  case GIT_EDIRECTORY: return "Directory";
  case GIT_EMERGECONFLICT: return "MergeConflict";
  case GIT_PASSTHROUGH: return "Passthrough";
  case GIT_ITEROVER: return "IterOver";
  case GIT_RETRY: return "Retry";
  case GIT_EMISMATCH: return "HashsumMismatch";
  case GIT_EINDEXDIRTY: return "IndexDirty";
  case GIT_EAPPLYFAIL: return "ApplyFail";
  case GIT_EOWNER: return "Owner";
  default: return "Unknown";
  }
}

std::string_view class_name(int klass) {
  if (klass < 0 || static_cast<std::size_t>(klass) >= kClassNames.size()) return "Unknown";
  return kClassNames[static_cast<std::size_t>(klass)];
}

}  // namespace

void ensure_libgit2() {
  static const bool ready = [] {
    ::git_libgit2_init();
    return true;
  }();
  (void)ready;
}

void Free::operator()(git_repository* repository) const {
  ::git_repository_free(repository);
}
void Free::operator()(git_reference* reference) const {
  ::git_reference_free(reference);
}
void Free::operator()(git_object* object) const {
  ::git_object_free(object);
}
void Free::operator()(git_commit* commit) const {
  ::git_commit_free(commit);
}
void Free::operator()(git_tree* tree) const {
  ::git_tree_free(tree);
}
void Free::operator()(git_index* index) const {
  ::git_index_free(index);
}
void Free::operator()(git_revwalk* walk) const {
  ::git_revwalk_free(walk);
}
void Free::operator()(git_status_list* list) const {
  ::git_status_list_free(list);
}
void Free::operator()(git_branch_iterator* iterator) const {
  ::git_branch_iterator_free(iterator);
}
void Free::operator()(git_reference_iterator* iterator) const {
  ::git_reference_iterator_free(iterator);
}
void Free::operator()(git_diff* diff) const {
  ::git_diff_free(diff);
}
void Free::operator()(git_signature* signature) const {
  ::git_signature_free(signature);
}

std::string library_error_text(int code) {
  const git_error* last = ::git_error_last();
  std::string text = last != nullptr && last->message != nullptr
                         ? std::string(last->message)
                         : std::string("an unknown git error occurred");
  const int klass = last != nullptr ? last->klass : GIT_ERROR_NONE;
  if (klass != GIT_ERROR_NONE) {
    text += "; class=";
    text += class_name(klass);
    text += " (" + std::to_string(klass) + ")";
  }
  if (code != GIT_ERROR) {
    text += "; code=";
    text += code_name(code);
    text += " (" + std::to_string(code) + ")";
  }
  return text;
}

errors::AppError library_error(int code) {
  return errors::AppError::msg(library_error_text(code));
}

errors::AppError catalogue_error(vintrel::i18n::TextKey key) {
  return errors::AppError::msg(vintrel::i18n::t(key));
}

errors::AppError catalogue_error(vintrel::i18n::TextKey key, std::string_view value) {
  return errors::AppError::msg(vintrel::i18n::t_format(key, {value}));
}

vintrel::Result<Repository, errors::AppError> discover(std::string_view working_dir) {
  ensure_libgit2();
  const auto not_a_repository = [](std::string_view why) {
    return Err(catalogue_error(vintrel::i18n::TextKey::GitNotARepository, why));
  };
  // A NUL would cut the path short at the C boundary and search another folder than the one
  // named.
  if (working_dir.find('\0') != std::string_view::npos) {
    return not_a_repository("the path contains a NUL byte");
  }
  const std::string start(working_dir);
  git_buf found = GIT_BUF_INIT;
  if (const int code = ::git_repository_discover(&found, start.c_str(), 1, nullptr); code != 0) {
    return not_a_repository(library_error_text(code));
  }
  git_repository* opened = nullptr;
  const int code = ::git_repository_open(&opened, found.ptr);
  ::git_buf_dispose(&found);
  if (code != 0) return not_a_repository(library_error_text(code));
  return Repository(opened);
}

std::string short_id(const git_oid& id) {
  char hex[GIT_OID_HEXSZ + 1] = {};
  ::git_oid_tostr(hex, sizeof hex, &id);
  return std::string(hex, 7);
}

std::optional<std::string> utf8_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string value(text);
  if (!vintrel::utf8::is_valid(value)) return std::nullopt;
  return value;
}

}  // namespace kelvane::git_ops
