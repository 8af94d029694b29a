#include "app/workspace/workspace_views.h"

#include "app/workspace/folder_rules.h"
#include "engine/toolkit/json.h"

namespace kelvane::workspace {

using vintrel::json::Json;
using vintrel::json::or_null;

WorkspaceInfo project_to_info(const StoredWorkspaceProject& project) {
  const StoredWorkspaceFolder* primary = project.primary();
  WorkspaceInfo info{
      .id = project.id,
      .path = project.primary_path(),
      .name = project.name,
      .last_opened_at = project.last_opened_at,
      .added_at = project.added_at,
      .display_name = project.display_name,
      .sort_order = project.sort_order,
      .is_worktree = project.is_permanent_worktree,
      .primary_folder_id = primary ? primary->id : project.primary_folder_id,
      .revision = project.revision,
  };
  for (const StoredWorkspaceFolder& folder : project.folders) {
    const bool is_primary = primary != nullptr && folder.id == primary->id;
    info.folders.push_back(WorkspaceFolderInfo{
        .id = folder.id,
        .path = folder.path,
        .name = folder.name,
        .added_at = folder.added_at,
        .available = workspace_path_is_accessible(folder.path),
        .is_primary = is_primary,
    });
    if (is_primary) info.available = info.folders.back().available;
  }
  return info;
}

Json to_json(const WorkspaceFolderInfo& folder) {
  Json object = Json::object();
  object["id"] = folder.id;
  object["path"] = folder.path;
  object["name"] = folder.name;
  object["added_at"] = folder.added_at;
  object["available"] = folder.available;
  object["is_primary"] = folder.is_primary;
  return object;
}

Json to_json(const WorkspaceInfo& info) {
  Json folders = Json::array();
  for (const WorkspaceFolderInfo& folder : info.folders) folders.push_back(to_json(folder));
  Json object = Json::object();
  object["id"] = info.id;
  object["path"] = info.path;
  object["name"] = info.name;
  object["last_opened_at"] = info.last_opened_at;
  object["added_at"] = info.added_at;
  object["display_name"] = or_null(info.display_name);
  object["sort_order"] = or_null(info.sort_order);
  object["is_worktree"] = info.is_worktree;
  object["folders"] = std::move(folders);
  object["primary_folder_id"] = info.primary_folder_id;
  object["available"] = info.available;
  object["revision"] = info.revision;
  return object;
}

Json to_json(const PrimaryClaim& claim) {
  Json object = Json::object();
  object["path"] = claim.path;
  object["project_id"] = claim.project_id;
  object["project_name"] = claim.project_name;
  object["visible"] = claim.visible;
  return object;
}

}  // namespace kelvane::workspace
