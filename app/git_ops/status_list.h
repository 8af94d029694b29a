// Status lists as the operations of this folder read them: the three sets of options they use
// and the path an entry is reported under. Included by this folder's sources only.
//
//   VINTREL_TRY(const StatusList list, read_status_list(repository, kCountingStatusSet));
//   const std::size_t changed = ::git_status_list_entrycount(list.get());
#pragma once

#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "app/errors/app_error.h"
#include "app/git_ops/libgit2.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

// Untracked files listed one by one, renames detected between HEAD, the index and the working
// tree: the git panel's summary.
inline constexpr unsigned int kSummaryStatusSet =
    GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
    GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
// Untracked and ignored entries, an untracked or ignored folder as one entry, no renames: the
// file tree.
inline constexpr unsigned int kTreeStatusSet =
    GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED;
// Every changed, staged or untracked file once: the count in the default commit message.
inline constexpr unsigned int kCountingStatusSet =
    GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;

static_assert(kSummaryStatusSet == 0x191 && kTreeStatusSet == 0x3 && kCountingStatusSet == 0x11);

// The status list of HEAD, the index and the working tree with the option `flags` (no path
// filter); a failure gives the library error text.
[[nodiscard]] inline vintrel::Result<StatusList, errors::AppError>
read_status_list(git_repository* repository, unsigned int flags) {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = flags;
  git_status_list* list = nullptr;
  if (const int code = ::git_status_list_new(&list, repository, &options); code != 0) {
    return vintrel::Err(library_error(code));
  }
  return StatusList(list);
}

// The status list narrowed to `paths` exactly (not patterns), with the option `flags`; an empty
// list of paths reads nothing. Renames are detected among these paths alone.
[[nodiscard]] inline vintrel::Result<StatusList, errors::AppError>
read_status_list_of(git_repository* repository, unsigned int flags,
                    const std::vector<std::string>& paths) {
  if (paths.empty()) return StatusList(nullptr);
  std::vector<char*> texts;
  texts.reserve(paths.size());
  for (const std::string& path : paths) texts.push_back(const_cast<char*>(path.c_str()));
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = flags | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  options.pathspec = {texts.data(), texts.size()};
  git_status_list* list = nullptr;
  if (const int code = ::git_status_list_new(&list, repository, &options); code != 0) {
    return vintrel::Err(library_error(code));
  }
  return StatusList(list);
}

// The old-file path of the entry's HEAD-to-index change when it has one, else that of its
// index-to-working-tree change, so a detected rename is reported under its former path; none when
// the path is not UTF-8.
[[nodiscard]] inline std::optional<std::string> status_entry_path(const git_status_entry& entry) {
  const git_diff_delta* delta =
      entry.head_to_index != nullptr ? entry.head_to_index : entry.index_to_workdir;
  if (delta == nullptr) return std::nullopt;
  return utf8_text(delta->old_file.path);
}

}  // namespace kelvane::git_ops
