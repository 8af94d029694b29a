// Opening a folder as a project, saving an edited project, and pointing a moved folder at its new
// place. These keep the stored sessions in step with the project's folders: a save never drops a
// folder that sessions still work in unless all of them belong to this project and follow the new
// primary folder, and no folder changes while one of the project's sessions runs a turn.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/workspace/moved_folders.h"
#include "app/workspace/store_paths.h"
#include "app/workspace/workspace_views.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/log.h"

namespace kelvane::workspace_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::Err;
using vintrel::json::Json;
using workspace::WorkspaceFolderInfo;
using workspace::WorkspaceInfo;

constexpr vintrel::i18n::UiText kRunActive{vintrel::i18n::TextKey::ProjectRunActive};
constexpr vintrel::i18n::UiText kSaveNotFound{vintrel::i18n::TextKey::SaveUnknownProject};
constexpr vintrel::i18n::UiText kFolderInUsePrefix{vintrel::i18n::TextKey::FolderInUsePrefix};
constexpr vintrel::i18n::UiText kFolderInUseMiddle{vintrel::i18n::TextKey::FolderInUseMiddle};
constexpr vintrel::i18n::UiText kFolderInUseSuffix{vintrel::i18n::TextKey::FolderInUseSuffix};
constexpr vintrel::i18n::UiText kSavedButNotMoved{vintrel::i18n::TextKey::SavedButNotMoved};
constexpr vintrel::i18n::UiText kLinkedButNotMoved{vintrel::i18n::TextKey::LinkedButNotMoved};

constexpr std::string_view kRelocateComponent = "project-relocate";
constexpr std::string_view kUpdateAction = "project_update";
constexpr std::string_view kReasonRunActive = "run_active";
constexpr std::string_view kReasonNotFound = "not_found";
constexpr std::string_view kReasonFolderInUse = "folder_in_use";

std::chrono::milliseconds since(const WorkspaceState& state, vintrel::TimePoint started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(state.clock().now() - started);
}

std::vector<std::string> folder_paths(const WorkspaceInfo& project) {
  std::vector<std::string> paths;
  paths.reserve(project.folders.size());
  for (const WorkspaceFolderInfo& folder : project.folders) paths.push_back(folder.path);
  return paths;
}

// Whether a session of the project runs a turn or is being started, or the failure to list them.
vintrel::Result<bool, std::string> project_is_busy(WorkspaceState& state,
                                                   std::string_view project_id) {
  auto ids = state.sessions().session_ids_of_project(project_id);
  if (!ids) return Err(ids.error().display());
  return state.agents().any_turn_running_in(*ids);
}

// "[project-relocate] N 个任务 FROM → TO".
void log_relocation(std::uint64_t moved, std::string_view from, std::string_view to) {
  vintrel::log::line(kRelocateComponent, std::to_string(moved) + " 个任务 " + std::string(from) +
                                             " → " + std::string(to));
}

Outcome open(Call& call, WorkspaceState& state) {
  const std::string& path = call.args.get<std::string>("path");
  const std::vector<WorkspaceInfo> recent = state.workspace().recent();
  const bool is_new = std::none_of(recent.begin(), recent.end(),
                                   [&](const WorkspaceInfo& known) { return known.path == path; });
  const vintrel::TimePoint started = state.clock().now();
  auto opened = state.workspace().open(path);
  if (!opened) return failed(opened.error());
  state.events().project_open(is_new, folder_paths(*opened), since(state, started));
  state.agents().warm_mcp(opened->path);
  state.git_roots().request();
  return workspace::to_json(*opened);
}

// The folders of `project` that the saved folder list no longer names.
std::vector<WorkspaceFolderInfo> dropped_folders(const WorkspaceInfo& project,
                                                 const std::vector<std::string>& kept_paths) {
  std::vector<std::string> kept;
  kept.reserve(kept_paths.size());
  for (const std::string& path : kept_paths)
    kept.push_back(workspace::normalize_path_for_store(path));
  std::vector<WorkspaceFolderInfo> dropped;
  for (const WorkspaceFolderInfo& folder : project.folders) {
    if (std::find(kept.begin(), kept.end(), folder.path) == kept.end()) dropped.push_back(folder);
  }
  return dropped;
}

