// The sidebar's commands, which address a project by the path of its primary folder as the front
// end holds it; the registry matches that path after its stored-path normalisation.

#include <string>
#include <vector>

#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/workspace/workspace_views.h"

namespace kelvane::workspace_commands {
namespace {

using ipc::Call;
using ipc::Outcome;

Outcome recent(Call&, WorkspaceState& state) {
  return json_list(state.workspace().recent());
}

Outcome remove_recent(Call& call, WorkspaceState& state) {
  return null_or_error(state.workspace().remove_recent(call.args.get<std::string>("path")));
}

Outcome reorder(Call& call, WorkspaceState& state) {
  return null_or_error(state.workspace().reorder(call.args.get<std::vector<std::string>>("paths")));
}

Outcome rename(Call& call, WorkspaceState& state) {
  return null_or_error(state.workspace().rename(call.args.get<std::string>("path"),
                                                call.args.get<std::string>("name")));
}

Outcome set_worktree(Call& call, WorkspaceState& state) {
  return null_or_error(state.workspace().set_worktree(call.args.get<std::string>("path"),
                                                      call.args.get<bool>("isWorktree")));
}

}  // namespace

void register_recent_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("workspace_recent", with_state(recent));
  (void)handlers.add("workspace_remove_recent", with_state(remove_recent));
  (void)handlers.add("workspace_reorder", with_state(reorder));
  (void)handlers.add("workspace_rename", with_state(rename));
  (void)handlers.add("workspace_set_worktree", with_state(set_worktree));
}

void register_workspace_commands(ipc::HandlerRegistry& handlers) {
  register_project_commands(handlers);
  register_project_save_commands(handlers);
  register_recent_commands(handlers);
  register_blank_commands(handlers);
  register_file_commands(handlers);
  register_git_commands(handlers);
  register_git_change_commands(handlers);
  register_terminal_commands(handlers);
  register_open_in_commands(handlers);
  register_worktree_commands(handlers);
}

}  // namespace kelvane::workspace_commands
