// WorkspaceService: the application's one project registry, in memory and in `projects.json`.
//
// The application shell creates it once at setup and shares it (`AppState`, the chat bots). At
// creation it loads, repairs and migrates the registry (absorbing what an earlier version of the
// application wrote to the legacy `workspaces.json`, rebuilding a file that does not parse after
// copying it to its ".corrupt" name, and tying stored sessions to their projects), then saves
// both files. From then on the in-memory registry is authoritative: every operation runs its
// whole read-modify-save cycle under one mutex, and both files are replaced atomically after
// each change.
//
//   VINTREL_TRY(std::shared_ptr<WorkspaceService> service, WorkspaceService::new_default());
//   auto opened = service->open("/home/ada/app");           // Result<WorkspaceInfo, AppError>
//   auto edited = service->update_project(opened->id, std::nullopt, folders, primary,
//                                         opened->revision);
//   for (const WorkspaceInfo& project : service->recent()) show(project);
//   const ProjectScope scope = service->resolve_scope(project_id, working_dir, group_dir);
//
// Errors are the user's message texts, or the I/O or JSON error of a failed save; a refused
// request changes nothing, while after a failed save the change stays in memory and reaches the
// disk with the next successful save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "app/workspace/moved_folders.h"
#include "app/workspace/project_scope.h"
#include "app/workspace/project_store.h"
#include "app/workspace/session_store_link.h"
#include "app/workspace/workspace_views.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::workspace {

using errors::AppError;
using vintrel::Result;

struct WorkspaceServiceOptions {
  // How the registry reaches the session database (the session store's own, also for null).
  std::shared_ptr<SessionStoreLink> sessions = std::make_shared<SqliteSessionStore>();
  // Registry times are whole seconds of this clock's calendar time.
  const vintrel::Clock* clock = &vintrel::Clock::real();
};

class WorkspaceService {
 public:
  // `new_at` on the application data directory (the registry's `new`).
  [[nodiscard]] static Result<std::shared_ptr<WorkspaceService>, AppError> new_default();
  // Loads the registry kept in `dir`, creating `dir` first. Content that cannot be read or parsed
  // never fails it; creating the folder or writing a file does.
  [[nodiscard]] static Result<std::shared_ptr<WorkspaceService>, AppError>
  new_at(const std::filesystem::path& dir, WorkspaceServiceOptions options = {});

  WorkspaceService(const WorkspaceService&) = delete;
  WorkspaceService& operator=(const WorkspaceService&) = delete;

  const std::filesystem::path& projects_path() const { return projects_path_; }
  const std::filesystem::path& legacy_path() const { return legacy_path_; }

  // Opens a folder as a project: the project whose primary path it is (revived whole when hidden
  // or removed), else a new one-folder project; moved to the front of the list.
  [[nodiscard]] Result<WorkspaceInfo, AppError> open(std::string_view path);
  // A new project of `folders` with `primary` as primary folder, at the front of the list.
  [[nodiscard]] Result<WorkspaceInfo, AppError>
  create_project(std::string_view name, const std::vector<std::string>& folders,
                 std::string_view primary);
  // Renames the project (a blank name clears the display name) and, when `folders` and
  // `primary` are given, replaces its folder set, provided its revision still is
  // `expected_revision`.
  [[nodiscard]] Result<WorkspaceInfo, AppError>
  update_project(std::string_view id, std::optional<std::string> name,
                 std::optional<std::vector<std::string>> folders,
                 std::optional<std::string> primary, std::uint64_t expected_revision);
  // Marks the project removed; its record, folders and id stay.
  [[nodiscard]] Result<void, AppError> remove_project(std::string_view id);
  // Removes the project whose primary path `path` is, else remembers the path as removed.
  [[nodiscard]] Result<void, AppError> remove_recent(std::string_view path);
  // Sets the display name (a blank name clears it); an unknown id changes nothing but still saves.
  [[nodiscard]] Result<void, AppError> rename_project(std::string_view id, std::string_view name);
  // `rename_project` of the project whose primary path `path` is; nothing when there is none.
  [[nodiscard]] Result<void, AppError> rename(std::string_view path, std::string_view name);
  // Each project's sort order becomes the position of its id in `ids`, or none.
  [[nodiscard]] Result<void, AppError> reorder_projects(const std::vector<std::string>& ids);
  // `reorder_projects` with the projects of `paths`; paths without a project are left out.
  [[nodiscard]] Result<void, AppError> reorder(const std::vector<std::string>& paths);
  [[nodiscard]] Result<void, AppError> set_worktree_by_id(std::string_view id, bool flag);
  [[nodiscard]] Result<void, AppError> set_worktree(std::string_view path, bool flag);

