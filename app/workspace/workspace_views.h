// The views of the registry that the front end and the chat bots receive: `WorkspaceInfo` for a
// project, `WorkspaceFolderInfo` for each of its folders and `PrimaryClaim` for a folder that
// already is some project's primary folder. Folder availability is tested when a view is built.
//
//   const WorkspaceInfo info = project_to_info(project);
//   reply(to_json(info));  // keys in the order the front end reads them
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/workspace/project_store.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::workspace {

struct WorkspaceFolderInfo {
  std::string id;
  std::string path;
  std::string name;
  std::uint64_t added_at = 0;
  bool available = false;  // the folder is a directory now
  bool is_primary = false;

  friend bool operator==(const WorkspaceFolderInfo&, const WorkspaceFolderInfo&) = default;
};

struct WorkspaceInfo {
  std::string id;
  std::string path;  // the primary path; empty without folders
  std::string name;
  std::uint64_t last_opened_at = 0;
  std::uint64_t added_at = 0;
  std::optional<std::string> display_name{};
  std::optional<std::uint64_t> sort_order{};
  bool is_worktree = false;
  std::vector<WorkspaceFolderInfo> folders{};
  std::string primary_folder_id;
  bool available = false;  // the primary folder's availability; false without one
  std::uint64_t revision = 0;

  friend bool operator==(const WorkspaceInfo&, const WorkspaceInfo&) = default;
};

struct PrimaryClaim {
  std::string path;  // as the caller gave it
  std::string project_id;
  std::string project_name;  // the project's label
  bool visible = false;      // neither hidden nor removed

  friend bool operator==(const PrimaryClaim&, const PrimaryClaim&) = default;
};

// The view of `project`, testing each folder's availability now.
[[nodiscard]] WorkspaceInfo project_to_info(const StoredWorkspaceProject& project);

[[nodiscard]] vintrel::json::Json to_json(const WorkspaceFolderInfo& folder);
[[nodiscard]] vintrel::json::Json to_json(const WorkspaceInfo& info);
[[nodiscard]] vintrel::json::Json to_json(const PrimaryClaim& claim);

}  // namespace kelvane::workspace
