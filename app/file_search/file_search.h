// Project file search: the quick-open search and the folder listing of the file browser.
//
// A search walks a folder with the engine's gitignore-aware walker (hidden names included, the
// build and tool folders of `kNoDescentNames` reported but never entered, symbolic links never
// followed), scores every file and folder whose relative path matches the query, and keeps the
// 10 best of each folder. A project search walks each folder on a thread of its own and merges
// their hits round-robin into at most 30 results. Every project search carries a generation; a
// search of the same project with a higher generation raises the project's marker, and an older
// search still walking notices it (before each folder, then every 256 entries) and answers
// "cancelled" with no results.
//
// Every path handed back is relative to its folder, joined with "/"; a path the caller names
// relative to a folder is resolved canonically and refused when it leaves the folder, so a
// symbolic link inside never reaches a file outside.
//
// clang-format off
//   auto marker = file_search::begin_generation(project_id, generation);
//   ProjectSearchOutcome found = file_search::search_project(roots, "main", generation, marker);
//   if (found.cancelled) return;  // a newer search of the project took over
//   auto listed = file_search::list_project_dir(roots[0], "src");
// clang-format on
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::file_search {

inline constexpr std::size_t kHitsPerRoot = 10;
inline constexpr std::size_t kMaxProjectResults = 30;
// The walk of one folder stops before the 50,001st entry it is handed.
inline constexpr std::size_t kMaxEntriesPerRoot = 50'000;
// A project search looks at its project's marker every this many entries.
inline constexpr std::size_t kMarkerCheckEntries = 256;
inline constexpr std::size_t kRootsAtOnce = 8;
inline constexpr std::array<std::string_view, 8> kNoDescentNames = {
    ".git", "dist", ".idea", "build", "target", ".cache", ".vscode", "node_modules"};

inline constexpr std::string_view kTypeFile = "file";
inline constexpr std::string_view kTypeDirectory = "directory";

// One browsable folder of a project: its id, name and canonical path.
struct SearchRoot {
  std::string folder_id;
  std::string folder_name;
  std::filesystem::path path;
};

// A folder of a project that cannot be browsed now. JSON keys "folder_id", "folder_name".
struct UnavailableFolder {
  std::string folder_id;
  std::string folder_name;

  friend bool operator==(const UnavailableFolder&, const UnavailableFolder&) = default;
};

// One entry of a folder: its relative path and its type ("file" or "directory"). JSON keys
// "path", "type".
struct FileSearchResult {
  std::string path;
  std::string type;

  friend bool operator==(const FileSearchResult&, const FileSearchResult&) = default;
};

// One entry of a project folder. JSON keys "folder_id", "folder_name", "relative_path", "type".
struct ProjectFileRef {
  std::string folder_id;
  std::string folder_name;
  std::string relative_path;
  std::string type;

  friend bool operator==(const ProjectFileRef&, const ProjectFileRef&) = default;
};

// The answer of a project search. JSON keys "results", "unavailable_folders", "generation",
// "cancelled". `unavailable_folders` is left empty by `search_project`; the command fills it.
struct ProjectSearchOutcome {
  std::vector<ProjectFileRef> results;
  std::vector<UnavailableFolder> unavailable_folders;
  std::uint64_t generation = 0;
  bool cancelled = false;
};

[[nodiscard]] vintrel::json::Json to_json(const UnavailableFolder& folder);
[[nodiscard]] vintrel::json::Json to_json(const FileSearchResult& result);
[[nodiscard]] vintrel::json::Json to_json(const ProjectFileRef& ref);
[[nodiscard]] vintrel::json::Json to_json(const ProjectSearchOutcome& outcome);

// The shared generation marker of one project: only ever raised.
using GenerationMarker = std::shared_ptr<std::atomic<std::uint64_t>>;

// The query as matched: trimmed, every leading "./" removed, lower-cased (full Unicode mapping).
[[nodiscard]] std::string normalize_query(std::string_view query);

// The score of `relative_path` for the normalised `query`, lower is better; none when it is no
// hit. An empty query scores the depth; a substring hit its offset plus the length left over; a
// subsequence hit the path's length plus the character positions of the query's characters.
[[nodiscard]] std::optional<std::uint64_t> score_path(std::string_view relative_path,
                                                      std::string_view query);

// The 10 best entries of the folder `workspace` ("~" is the home folder) for `query`.
[[nodiscard]] vintrel::Result<std::vector<FileSearchResult>, std::string>
search(std::string_view workspace, std::string_view query);

// The children of `relative` (empty: the folder itself) inside the folder `workspace`, folders
// first, paths relative to `workspace`.
[[nodiscard]] vintrel::Result<std::vector<FileSearchResult>, std::string>
list_dir(std::string_view workspace, std::string_view relative);

// The marker of `project_id`, raised to `generation` when it was lower. Never fails.
[[nodiscard]] GenerationMarker begin_generation(std::string_view project_id,
                                                std::uint64_t generation);

// Entries of each root that the first batch of a project search is made from.
inline constexpr std::size_t kFirstBatchEntries = 4096;

// The first batch of a project search: the best hits of the first 4,096 entries of each root (of
// the first 8 roots), merged as the answer is, handed over while the walks go on so that quick
// open can show something at once. Called at most once, on a walking thread; never for a search
// that is cancelled before the batch is made.
using FirstBatch = std::function<void(const std::vector<ProjectFileRef>& results)>;

// Searches the roots, at most 8 at a time, and merges their hits round-robin. Cancelled, with no
// results, when the marker rises above `generation` before the search ends. `first_batch`, when
// given, receives the early results; the answer is the same with or without it.
[[nodiscard]] ProjectSearchOutcome search_project(const std::vector<SearchRoot>& roots,
                                                  std::string_view query, std::uint64_t generation,
                                                  const GenerationMarker& marker,
                                                  const FirstBatch& first_batch = {});

// The root with folder id `folder_id`; "该文件夹当前不可用" when none has it.
[[nodiscard]] vintrel::Result<SearchRoot, std::string>
root_by_id(const std::vector<SearchRoot>& roots, std::string_view folder_id);

// The children of `relative` (empty: the root itself) inside `root`.
[[nodiscard]] vintrel::Result<std::vector<ProjectFileRef>, std::string>
list_project_dir(const SearchRoot& root, std::string_view relative);

// The canonical path of `relative` inside the canonical folder `root`: "非法路径" for an absolute
// path or a ".." component, "无法访问路径：{}" when it cannot be reached, "路径超出项目文件夹"
// when it resolves outside the root.
[[nodiscard]] vintrel::Result<std::filesystem::path, std::string>
resolve_within_root(const std::filesystem::path& root, std::string_view relative);

}  // namespace kelvane::file_search
