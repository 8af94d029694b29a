// The file browser's and quick open's commands, the restore of chosen paths from git and the
// saving of an exported text.
//
// Each runs its file-system work as one job of the shared blocking pool and waits for it; a job
// that fails answers the pool's description of the failure (the git restore and the export with
// their own prefixes).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/ai_labels/aigc_label.h"
#include "app/file_search/file_search.h"
#include "app/general_workspace/general_workspace.h"
#include "app/git_ops/git_program.h"
#include "app/git_ops/restore.h"
#include "app/lib/command_helpers/blocking_job.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/sessions/session_service.h"
#include "engine/capabilities/fs.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"

namespace kelvane::workspace_commands {
namespace {

namespace stdfs = std::filesystem;
using ipc::Call;
using ipc::Outcome;
using vintrel::Err;
using vintrel::json::Json;

constexpr vintrel::i18n::UiText kBrowseDirOutOfScope{vintrel::i18n::TextKey::BrowseDirOutOfScope};
constexpr std::size_t kMaxExportBytes = 16 * 1024 * 1024;
constexpr std::string_view kExportPathNotAbsolute = "导出路径必须是绝对路径";
constexpr std::string_view kExportTooLarge = "导出内容过大";
constexpr std::string_view kCreateDirFailed = "创建目录失败：";
constexpr std::string_view kWriteFailed = "写入失败：";
constexpr std::string_view kExportJobFailed = "export_save_file 任务失败：";
constexpr std::string_view kRestoreJobFailed = "git_restore_paths 失败：";

template <class T>
Outcome list_or_error(vintrel::Result<std::vector<T>, std::string> listed) {
  if (!listed) return Err(std::move(listed).error());
  return json_list(*listed);
}

const std::string& text_arg(const Call& call, std::string_view key) {
  return call.args.get<std::string>(key);
}

std::string optional_text_arg(const Call& call, std::string_view key) {
  const std::string* given = call.args.find<std::string>(key);
  return given != nullptr ? *given : std::string();
}

// A folder the front end names by its path is browsed only where the user works: inside an
// opened project's folder, the general workspace or a worktree folder ("~" is the home folder,
// held to the same rule).
vintrel::Result<void, std::string> ensure_browsable(WorkspaceState& state,
                                                    std::string_view working_dir) {
  std::string dir(working_dir);
  if (dir == "~") {
    const char* home = std::getenv("HOME");
    if (home != nullptr) dir = home;
  }
  const bool allowed = state.workspace().is_within_opened(dir) ||
                       general_workspace::is_within_general_workspace(dir) ||
                       gui::is_within_worktree_roots(dir);
  if (!allowed) return Err(std::string(kBrowseDirOutOfScope));
  return {};
}

Outcome search_files(Call& call, WorkspaceState& state) {
  const std::string dir = text_arg(call, "workingDir");
  const std::string query = text_arg(call, "query");
  if (auto allowed = ensure_browsable(state, dir); !allowed) return Err(allowed.error());
  return list_or_error(
      commands::run_blocking_job([dir, query] { return file_search::search(dir, query); }, ""));
}

Outcome list_dir(Call& call, WorkspaceState& state) {
  const std::string dir = text_arg(call, "workingDir");
  const std::string path = optional_text_arg(call, "path");
  if (auto allowed = ensure_browsable(state, dir); !allowed) return Err(allowed.error());
  return list_or_error(
      commands::run_blocking_job([dir, path] { return file_search::list_dir(dir, path); }, ""));
}

Outcome search_project_files(Call& call, WorkspaceState& state) {
  const std::string project_id = text_arg(call, "projectId");
  const std::string query = text_arg(call, "query");
  const std::uint64_t generation = call.args.get<std::uint64_t>("generation");
  workspace::WorkspaceService& workspace = state.workspace();
  auto outcome = commands::run_blocking_job(
      [&workspace, project_id, query,
       generation]() -> vintrel::Result<file_search::ProjectSearchOutcome, std::string> {
        auto browse = gui::project_browse_roots(workspace, project_id);
        if (!browse) return Err(std::move(browse).error());
        const auto marker = file_search::begin_generation(project_id, generation);
        file_search::ProjectSearchOutcome found =
            file_search::search_project(browse->roots, query, generation, marker);
        // A superseded search keeps the outcome as the search produced it.
        if (!found.cancelled) found.unavailable_folders = std::move(browse->unavailable);
        return found;
      },
      "");
  if (!outcome) return Err(std::move(outcome).error());
  return to_json(*outcome);
}

Outcome list_project_dir(Call& call, WorkspaceState& state) {
  const std::string project_id = text_arg(call, "projectId");
  const std::string folder_id = text_arg(call, "folderId");
  const std::string path = optional_text_arg(call, "path");
  workspace::WorkspaceService& workspace = state.workspace();
  return list_or_error(commands::run_blocking_job(
      [&workspace, project_id, folder_id,
       path]() -> vintrel::Result<std::vector<file_search::ProjectFileRef>, std::string> {
        auto browse = gui::project_browse_roots(workspace, project_id);
        if (!browse) return Err(std::move(browse).error());
        auto root = file_search::root_by_id(browse->roots, folder_id);
        if (!root) return Err(std::move(root).error());
        return file_search::list_project_dir(*root, path);
      },
      ""));
}

// Writes the whole text in place of whatever the path held, through a fresh file renamed over
// it, so a failed write never leaves half an export behind.
vintrel::Result<void, std::string> save_export(const std::string& path,
                                               const std::string& contents) {
  if (path.empty() || path.front() != '/') return Err(std::string(kExportPathNotAbsolute));
  if (contents.size() > kMaxExportBytes) return Err(std::string(kExportTooLarge));
  const stdfs::path target(path);
  const stdfs::path parent = target.parent_path();
  std::error_code error;
  if (!parent.empty() && !stdfs::exists(parent, error)) {
    stdfs::create_directories(parent, error);
    if (error) return Err(std::string(kCreateDirFailed) + error.message());
  }
  if (stdfs::is_directory(target, error)) {
    return Err(std::string(kWriteFailed) +
               std::make_error_code(std::errc::is_a_directory).message());
  }
  auto written = vintrel::capabilities::fs::atomic_replace(
      target, contents, vintrel::capabilities::fs::existing_attributes(target));
  if (!written) return Err(std::string(kWriteFailed) + written.error().message());
  return {};
}

Outcome export_save_file(Call& call) {
  const std::string path = text_arg(call, "path");
  const std::string contents = text_arg(call, "contents");
  auto saved = commands::run_blocking_job([path, contents] { return save_export(path, contents); },
                                          kExportJobFailed);
  if (!saved) return Err(std::move(saved).error());
  return Json(nullptr);
}

Outcome restore_paths(Call& call, WorkspaceState& state) {
  std::optional<std::string> session_id;
  if (const auto* given = call.args.find<std::string>("sessionId")) session_id = *given;
  const std::string dir = text_arg(call, "workingDir");
  const std::vector<std::string> paths = call.args.get<std::vector<std::string>>("paths");
  const bool* sidecars = call.args.find<bool>("includeAigcSidecars");
  const bool include_sidecars = sidecars != nullptr && *sidecars;

  auto sessions = sessions::SessionService::open_default();
  if (!sessions) return failed(sessions.error());
  auto allowed =
      gui::ensure_write_dir_in_session_scope(*sessions, state.workspace(), session_id, dir);
  if (!allowed) return Err(std::move(allowed).error());

  auto restored = commands::run_blocking_job(
      [dir, paths, include_sidecars]() -> vintrel::Result<void, std::string> {
        const std::vector<std::string> listed =
            include_sidecars ? ai_labels::with_existing_sidecars(dir, paths) : paths;
        const git_ops::GitProgramRunner git;
        auto done = git_ops::restore_worktree_paths(dir, listed, git);
        if (!done) return Err(done.error().display());
        return {};
      },
      kRestoreJobFailed);
  if (!restored) return Err(std::move(restored).error());
  return Json(nullptr);
}

}  // namespace

void register_file_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("workspace_search_files", with_state(search_files));
  (void)handlers.add("workspace_list_dir", with_state(list_dir));
  (void)handlers.add("workspace_search_project_files", with_state(search_project_files));
  (void)handlers.add("workspace_list_project_dir", with_state(list_project_dir));
  (void)handlers.add("export_save_file", export_save_file);
  (void)handlers.add("git_restore_paths", with_state(restore_paths));
}

}  // namespace kelvane::workspace_commands
