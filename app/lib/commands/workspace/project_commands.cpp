// The project commands that address a project by its id.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/workspace/workspace_views.h"

namespace kelvane::workspace_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;
using workspace::WorkspaceInfo;

constexpr std::string_view kProjectCreateAction = "project_create";

Outcome get_project(Call& call, WorkspaceState& state) {
  const auto project = state.workspace().get_by_id(call.args.get<std::string>("projectId"));
  if (!project) return Json(nullptr);
  return workspace::to_json(*project);
}

Outcome project_folder_usage(Call& call, WorkspaceState& state) {
  const auto project = state.workspace().get_by_id(call.args.get<std::string>("projectId"));
  if (!project) return Json::array();
  auto usage = gui::project_folder_usage(project->folders, [&](std::string_view folder) {
    return state.sessions().count_sessions_using_dir(folder);
  });
  if (!usage) return vintrel::Err(std::move(usage).error());
  return json_list(*usage);
}

Outcome primary_claims(Call& call, WorkspaceState& state) {
  const std::string* excluded = call.args.find<std::string>("excludeProjectId");
  return json_list(state.workspace().primary_claims(
      call.args.get<std::vector<std::string>>("paths"),
      excluded ? std::optional<std::string_view>(*excluded) : std::nullopt));
}

Outcome remove_project(Call& call, WorkspaceState& state) {
  return null_or_error(state.workspace().remove_project(call.args.get<std::string>("projectId")));
}

Outcome reorder_projects(Call& call, WorkspaceState& state) {
  return null_or_error(
      state.workspace().reorder_projects(call.args.get<std::vector<std::string>>("projectIds")));
}

Outcome rename_project(Call& call, WorkspaceState& state) {
  return null_or_error(state.workspace().rename_project(call.args.get<std::string>("projectId"),
                                                        call.args.get<std::string>("name")));
}

Outcome set_project_worktree(Call& call, WorkspaceState& state) {
  return null_or_error(state.workspace().set_worktree_by_id(call.args.get<std::string>("projectId"),
                                                            call.args.get<bool>("isWorktree")));
}

// The shell's `create_project_with_telemetry`: the outcome is recorded for a failure too, and
// only a created project starts the git-roots recording.
Outcome create_project(Call& call, WorkspaceState& state) {
  const vintrel::TimePoint started = state.clock().now();
  const auto& folders = call.args.get<std::vector<std::string>>("folderPaths");
  auto created = state.workspace().create_project(call.args.get<std::string>("name"), folders,
                                                  call.args.get<std::string>("primaryPath"));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock().now() - started);
  state.events().project_edit_outcome(
      kProjectCreateAction, folders, elapsed,
      created ? std::nullopt : std::optional<std::string>(created.error().display()));
  if (!created) return failed(created.error());
  state.git_roots().request();
  return workspace::to_json(*created);
}

}  // namespace

void register_project_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("workspace_get_project", with_state(get_project));
  (void)handlers.add("workspace_project_folder_usage", with_state(project_folder_usage));
  (void)handlers.add("workspace_primary_claims", with_state(primary_claims));
  (void)handlers.add("workspace_remove_project", with_state(remove_project));
  (void)handlers.add("workspace_reorder_projects", with_state(reorder_projects));
  (void)handlers.add("workspace_rename_project", with_state(rename_project));
  (void)handlers.add("workspace_set_project_worktree", with_state(set_project_worktree));
  (void)handlers.add("workspace_create_project", with_state(create_project));
}

}  // namespace kelvane::workspace_commands