Outcome update_project(Call& call, WorkspaceState& state) {
  const vintrel::TimePoint started = state.clock().now();
  const std::string& project_id = call.args.get<std::string>("projectId");
  const auto* folders = call.args.find<std::vector<std::string>>("folderPaths");
  const std::string* primary = call.args.find<std::string>("primaryPath");
  const std::string* name = call.args.find<std::string>("name");

  std::vector<std::string> reported;
  if (folders != nullptr) {
    reported = *folders;
  } else if (const auto current = state.workspace().get_by_id(project_id)) {
    reported = folder_paths(*current);
  }
  const auto deny = [&](std::string_view reason, std::string text) -> Outcome {
    state.events().project_edit_denied(kUpdateAction, reported, since(state, started), reason);
    return Err(std::move(text));
  };

  // Without a folder list the save renames only: no session can lose its folder, so neither
  // running turns nor folder use are checked.
  workspace::RelocationPlan relocations;
  if (folders != nullptr) {
    auto busy = project_is_busy(state, project_id);
    if (!busy) return Err(std::move(busy).error());
    if (*busy) return deny(kReasonRunActive, std::string(kRunActive));

    const auto project = state.workspace().get_by_id(project_id);
    if (!project) return deny(kReasonNotFound, std::string(kSaveNotFound));
    relocations =
        workspace::plan_missing_folder_relocations(*project, *folders, primary ? *primary : "");
    for (const WorkspaceFolderInfo& folder : dropped_folders(*project, *folders)) {
      auto total = state.sessions().count_sessions_using_dir(folder.path);
      if (!total) return failed(total.error());
      std::uint64_t movable = 0;
      const bool follows = std::any_of(relocations.begin(), relocations.end(),
                                       [&](const auto& pair) { return pair.first == folder.path; });
      if (follows) {
        auto own = state.sessions().count_project_sessions_using_dir(project_id, folder.path);
        if (!own) return failed(own.error());
        movable = *own;
      }
      if (*total > movable) {
        return deny(kReasonFolderInUse, std::string(kFolderInUsePrefix) + folder.name +
                                            std::string(kFolderInUseMiddle) +
                                            std::to_string(*total - movable) +
                                            std::string(kFolderInUseSuffix));
      }
    }
  }

  auto saved = state.workspace().update_project(
      project_id, name ? std::optional<std::string>(*name) : std::nullopt,
      folders ? std::optional<std::vector<std::string>>(*folders) : std::nullopt,
      primary ? std::optional<std::string>(*primary) : std::nullopt,
      call.args.get<std::uint64_t>("expectedRevision"));
  state.events().project_edit_outcome(kUpdateAction, reported, since(state, started),
                                      saved ? std::nullopt
                                            : std::optional<std::string>(saved.error().display()));
  if (!saved) return failed(saved.error());

  // The project stays saved whatever happens here: the sessions moved so far stay moved, and the
  // error says that the rest did not follow.
  for (const auto& [from, to] : relocations) {
    auto moved = state.sessions().relocate_project_dir(project_id, from, to);
    if (!moved) return Err(std::string(kSavedButNotMoved) + moved.error().display());
    log_relocation(*moved, from, to);
  }
  state.git_roots().request();
  return workspace::to_json(*saved);
}

Outcome moved_folder_candidates(Call& call, WorkspaceState& state) {
  // The handler already runs on a worker of the async run time, which is where the blocking
  // look-up (libgit2 on every candidate folder) belongs; it never holds the dispatching thread.
  auto candidates = state.workspace().moved_folder_candidates(call.args.get<std::string>("path"));
  if (!candidates) return failed(candidates.error());
  return json_list(*candidates);
}

Outcome relocate_folder(Call& call, WorkspaceState& state) {
  const std::string& project_id = call.args.get<std::string>("projectId");
  const std::string& folder_id = call.args.get<std::string>("folderId");
  auto busy = project_is_busy(state, project_id);
  if (!busy) return Err(std::move(busy).error());
  if (*busy) return Err(std::string(kRunActive));

  auto relocated = state.workspace().relocate_folder(project_id, folder_id,
                                                     call.args.get<std::string>("newPath"));
  if (!relocated) return failed(relocated.error());
  const std::string new_path = gui::new_path_of(relocated->project, folder_id);
  auto moved =
      state.sessions().relocate_project_dir(project_id, relocated->previous_path, new_path);
  if (!moved) return Err(std::string(kLinkedButNotMoved) + moved.error().display());
  log_relocation(*moved, relocated->previous_path, "新位置");
  return workspace::to_json(relocated->project);
}

}  // namespace

void register_project_save_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("workspace_open", with_state(open));
  (void)handlers.add("workspace_update_project", with_state(update_project));
  (void)handlers.add("workspace_moved_folder_candidates", with_state(moved_folder_candidates));
  (void)handlers.add("workspace_relocate_folder", with_state(relocate_folder));
}

}  // namespace kelvane::workspace_commands
