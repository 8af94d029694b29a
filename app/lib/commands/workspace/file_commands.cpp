// The file browser's and quick open's commands (a project's file opened in an application too),
// the change view's diff and its reading and saving
// of one workspace file, and the saving of an exported text.
//
// Each runs its file-system work as one job of the shared blocking pool and waits for it; a job
// that fails answers the pool's description of the failure (the diff and the export with their
// own prefixes). What reads a named folder's files reads only where the user works, as the file
// browser does: a diff's session files and a preview are file contents as much as a listing is.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/file_search/file_search.h"
#include "app/frontend_events/event_names.h"
#include "app/git_ops/diff_json.h"
#include "app/git_ops/diff_scope.h"
#include "app/git_ops/git_diff.h"
#include "app/git_ops/workspace_files.h"
#include "app/git_ops/workspace_path.h"
#include "app/lib/command_helpers/blocking_job.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/commands/project_services/attachment_picker.h"
#include "app/lib/commands/workspace/git_jobs.h"
#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/platform/app_handle.h"
#include "app/review/file_stamp.h"
#include "app/platform/save_choices.h"
#include "app/workspace_launcher/open_target.h"
#include "app/workspace_launcher/workspace_launcher.h"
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
constexpr vintrel::i18n::UiText kExportPathNotChosen{vintrel::i18n::TextKey::ExportPathNotChosen};

// "workspace_read_file 任务失败：": what the description of a job that failed itself follows.
std::string task_failure_prefix(const Call& call) {
  return std::string(call.spec.name) + " 任务失败：";
}

