// DesktopConfig: the desktop's own choices in the engine configuration file, today the user's
// default "open in" application, kept as the string `global` of the table
// `desktop.open-in-target-preferences` of "config.toml".
//
//   auto config = load();                                  // creates the file with "vscode"
//   auto saved = set_global_open_target(WorkspaceOpenTarget::Xcode);
//   to_json(*saved);  // {"config_path": ".../config.toml",
//                     //  "open_in_target_preferences": {"global": "xcode"}}
#pragma once

#include <filesystem>
#include <string>

#include "app/errors/app_error.h"
#include "app/workspace_launcher/open_target.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::desktop_config {

struct DesktopConfig {
  std::string config_path;
  workspace_launcher::WorkspaceOpenTarget global = workspace_launcher::WorkspaceOpenTarget::Vscode;

  friend bool operator==(const DesktopConfig&, const DesktopConfig&) = default;
};

// The configuration file's path, creating it when missing as one line that holds the default
// choice: `desktop = { open-in-target-preferences = { global = "vscode" } }`. An existing file is
// never changed here.
[[nodiscard]] vintrel::Result<std::filesystem::path, errors::AppError> ensure_config_file();

// {"config_path", "open_in_target_preferences": {"global"}}, in this order.
[[nodiscard]] vintrel::json::Json to_json(const DesktopConfig& config);

// The configuration, creating the file with the default choice when it is missing. A missing
// choice, one that is not a string or an unknown id reads as "vscode". A file that cannot be read
// answers the system's text; one that is not TOML "Vintrel 配置文件解析失败：{}".
[[nodiscard]] vintrel::Result<DesktopConfig, errors::AppError> load();

// Stores `target` as the choice and answers `load`. Only the choice's own text changes where it
// can be placed in the file as it is; every other table stays as it was.
[[nodiscard]] vintrel::Result<DesktopConfig, errors::AppError>
set_global_open_target(workspace_launcher::WorkspaceOpenTarget target);

// Opens the configuration file with the stored choice (so the file manager and the terminals
// give way to VS Code, as for every file).
[[nodiscard]] vintrel::Result<void, std::string> open_desktop_config_file();

}  // namespace kelvane::desktop_config
