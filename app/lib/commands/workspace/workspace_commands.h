// The handlers of the project and workspace commands: projects by id (fetch, folder usage,
// primary claims, remove, reorder, rename, flag, create), opening and saving a project and
// relocating a moved folder, the sidebar's list by primary path, blank workspaces, the two path
// probes, the general workspace's description, and revealing and opening paths in other
// applications, and worktrees and project environments.
//
// Each handler reads its arguments (already checked by the dispatcher), calls one operation of
// the project registry or of the neighbours in `WorkspaceState`, and answers with the JSON form
// of the result or the error's display text. The commands that inject the application state find
// the `WorkspaceState` in it; the others (`workspace_create_blank_dir`,
// `workspace_suggest_blank_name`, `path_is_dir`, `path_is_file`, `general_workspace_info`) touch
// no registry state.
//
//   ipc::HandlerRegistry handlers;
//   workspace_commands::register_workspace_commands(handlers);
#pragma once

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::workspace_commands {

// All of the groups below.
void register_workspace_commands(ipc::HandlerRegistry& handlers);

// `workspace_get_project`, `workspace_project_folder_usage`, `workspace_primary_claims`,
// `workspace_remove_project`, `workspace_reorder_projects`, `workspace_rename_project`,
// `workspace_set_project_worktree`, `workspace_create_project`.
void register_project_commands(ipc::HandlerRegistry& handlers);

// `workspace_open`, `workspace_update_project`, `workspace_moved_folder_candidates`,
// `workspace_relocate_folder`.
void register_project_save_commands(ipc::HandlerRegistry& handlers);

// `workspace_recent`, `workspace_remove_recent`, `workspace_reorder`, `workspace_rename`,
// `workspace_set_worktree`.
void register_recent_commands(ipc::HandlerRegistry& handlers);

// `terminal_create`: a terminal opens only in an opened project's folder, the general workspace
// or a worktree folder.
void register_terminal_commands(ipc::HandlerRegistry& handlers);

// `workspace_search_files`, `workspace_list_dir`, `workspace_search_project_files`,
// `workspace_list_project_dir`, `git_diff`, `workspace_read_file`, `workspace_read_image`,
// `workspace_read_pdf`, `workspace_write_file`, `export_save_file`, `review_file_stamp`,
// `attachment_pick_paths`: a folder named by its path is browsed only inside an opened project,
// the general workspace or a worktree folder; a saved file passes the write check of its folder
// (`ensure_write_scope`); a review stamp is taken only of a file inside its folder; the attachment
// picker runs on the main loop while the command's worker waits.
void register_file_commands(ipc::HandlerRegistry& handlers);

// `git_list_commits`, `git_list_branches`, `git_is_repo`, `git_current_branch`,
// `git_repo_status`, `git_tree_statuses`, `git_gh_status`, `git_can_create_pr`: they read any
// folder they are given.
void register_git_commands(ipc::HandlerRegistry& handlers);

// `git_checkout_branch`, `git_create_branch`, `git_init_repo`, `git_commit_push`, `git_push`,
// `git_create_pr`, `git_stage_paths`, `git_stage_all`, `git_unstage_paths`, `git_unstage_all`,
// `git_restore_paths`, `git_restore_all`, `git_apply_patch_index`, `git_apply_patch_worktree`,
// `git_revert_segment_worktree`: each acts only in a folder that passes the write check of the
// session it names (`ensure_write_scope`).
void register_git_change_commands(ipc::HandlerRegistry& handlers);

// `workspace_create_blank`, `workspace_create_blank_in_parent`,
// `workspace_create_blank_in_documents`, `workspace_create_blank_dir`,
// `workspace_suggest_blank_name`, `path_is_dir`, `path_is_file`, `general_workspace_info`.
void register_blank_commands(ipc::HandlerRegistry& handlers);

// `workspace_reveal`, `workspace_open_in_app`, `workspace_open_path_in_app`,
// `workspace_open_path`, `workspace_open_targets`, `desktop_config_load`,
// `desktop_config_set_global_open_target`, `desktop_config_open_file`: a path shown in the file
// manager (any existing path) or opened in another application (only inside an opened project),
// the applications to choose from and the user's default choice.
void register_open_in_commands(ipc::HandlerRegistry& handlers);

// `workspace_create_permanent_worktree`, `worktrees_list`, `worktree_remove`,
// `environments_list`, `environment_get`, `environment_upsert`, `environment_delete`: worktrees
// through the session store (removing one runs its environment's cleanup script first), project
// environments through `environments.json`.
void register_worktree_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::workspace_commands