template <class T>
Outcome list_or_error(vintrel::Result<std::vector<T>, std::string> listed) {
  if (!listed) return Err(std::move(listed).error());
  return json_list(*listed);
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
  if (!gui::is_where_the_user_works(state.workspace(), dir)) {
    return Err(std::string(kBrowseDirOutOfScope));
  }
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

// Quick open's early results: the first batch of a project search goes to the page that asked, as
// "workspace-search-first-batch" with the search's project and generation, while the walks go on;
// the command's answer follows when they end.
Outcome search_project_files(Call& call, WorkspaceState& state) {
  const std::string project_id = text_arg(call, "projectId");
  const std::string query = text_arg(call, "query");
  const std::uint64_t generation = call.args.get<std::uint64_t>("generation");
  VINTREL_TRY(platform::PlatformWindow* const window, platform::platform_window_of(call));
  file_search::FirstBatch first_batch =
      [&platform = window->platform(), label = std::string(window->label()), project_id,
       generation](const std::vector<file_search::ProjectFileRef>& results) {
        (void)platform.emit_to(label, frontend_events::kWorkspaceSearchFirstBatch,
                               Json{{"generation", generation},
                                    {"project_id", project_id},
                                    {"results", json_list(results)}});
      };
  workspace::WorkspaceService& workspace = state.workspace();
  auto outcome = commands::run_blocking_job(
      [&workspace, project_id, query, generation, first_batch = std::move(first_batch)]()
          -> vintrel::Result<file_search::ProjectSearchOutcome, std::string> {
        auto browse = gui::project_browse_roots(workspace, project_id);
        if (!browse) return Err(std::move(browse).error());
        const auto marker = file_search::begin_generation(project_id, generation);
        file_search::ProjectSearchOutcome found =
            file_search::search_project(browse->roots, query, generation, marker, first_batch);
        // A superseded search keeps the outcome as the search produced it.
        if (!found.cancelled) found.unavailable_folders = std::move(browse->unavailable);
        return found;
      },
      "");
  if (!outcome) return Err(std::move(outcome).error());
  return to_json(*outcome);
}

// The reachable folder `folder_id` of the registered project `project_id`.
vintrel::Result<file_search::SearchRoot, std::string>
project_folder(workspace::WorkspaceService& workspace, const std::string& project_id,
               const std::string& folder_id) {
  auto browse = gui::project_browse_roots(workspace, project_id);
  if (!browse) return Err(std::move(browse).error());
  return file_search::root_by_id(browse->roots, folder_id);
}

Outcome list_project_dir(Call& call, WorkspaceState& state) {
  const std::string project_id = text_arg(call, "projectId");
  const std::string folder_id = text_arg(call, "folderId");
  const std::string path = optional_text_arg(call, "path");
  workspace::WorkspaceService& workspace = state.workspace();
  return list_or_error(commands::run_blocking_job(
      [&workspace, project_id, folder_id,
       path]() -> vintrel::Result<std::vector<file_search::ProjectFileRef>, std::string> {
        VINTREL_TRY(const file_search::SearchRoot root,
                    project_folder(workspace, project_id, folder_id));
        return file_search::list_project_dir(root, path);
      },
      ""));
}

// Resolves the path inside the project's folder on the pool, then hands it to the application on
// the command's own task.
Outcome open_project_path(Call& call, WorkspaceState& state) {
  VINTREL_TRY(const workspace_launcher::WorkspaceOpenTarget target,
              call.args.decode<workspace_launcher::WorkspaceOpenTarget>("target"));
  const std::string project_id = text_arg(call, "projectId");
  const std::string folder_id = text_arg(call, "folderId");
  const std::string path = text_arg(call, "path");
  workspace::WorkspaceService& workspace = state.workspace();
  auto resolved = commands::run_blocking_job(
      [&workspace, project_id, folder_id, path]() -> vintrel::Result<stdfs::path, std::string> {
        VINTREL_TRY(const file_search::SearchRoot root,
                    project_folder(workspace, project_id, folder_id));
        return file_search::resolve_within_root(root.path, path);
      },
      "");
  if (!resolved) return Err(std::move(resolved).error());
  if (auto opened = workspace_launcher::open_path_in_app(*resolved, target); !opened) {
    return Err(opened.error());
  }
  return Json(nullptr);
}

Outcome diff(Call& call, WorkspaceState& state) {
  const std::string dir = text_arg(call, "workingDir");
  std::vector<git_ops::SessionFile> session_files;
  if (call.args.has("sessionFiles")) {
    auto files = call.args.decode<std::vector<git_ops::SessionFile>>("sessionFiles");
    if (!files) return Err(std::move(files).error());
    session_files = std::move(*files);
  }
  git_ops::DiffScope scope;
  if (call.args.has("scope")) {
    auto given = call.args.decode<git_ops::DiffScope>("scope");
    if (!given) return Err(std::move(given).error());
    scope = std::move(*given);
  }
  if (auto allowed = ensure_browsable(state, dir); !allowed) return Err(allowed.error());
  return run_answer_job(
      [dir, session_files, scope] {
        return value_or_text(git_ops::compute_diff(dir, session_files, scope));
      },
      task_failure_prefix(call));
}

// A preview command: `read` of the folder and the path, as one pool job.
template <class Read>
StateHandler preview_command(Read read) {
  return [read](Call& call, WorkspaceState& state) -> Outcome {
    const std::string dir = text_arg(call, "workingDir");
    const std::string path = text_arg(call, "path");
    if (auto allowed = ensure_browsable(state, dir); !allowed) return Err(allowed.error());
    return run_answer_job([read, dir, path] { return value_or_text(read(dir, path)); },
                          task_failure_prefix(call));
  };
}

Outcome write_file(Call& call, WorkspaceState& state) {
  const std::string dir = text_arg(call, "workingDir");
  const std::string path = text_arg(call, "path");
  const std::string content = text_arg(call, "content");
  if (auto allowed = ensure_write_scope(call, state, dir); !allowed) return Err(allowed.error());
  return run_answer_job(
      [dir, path, content] {
        return null_or_text(git_ops::write_workspace_file(dir, path, content));
      },
      task_failure_prefix(call));
}

// The stamp of a file of the folder for the review view, or the empty text: for an absolute path,
// a path with "..", a link that leads out of the folder, or a file that cannot be read.
std::string review_stamp(const std::string& dir, const std::string& path) {
  if (path.starts_with('/')) return {};
  for (const auto& part : stdfs::path(path)) {
    if (part == "..") return {};
  }
  const std::optional<stdfs::path> file = git_ops::resolve_in_workspace(dir, path);
  if (!file) return {};
  return review::file_stamp(*file);
}

Outcome review_file_stamp(Call& call) {
  const std::string dir = text_arg(call, "workingDir");
  const std::string path = text_arg(call, "path");
  return run_answer_job([dir, path] { return JobAnswer(Json(review_stamp(dir, path))); },
                        task_failure_prefix(call));
}

// The picker runs on the main loop; this worker only waits for its answer.
Outcome attachment_pick_paths(Call& call) {
  auto window = platform::platform_window_of(call);
  if (!window) return Err(window.error());
  auto picked = project_services::pick_attachment_paths_on_main((*window)->platform(),
                                                                vintrel::Clock::real());
  if (!picked) return Err(std::move(picked).error());
  return std::move(picked).value();
}

// Writes the whole text in place of whatever the path held, through a fresh file renamed over
// it, so a failed write never leaves half an export behind. The page names the path, but only
// one the user chose in the save dialog is written: after the two guards, the export takes that
// choice, before any folder is made.
vintrel::Result<void, std::string> save_export(const std::string& path,
                                               const std::string& contents) {
  if (path.empty() || path.front() != '/') return Err(std::string(kExportPathNotAbsolute));
  if (contents.size() > kMaxExportBytes) return Err(std::string(kExportTooLarge));
  if (!platform::SaveChoices::process().take(path)) return Err(std::string(kExportPathNotChosen));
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

}  // namespace

void register_file_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("workspace_search_files", with_state(search_files));
  (void)handlers.add("workspace_list_dir", with_state(list_dir));
  (void)handlers.add("workspace_search_project_files", with_state(search_project_files));
  (void)handlers.add("workspace_list_project_dir", with_state(list_project_dir));
  (void)handlers.add("workspace_open_project_path", with_state(open_project_path));
  (void)handlers.add("git_diff", with_state(diff));
  (void)handlers.add("workspace_read_file",
                     with_state(preview_command(git_ops::read_workspace_file)));
  (void)handlers.add("workspace_read_image",
                     with_state(preview_command(git_ops::read_workspace_image)));
  (void)handlers.add("workspace_read_pdf",
                     with_state(preview_command(git_ops::read_workspace_pdf)));
  (void)handlers.add("workspace_write_file", with_state(write_file));
  (void)handlers.add("export_save_file", export_save_file);
  (void)handlers.add("review_file_stamp", review_file_stamp);
  (void)handlers.add("attachment_pick_paths", attachment_pick_paths);
}

}  // namespace kelvane::workspace_commands
