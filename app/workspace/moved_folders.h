// Moved and missing project folders: what the registry offers when a folder is no longer where it
// was stored.
//
// `WorkspaceService` records each folder's git identity in the background (`record_git_roots`),
// offers the missing folders that a folder the user has just chosen may replace
// (`moved_folder_candidates`, matched by git identity or by folder name) and points a missing
// folder at its new place (`relocate_folder`). `plan_missing_folder_relocations` says, for an edit
// of a project's folder set, which missing folders' sessions should follow the new primary folder.
// Moving the sessions themselves is the caller's job, with the session store.
//
//   VINTREL_TRY(auto candidates, service.moved_folder_candidates(chosen));
//   VINTREL_TRY(RelocatedFolder moved, service.relocate_folder(project_id, folder_id, chosen));
//   move_sessions(moved.previous_path, moved.project.path);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/workspace/workspace_views.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::workspace {

inline constexpr std::string_view kMatchedByGit = "git";
inline constexpr std::string_view kMatchedByName = "name";

// A missing folder of a visible project that the chosen folder may replace. JSON keys in the
// order of the fields.
struct MovedFolderCandidate {
  std::string project_id;
  std::string project_name;  // the project's label
  std::string folder_id;
  std::string folder_path;  // as stored
  std::string folder_name;  // as stored
  bool is_primary = false;
  std::string matched_by;  // `kMatchedByGit` or `kMatchedByName`

  friend bool operator==(const MovedFolderCandidate&, const MovedFolderCandidate&) = default;
};

// The result of a relocation: the project after it, and where the folder was stored before, so
// that the sessions that worked there can follow it.
struct RelocatedFolder {
  WorkspaceInfo project;
  std::string previous_path;

  friend bool operator==(const RelocatedFolder&, const RelocatedFolder&) = default;
};

// (previous folder path, new primary path) pairs.
using RelocationPlan = std::vector<std::pair<std::string, std::string>>;

// For an edit of the project seen as `before` to the folder paths `folders` with primary path
// `primary`: the missing folders of `before` other than the new primary whose sessions move to
// the new primary, namely its former primary folder and every missing folder that is dropped.
// Reads no registry state.
[[nodiscard]] RelocationPlan
plan_missing_folder_relocations(const WorkspaceInfo& before,
                                const std::vector<std::string>& folders, std::string_view primary);

[[nodiscard]] vintrel::json::Json to_json(const MovedFolderCandidate& candidate);

}  // namespace kelvane::workspace
