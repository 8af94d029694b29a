// Blank workspaces (a free name, a new folder, a new project of it), the two path probes and the
// description of the general workspace.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/general_workspace/general_workspace.h"
#include "app/lib/command_helpers/blocking_job.h"
#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/ui_preferences/ui_preferences.h"
#include "app/workspace/workspace_service.h"
#include "app/workspace/workspace_views.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::workspace_commands {
namespace {

namespace stdfs = std::filesystem;
using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;
using workspace::WorkspaceService;

Outcome project_or_error(const vintrel::Result<workspace::WorkspaceInfo, errors::AppError>& made) {
  if (!made) return failed(made.error());
  return workspace::to_json(*made);
}

Outcome text_or_error(const vintrel::Result<std::string, errors::AppError>& made) {
  if (!made) return failed(made.error());
  return Json(*made);
}

Outcome create_blank(Call& call, WorkspaceState& state) {
  return project_or_error(state.workspace().create_blank_unique(
      call.args.get<std::string>("parentDir"), call.args.get<std::string>("name")));
}

Outcome create_blank_in_documents(Call& call, WorkspaceState& state) {
  return project_or_error(
      state.workspace().create_blank_in_documents(call.args.get<std::string>("name")));
}

Outcome create_blank_dir(Call& call) {
  return text_or_error(WorkspaceService::create_blank_dir(call.args.get<std::string>("parentDir"),
                                                          call.args.get<std::string>("name")));
}

Outcome suggest_blank_name(Call& call) {
  return text_or_error(WorkspaceService::suggest_blank_name(call.args.get<std::string>("parentDir"),
                                                            call.args.get<std::string>("name")));
}

// The path text is tested as given (relative to the working directory when relative), following
// links; every error answers false. A NUL byte cannot be part of a file-system path: the system
// call would see only the text before it and answer for another path, so such a text names
// nothing.
template <bool (*Probe)(const stdfs::path&, std::error_code&)>
Outcome probe_path(Call& call) {
  const std::string& path = call.args.get<std::string>("path");
  if (path.empty() || path.find('\0') != std::string::npos) return Json(false);
  std::error_code error;
  return Json(Probe(stdfs::path(path), error) && !error);
}

bool is_directory(const stdfs::path& path, std::error_code& error) {
  return stdfs::is_directory(path, error);
}

bool is_regular_file(const stdfs::path& path, std::error_code& error) {
  return stdfs::is_regular_file(path, error);
}

// The default and the current base of the general workspace (the current one created when
// missing), and whether the user chose the current one. A custom folder that cannot be created
// fails the command rather than falling back to the default, so the user sees why.
Outcome general_workspace_info(Call&) {
  // The base lookups may create folders and read the preferences file: a job of the pool.
  return commands::run_blocking_job(
      []() -> Outcome {
        auto default_root = general_workspace::default_general_workspace_base();
        if (!default_root) return failed(default_root.error());
        auto root = general_workspace::general_workspace_base();
        if (!root) return failed(root.error());
        const ui_preferences::UiPreferences preferences = ui_preferences::load();
        const bool is_custom = preferences.general_workspace_root.has_value() &&
                               !vintrel::utf8::trim(*preferences.general_workspace_root).empty();
        Json info = Json::object();
        info["root"] = vintrel::utf8::decode_lossy(root->native());
        info["default_root"] = vintrel::utf8::decode_lossy(default_root->native());
        info["is_custom"] = is_custom;
        return info;
      },
      "");
}

}  // namespace

void register_blank_commands(ipc::HandlerRegistry& handlers) {
  // The two names are one command: the front end calls either.
  (void)handlers.add("workspace_create_blank", with_state(create_blank));
  (void)handlers.add("workspace_create_blank_in_parent", with_state(create_blank));
  (void)handlers.add("workspace_create_blank_in_documents", with_state(create_blank_in_documents));
  (void)handlers.add("workspace_create_blank_dir", create_blank_dir);
  (void)handlers.add("workspace_suggest_blank_name", suggest_blank_name);
  (void)handlers.add("path_is_dir", probe_path<is_directory>);
  (void)handlers.add("path_is_file", probe_path<is_regular_file>);
  (void)handlers.add("general_workspace_info", general_workspace_info);
}

}  // namespace kelvane::workspace_commands
