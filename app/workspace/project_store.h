// The stored project registry: `projects.json` (`ProjectStore`) and the legacy `workspaces.json`
// (`LegacyWorkspaceStore`) that earlier versions of the application read and write.
//
// A project is a named set of one to ten folders with one primary folder. Its record is never
// deleted: a removed project keeps its id, so that sessions stay tied to it, and opening its
// primary folder again revives it. The functions here are the registry's pure steps (reading and
// writing the two files, migration, repair, the recent limit); `WorkspaceService` runs them under
// its lock and saves the result.
//
//   VINTREL_TRY(ProjectStore store, parse_project_store(text));
//   normalize_store(store);
//   apply_recent_limit(store);
//   const std::string bytes = serialize_project_store(store);
//   const std::string legacy = serialize_legacy_store(legacy_projection(store));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::workspace {

// At most this many projects are visible (listed as recent) after an open, a create or a load.
inline constexpr std::size_t kRecentLimit = 10;

struct StoredWorkspaceFolder {
  std::string id;    // a random version-4 UUID text
  std::string path;  // normalised for storage
  std::string name;  // `folder_name_from_path` of the path when it was recorded
  std::uint64_t added_at = 0;
  // The root commit of the repository whose working directory is exactly this folder.
  std::optional<std::string> git_root{};

  friend bool operator==(const StoredWorkspaceFolder&, const StoredWorkspaceFolder&) = default;
};

struct StoredWorkspaceProject {
  std::string id;
  std::vector<StoredWorkspaceFolder> folders;  // in the user's order
  std::string primary_folder_id;
  std::string name;                  // for a project made from a path, its primary folder's name
  std::uint64_t last_opened_at = 0;  // 0: never opened
  std::uint64_t added_at = 0;
  std::optional<std::string> display_name{};  // the user's name, shown instead of `name`
  std::optional<std::uint64_t> sort_order{};  // position in the user's manual order
  bool is_permanent_worktree = false;
  bool hidden = false;  // kept, but not listed among recent projects
  std::optional<std::uint64_t> removed_at{};
  // Grows by one whenever the folder set or the primary folder changes; edits of the folder set
  // name the revision they started from.
  std::uint64_t revision = 0;

  // The folder whose id is `primary_folder_id`, else the first folder; none without folders.
  [[nodiscard]] const StoredWorkspaceFolder* primary() const;
  // The primary folder's path, or the empty text.
  [[nodiscard]] std::string primary_path() const;

  [[nodiscard]] bool is_removed() const { return removed_at.has_value(); }
  // Neither hidden nor removed: listed as recent and counted by the recent limit.
  [[nodiscard]] bool is_visible() const { return !hidden && !is_removed(); }
  // What messages and views call the project: `display_name` when present, else `name`.
  [[nodiscard]] const std::string& label() const { return display_name ? *display_name : name; }

  friend bool operator==(const StoredWorkspaceProject&, const StoredWorkspaceProject&) = default;
};

struct ProjectStore {
  std::vector<StoredWorkspaceProject> projects{};  // stored order: the most recently opened first
  // Legacy removed paths (normalised) already applied once, so that they are not applied again.
  std::vector<std::string> absorbed_legacy_removed_paths{};

  [[nodiscard]] StoredWorkspaceProject* find_by_id(std::string_view id);
  [[nodiscard]] const StoredWorkspaceProject* find_by_id(std::string_view id) const;
  // The first project, whatever its state, whose primary path is exactly `path`.
  [[nodiscard]] StoredWorkspaceProject* find_by_primary_path(std::string_view path);
  [[nodiscard]] const StoredWorkspaceProject* find_by_primary_path(std::string_view path) const;

  friend bool operator==(const ProjectStore&, const ProjectStore&) = default;
};

struct LegacyWorkspaceEntry {
  std::string path;  // the project's primary path
  std::string name;
  std::uint64_t last_opened_at = 0;
  std::uint64_t added_at = 0;
  std::optional<std::string> display_name{};
  std::optional<std::uint64_t> sort_order{};
  bool is_worktree = false;

  friend bool operator==(const LegacyWorkspaceEntry&, const LegacyWorkspaceEntry&) = default;
};

struct LegacyWorkspaceStore {
  std::vector<LegacyWorkspaceEntry> recent{};  // visible projects
  std::vector<std::string> removed_paths{};    // primary paths of removed projects

  friend bool operator==(const LegacyWorkspaceStore&, const LegacyWorkspaceStore&) = default;
};

// Strict reading: a key given twice, a value of the wrong type or a missing required key makes
// the whole text unparseable; keys that are not part of the format are ignored.
[[nodiscard]] vintrel::Result<ProjectStore, vintrel::json::JsonError>
parse_project_store(std::string_view text);
[[nodiscard]] vintrel::Result<LegacyWorkspaceStore, vintrel::json::JsonError>
parse_legacy_store(std::string_view text);

// What can be saved of a legacy file that does not parse: the string elements of its
// "removed_paths" array when the text is a JSON object that has one; nothing else.
[[nodiscard]] LegacyWorkspaceStore salvage_legacy_store(std::string_view text);

// The stored forms: every key in the format's order (absent optional values as null, except a
// folder's "git_root", which is left out), pretty-printed, no line feed at the end.
[[nodiscard]] std::string serialize_project_store(const ProjectStore& store);
[[nodiscard]] std::string serialize_legacy_store(const LegacyWorkspaceStore& store);

// A project of one folder at `path` (normalised), never opened, added at `now`, revision 0.
[[nodiscard]] StoredWorkspaceProject new_project_for_path(std::string id, std::string_view path,
                                                          std::uint64_t now, bool hidden);

// The name-based id of `path`, or a random one when a project already has that id.
[[nodiscard]] std::string new_project_id(const ProjectStore& store, std::string_view path);

// Hides the eleventh visible project and every later one, in stored order.
void apply_recent_limit(ProjectStore& store);

// Applies the legacy removed paths not yet absorbed and adds a project for each legacy recent
// entry whose path is no project's primary path yet (at the end of the list).
void absorb_legacy_changes(ProjectStore& store, const LegacyWorkspaceStore& legacy,
                           std::uint64_t now);

// The registry rebuilt from the legacy store and the folders of stored sessions (added hidden),
// with the recent limit applied.
[[nodiscard]] ProjectStore rebuild_store(const LegacyWorkspaceStore& legacy,
                                         const std::vector<std::string>& session_dirs,
                                         std::uint64_t now);

// Adds a hidden project for each folder (normalised) that is no project's primary path yet.
void add_session_dir_projects(ProjectStore& store, const std::vector<std::string>& session_dirs,
                              std::uint64_t now);

// Repairs a loaded registry: folder paths normalised, blank names filled, empty and repeated
// folders dropped, a missing primary folder replaced by the first, blank project names filled;
// then projects without folders and repeated project ids dropped.
void normalize_store(ProjectStore& store);

// The legacy form of the registry: visible projects as "recent", removed ones' primary paths as
// "removed_paths" (each once); hidden projects and projects without a primary path left out.
[[nodiscard]] LegacyWorkspaceStore legacy_projection(const ProjectStore& store);

}  // namespace kelvane::workspace
