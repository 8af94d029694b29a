// The checks and record formats the rewind store applies to paths and tree ids.
//
// Every path that comes from git or from a caller passes `validate_relative_path` before the store
// touches the disk with it, and every tree id a caller hands in passes `validate_tree_id`, so that
// nothing outside the workspace is written and no revision expression reaches git. The capture
// filters (`is_credential_file`, `has_noise_component`) decide which untracked files are worth
// keeping; git's NUL-separated listings are read with `nul_split` and `nul_paths`.
//
//   VINTREL_TRY_VOID(validate_relative_path(path));
//   if (is_credential_file(path)) continue;
//   for (const std::string& path : nul_split(output.stdout)) ...
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/session/checkpoint_error.h"
#include "engine/toolkit/result.h"

namespace vintrel::session {

// Untracked files larger than this are left out of a capture; a file of exactly this size is kept.
inline constexpr std::uint64_t UNTRACKED_FILE_LIMIT_BYTES = 5'242'880;

// Untracked paths with one of these components (compared case-sensitively) are left out.
inline constexpr std::array<std::string_view, 8> NOISE_DIRECTORY_NAMES = {
    "node_modules", "target", "dist", "build", ".venv", "__pycache__", ".next", ".cache"};

// Fails with `UnsafePath` carrying `path` when it is empty, begins with "/" or has a ".."
// component. "." components and repeated separators are allowed.
[[nodiscard]] Result<void, WorkspaceCheckpointError> validate_relative_path(std::string_view path);

// Accepts 4 to 64 ASCII hexadecimal digits (either case); anything else fails with `UnsafePath`.
[[nodiscard]] Result<void, WorkspaceCheckpointError> validate_tree_id(std::string_view id);

// True for files that hold secrets: by the name after the last "/", lower-cased in ASCII, ".env",
// ".env.*", "id_rsa", "id_ed25519", "credentials.json", "service-account.json", or a name ending
// in ".pem", ".key", ".p12" or ".pfx".
[[nodiscard]] bool is_credential_file(std::string_view path);

// True when a "/"-separated component of `path` is one of `NOISE_DIRECTORY_NAMES`.
[[nodiscard]] bool has_noise_component(std::string_view path);

// NUL-separated records, empty ones dropped, each decoded as UTF-8 with invalid bytes replaced.
[[nodiscard]] std::vector<std::string> nul_split(std::string_view output);

// NUL-separated records, empty ones dropped, with their bytes as git gave them. A file name need
// not be UTF-8; decoding it would name another file (or none) when it goes back to git.
[[nodiscard]] std::vector<std::string> nul_records(std::string_view output);

// `nul_records` as a set; a record that fails `validate_relative_path` fails with its text.
[[nodiscard]] Result<std::set<std::string>, WorkspaceCheckpointError>
nul_paths(std::string_view output);

// `nul_records` as views into `output`, in git's order; `output` must outlive them.
[[nodiscard]] std::vector<std::string_view> nul_views(std::string_view output);

// Sorts `paths` in byte order and drops repeats. git lists index entries and directory walks in
// that order already (an unmerged path once per stage), so the sort is only a fallback.
void sort_unique(std::vector<std::string_view>& paths);

// `nul_paths` as a sorted vector of views into `output`.
[[nodiscard]] Result<std::vector<std::string_view>, WorkspaceCheckpointError>
nul_path_views(std::string_view output);

// The workspace's files as "ls-files -t -z" lists them, as views into its output: the paths of
// the project's index (each once, however many stages it has) and the untracked files, each
// sorted.
struct WorkspaceListing {
  std::vector<std::string_view> tracked;
  std::vector<std::string_view> untracked;
};

// Reads "<tag> <path>" records: the tag "?" marks an untracked file, any other one ("H" cached,
// "S" skip-worktree, "M" unmerged and the rest) an index entry. Nothing when a record has no tag.
[[nodiscard]] std::optional<WorkspaceListing> parse_workspace_listing(std::string_view output);

// The listing of the workspace at `top` (ending with "/"), the top of its work tree, in the form
// of "ls-files --cached --others --exclude-standard -t -z", by the walk of work_tree.h instead of
// git's own: every path of the project's index as "H <path>", and "? <path>" for each walked file
// that is neither an entry nor inside a submodule. `git` runs git in the workspace with the
// arguments given and returns its output, or nothing when it fails. Nothing when git fails or
// when the walk cannot stand in for git's listing: a repository inside the tree is no submodule
// (git lists it as one folder).
[[nodiscard]] std::optional<std::string>
listing_by_walk(const std::string& top,
                const std::function<std::optional<std::string>(std::vector<std::string>)>& git);

// The number of ranges `in_parts` splits `count` items into: one for each 4,096 items, up to one
// per core and eight at most.
[[nodiscard]] std::size_t part_count(std::size_t count);

// Calls `work(part, begin, end)` for each of `part_count(count)` ranges that together cover
// [0, count) in order, the first on this thread and each other one on a thread of its own, and
// returns when all are done.
void in_parts(
    std::size_t count,
    const std::function<void(std::size_t part, std::size_t begin, std::size_t end)>& work);

// True when `sorted` (as `sort_unique` leaves it) holds `path`.
[[nodiscard]] inline bool sorted_contains(const std::vector<std::string_view>& sorted,
                                          std::string_view path) {
  return std::binary_search(sorted.begin(), sorted.end(), path);
}

// Deletes the file at `path`; a missing file is fine, any other failure is `Io` with the path.
[[nodiscard]] Result<void, WorkspaceCheckpointError>
remove_file_if_present(const std::filesystem::path& path);

// Each path followed by one NUL byte: the payload of git's "-z --stdin" readers.
template <class Range>
[[nodiscard]] std::string nul_terminated(const Range& paths) {
  std::string bytes;
  for (const auto& path : paths) {
    bytes += path;
    bytes += '\0';
  }
  return bytes;
}

// True when every non-empty NUL-separated record of "ls-files -v -z" begins with "H": each entry
// is an ordinary cached one (no assume-unchanged, skip-worktree or unmerged entry).
[[nodiscard]] bool all_plain_entries(std::string_view output);

// True when the output, trimmed of white space, is exactly "true".
[[nodiscard]] bool stdout_is_true(std::string_view output);

}  // namespace vintrel::session
