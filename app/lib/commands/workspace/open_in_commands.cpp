// Showing a path in the file manager, opening a project's folders and files in another
// application, the list of those applications and the user's default choice among them.
//
// Revealing works on any existing path: it only shows it. Opening in an application works only
// inside an opened project, tested on the canonical path, so a link inside a project that points
// out of every project is refused.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/desktop_config/desktop_config.h"
#include "app/lib/command_helpers/blocking_job.h"
#include "app/lib/commands/window/window_commands.h"
#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/platform/app_handle.h"
#include "app/workspace_launcher/workspace_launcher.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::workspace_commands {
namespace {

namespace stdfs = std::filesystem;
using ipc::Call;
using ipc::Outcome;
using vintrel::Err;
using vintrel::json::Json;
using workspace_launcher::WorkspaceOpenTarget;

constexpr vintrel::i18n::UiText kPathInvalid{vintrel::i18n::TextKey::OpenPathInvalid};
constexpr vintrel::i18n::UiText kOutsideProjects{vintrel::i18n::TextKey::OpenOutsideProjects};
constexpr vintrel::i18n::UiText kRevealUnreachable{vintrel::i18n::TextKey::RevealPathUnreachable};

// The canonical form of `path` when it lies inside an opened project.
vintrel::Result<stdfs::path, std::string>
canonical_in_project(const workspace::WorkspaceService& workspace, const stdfs::path& path) {
  std::error_code failed;
  stdfs::path canonical = stdfs::canonical(path, failed);
  if (failed) return Err(std::string(kPathInvalid));
  if (!workspace.is_within_opened(canonical.string())) return Err(std::string(kOutsideProjects));
  return canonical;
}

// `path` taken relative to `base` (an absolute path replaces it), canonical, inside an opened
// project, opened in the target's application.
workspace_launcher::Opened open_workspace_path_in_app(const workspace::WorkspaceService& workspace,
                                                      std::string_view base, std::string_view path,
                                                      WorkspaceOpenTarget target) {
  VINTREL_TRY(const stdfs::path canonical,
              canonical_in_project(workspace, stdfs::path(base) / stdfs::path(path)));
  return workspace_launcher::open_path_in_app(canonical, target);
}

Outcome workspace_reveal(Call& call) {
  auto handle = platform::platform_handle_of(call);
  if (!handle) return Err(std::move(handle).error());
  const std::string trimmed(vintrel::utf8::trim(call.args.get<std::string>("path")));
  if (trimmed.empty()) return Err(std::string(window_commands::kEmptyPath));
  std::error_code failed;
  std::string target = stdfs::canonical(trimmed, failed).string();
  if (failed) {
    if (!stdfs::is_directory(trimmed, failed)) {
      return Err(vintrel::text::fill_text(kRevealUnreachable, {trimmed}));
    }
    target = trimmed;
  }
  platform::ShellPlatform& shell = (*handle)->platform();
  if (stdfs::is_directory(target, failed)) {
    if (auto opened = shell.open_path(target); !opened) {
      return Err(std::string(window_commands::kOpenDirFailed) + opened.error());
    }
    return Json(nullptr);
  }
  if (auto revealed = shell.reveal_path(target); !revealed) {
    return Err(std::string(window_commands::kRevealFailed) + revealed.error());
  }
  return Json(nullptr);
}

vintrel::Result<WorkspaceOpenTarget, std::string> target_of(const Call& call) {
  return call.args.decode<WorkspaceOpenTarget>("target");
}

Outcome workspace_open_in_app(Call& call, WorkspaceState& state) {
  VINTREL_TRY(const WorkspaceOpenTarget target, target_of(call));
  VINTREL_TRY(const stdfs::path canonical,
              canonical_in_project(state.workspace(), call.args.get<std::string>("path")));
  return null_or_text(workspace_launcher::resolve_open_target(canonical.string(), target));
}

Outcome workspace_open_path_in_app(Call& call, WorkspaceState& state) {
  VINTREL_TRY(const WorkspaceOpenTarget target, target_of(call));
  VINTREL_TRY(const stdfs::path canonical,
              canonical_in_project(state.workspace(), call.args.get<std::string>("path")));
  return null_or_text(workspace_launcher::open_path_in_app(canonical, target));
}

Outcome workspace_open_path(Call& call, WorkspaceState& state) {
  VINTREL_TRY(const WorkspaceOpenTarget target, target_of(call));
  return null_or_text(open_workspace_path_in_app(state.workspace(),
                                                 call.args.get<std::string>("workingDir"),
                                                 call.args.get<std::string>("path"), target));
}

// A failed job answers the empty list: the menu then offers nothing, which is what it can do.
Outcome workspace_open_targets(Call&) {
  auto listed = commands::run_blocking_job(
      []() -> vintrel::Result<std::vector<workspace_launcher::OpenTargetInfo>, std::string> {
        return workspace_launcher::available_open_targets();
      },
      "");
  if (!listed) return Json::array();
  return json_list(*listed);
}

Outcome
config_or_error(const vintrel::Result<desktop_config::DesktopConfig, errors::AppError>& config) {
  if (!config) return failed(config.error());
  return desktop_config::to_json(*config);
}

Outcome desktop_config_load(Call&) {
  return config_or_error(desktop_config::load());
}

Outcome desktop_config_set_global_open_target(Call& call) {
  VINTREL_TRY(const WorkspaceOpenTarget target, target_of(call));
  return config_or_error(desktop_config::set_global_open_target(target));
}

Outcome desktop_config_open_file(Call&) {
  return null_or_text(desktop_config::open_desktop_config_file());
}

}  // namespace

void register_open_in_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("workspace_reveal", workspace_reveal);
  (void)handlers.add("workspace_open_in_app", with_state(workspace_open_in_app));
  (void)handlers.add("workspace_open_path_in_app", with_state(workspace_open_path_in_app));
  (void)handlers.add("workspace_open_path", with_state(workspace_open_path));
  (void)handlers.add("workspace_open_targets", workspace_open_targets);
  (void)handlers.add("desktop_config_load", desktop_config_load);
  (void)handlers.add("desktop_config_set_global_open_target",
                     desktop_config_set_global_open_target);
  (void)handlers.add("desktop_config_open_file", desktop_config_open_file);
}

}  // namespace kelvane::workspace_commands