  // The visible projects in stored order.
  [[nodiscard]] std::vector<WorkspaceInfo> recent() const;
  // The project with `id`, whatever its state.
  [[nodiscard]] std::optional<WorkspaceInfo> get_by_id(std::string_view id) const;
  // A copy of the record with `id`, whatever its state.
  [[nodiscard]] std::optional<StoredWorkspaceProject> stored_by_id(std::string_view id) const;
  // The id of the project whose primary path `path` is (normalised), whatever its state.
  [[nodiscard]] std::optional<std::string> project_id_for_path(std::string_view path) const;
  // True when the existing `path` is, or lies inside, a folder of a project that is not removed.
  [[nodiscard]] bool is_within_opened(std::string_view path) const;
  // The projects other than `ignored_id` whose primary folder one of `paths` is, in path order.
  [[nodiscard]] std::vector<PrimaryClaim>
  primary_claims(const std::vector<std::string>& paths,
                 std::optional<std::string_view> ignored_id) const;

  // The scope of a session from its stored `project_id`, `working_dir` and `group_dir`: the
  // project's folders when the id names a project record (whatever its state), else the scope
  // without project. Never fails; the lock is held only while the record is copied, and the
  // folders are tested on disk without it.
  [[nodiscard]] ProjectScope resolve_scope(std::optional<std::string_view> project_id,
                                           std::string_view working_dir,
                                           std::optional<std::string_view> group_dir) const;

  // Blank workspaces (blank_workspace.h). The first free name under `parent` (checked with
  // `validate_open_path`) for `name`. Reads no registry state.
  [[nodiscard]] static Result<std::string, AppError> suggest_blank_name(std::string_view parent,
                                                                        std::string_view name);
  // Creates an empty folder under `parent` with the first free name, exclusively, and returns its
  // canonical path; registers nothing and reads no registry state.
  [[nodiscard]] static Result<std::string, AppError> create_blank_dir(std::string_view parent,
                                                                      std::string_view name);
  // Creates `parent`/`name` (refused when something is there, also when it appears between the
  // look and the creation) and opens it as a project.
  [[nodiscard]] Result<WorkspaceInfo, AppError> create_blank(std::string_view parent,
                                                             std::string_view name);
  // `create_blank` under the first free name, trying the next one when a name was taken
  // meanwhile.
  [[nodiscard]] Result<WorkspaceInfo, AppError> create_blank_unique(std::string_view parent,
                                                                    std::string_view name);
  // The Documents folder (~/Documents) as text; "无法定位文稿目录" without a home folder.
  [[nodiscard]] static Result<std::string, AppError> default_blank_parent_dir();
  // `create_blank_unique` in the Documents folder.
  [[nodiscard]] Result<WorkspaceInfo, AppError> create_blank_in_documents(std::string_view name);

  // Moved and missing folders (moved_folders.h). Stores the git identity of every folder of a
  // project that is not removed and has none yet; returns how many were stored. Meant for a
  // background thread: libgit2 runs without the lock.
  [[nodiscard]] Result<std::size_t, AppError> record_git_roots();
  // The missing folders of visible projects that the chosen folder `path` may replace: "git"
  // matches first, then "name" matches, each group by the project's last opening, most recent
  // first. Empty when `path` already is a folder of any project.
  [[nodiscard]] Result<std::vector<MovedFolderCandidate>, AppError>
  moved_folder_candidates(std::string_view path) const;
  // Points the missing folder `folder_id` of `project_id` at `path`: a change of the folder set
  // (the revision grows), the project becomes visible and first. Every refusal leaves the
  // registry unchanged.
  [[nodiscard]] Result<RelocatedFolder, AppError>
  relocate_folder(std::string_view project_id, std::string_view folder_id, std::string_view path);

 private:
  WorkspaceService(std::filesystem::path projects_path, std::filesystem::path legacy_path,
                   ProjectStore store, const vintrel::Clock& clock);

  std::uint64_t now_seconds() const;
  // Writes `projects.json`, then, only when that worked, the legacy projection. Called with
  // `mutex_` held, or by `new_at` before the service is shared.
  [[nodiscard]] Result<void, AppError> persist(const ProjectStore& store) const;

  const std::filesystem::path projects_path_;
  const std::filesystem::path legacy_path_;
  const vintrel::Clock& clock_;

  // Owns `store_`: every operation holds it from its first read to the end of its save. The
  // registry's "workspace lock" error stands for a lock left unusable by a holder that failed
  // inside it; a std::mutex cannot be poisoned (its guard releases it on every path, an exception
  // included), so that error never arises here and the lookups need no "nothing found" fallback.
  mutable std::mutex mutex_;
  ProjectStore store_;
};

}  // namespace kelvane::workspace
