// The diffs of the change view: the repository around a workspace folder compared in one of five
// scopes, each changed file with its line counts and its patch text cut to a fixed size.
//
// The last agent turn's scope ("lastTurn") compares HEAD with the working tree, limited to the
// files the caller names, and lists a named file that git shows no change for with its own text.
// Unstaged changes compare the index with the working tree, staged ones HEAD with the index; a
// branch compares a base with HEAD, a commit its first parent with itself. Untracked files count
// in the scopes that reach the working tree. Renames are not detected: a moved file is one
// deletion and one addition, as `git diff --no-renames` shows it.
//
// A patch is printed piece by piece and only its first `kDiffTextLimitBytes` are kept, so a huge
// file costs the memory libgit2 needs to diff it and no second copy of its text; a session file
// is read in blocks the same way.
//
// clang-format off
//   VINTREL_TRY(RepoDiff diff, compute_diff(folder, {}, DiffScope{DiffScope::Unstaged{}}));
//   for (const FileDiff& file : diff.files) row(file.path, file.added, file.removed);
//   VINTREL_TRY(diff, compute_diff(folder, turn_files, DiffScope{DiffScope::Branch{"main"}}));
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "app/git_ops/diff_scope.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

// The most bytes of one file's "diff_text"; a longer text is cut at a character boundary.
inline constexpr std::size_t kDiffTextLimitBytes = 200'000;
// The leading bytes of a file in which a zero byte makes it binary.
inline constexpr std::size_t kBinarySniffBytes = 8'192;

// One file the last agent turn touched, as the caller lists it.
struct SessionFile {
  std::string rel_path;  // relative to the workspace folder
  std::string kind;      // "created" for a file the turn created; anything else is a change

  friend bool operator==(const SessionFile&, const SessionFile&) = default;
};

enum class FileStatus { added, modified, deleted, renamed, untracked, typechange, other };

// "added", "modified", ...: the text the front end reads.
[[nodiscard]] std::string_view file_status_name(FileStatus status);

struct FileDiff {
  std::string path{};  // relative to the repository's working directory, "/"-separated
  std::optional<std::string> old_path{};  // the former path of a renamed file
  FileStatus status = FileStatus::modified;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool binary = false;    // `diff_text` is then empty
  std::string diff_text{};  // the unified patch (a session file's own text), cut to the limit
  bool truncated = false;

  friend bool operator==(const FileDiff&, const FileDiff&) = default;
};

struct RepoDiff {
  bool is_repo = false;
  std::optional<std::string> head_label;  // HEAD's short name; none without a resolvable HEAD
  std::vector<FileDiff> files;            // in libgit2's order, then the session files

  friend bool operator==(const RepoDiff&, const RepoDiff&) = default;
};

// The diff of the repository found from `workspace` (upwards, across file systems) in `scope`;
// `session_files` count only for the last turn's scope. No repository is no error: the result
// says "is_repo" false (and lists the readable session files for the last turn). The first
// libgit2 failure ends the call with the library error text; nothing partial is returned.
[[nodiscard]] vintrel::Result<RepoDiff, errors::AppError>
compute_diff(std::string_view workspace, std::span<const SessionFile> session_files,
             const DiffScope& scope);

// True when the extension of `path`'s last component (after its last "."), lower-cased in ASCII,
// is one of the archive, object, office, image, audio, video, disk-image, database and PDF
// extensions that are never opened as text.
[[nodiscard]] bool is_binary_path(std::string_view path);

// The extension of `path`'s last component (after its last "."), lower-cased in ASCII; empty
// without one.
[[nodiscard]] std::string path_extension(std::string_view path);

}  // namespace kelvane::git_ops
