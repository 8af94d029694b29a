/*
 * Reads and stores the user's "open in" choice within the shared configuration file. Loading and
 * storing both start at `read_file`, which creates a missing file first, and then parse the text.
 * Storing edits that text, replaces the file as a whole and loads it again, so the answer comes
 * from what is on disk. Opening the file goes through `load` too, because the application to open
 * it with is itself stored there.
 */
#include "app/desktop_config/desktop_config.h"

#include <optional>
#include <utility>

#include "app/desktop_config/config_edit.h"
#include "app/desktop_config/config_toml.h"
#include "app/workspace_launcher/workspace_launcher.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/json.h"

namespace kelvane::desktop_config {
namespace {

using errors::AppError;
using vintrel::Err;
using vintrel::Result;
using workspace_launcher::WorkspaceOpenTarget;

constexpr std::string_view kDesktopTable = "desktop";
constexpr std::string_view kPreferencesTable = "open-in-target-preferences";
constexpr std::string_view kGlobalKey = "global";
constexpr std::string_view kGlobalPath[] = {kDesktopTable, kPreferencesTable, kGlobalKey};

// One line: `desktop` as inline tables down to `global` = "vscode".
std::string new_file() {
  // With an empty text and an empty root the first key is already missing, so all three levels are
  // added as a single entry.
  return set_string_checked("", toml::table{}, kGlobalPath,
                            workspace_launcher::id_of(WorkspaceOpenTarget::Vscode));
}

AppError parse_failed(const TomlParseError& error) {
  return AppError::msg(std::string(kConfigParseFailed) + error.description);
}

// The path travels with the text so that a caller can write back to the file it has read.
Result<std::pair<std::filesystem::path, std::string>, AppError> read_file() {
  auto path = ensure_config_file();
  if (!path) return Err(std::move(path).error());
  auto text = read_config_text(*path);
  if (!text) return Err(AppError(text.error()));
  return std::pair{std::move(*path), std::move(*text)};
}

WorkspaceOpenTarget global_of(const toml::table& root) {
  const std::optional<std::string> stored =
      root[kDesktopTable][kPreferencesTable][kGlobalKey].value<std::string>();
  if (!stored) return WorkspaceOpenTarget::Vscode;
  return WorkspaceOpenTarget::from_str(*stored).value_or(WorkspaceOpenTarget::Vscode);
}

}  // namespace

Result<std::filesystem::path, AppError> ensure_config_file() {
  // The argument selects the overload from config_file.h, so this is not a recursive call.
  return ensure_config_file(new_file());
}

vintrel::json::Json to_json(const DesktopConfig& config) {
  vintrel::json::Json out = vintrel::json::Json::object();
  out["config_path"] = config.config_path;
  vintrel::json::Json preferences = vintrel::json::Json::object();
  preferences["global"] = workspace_launcher::id_of(config.global);
  out["open_in_target_preferences"] = std::move(preferences);
  return out;
}

Result<DesktopConfig, AppError> load() {
  VINTREL_TRY(auto file, read_file());
  auto root = parse_config_toml(file.second);
  if (!root) return Err(parse_failed(root.error()));
  return DesktopConfig{.config_path = file.first.string(), .global = global_of(*root)};
}

Result<DesktopConfig, AppError> set_global_open_target(WorkspaceOpenTarget target) {
  VINTREL_TRY(auto file, read_file());
  auto root = parse_config_toml(file.second);
  // Stops before any write, so a file with a syntax error keeps the user's text.
  if (!root) return Err(parse_failed(root.error()));
  const std::string document =
      set_string_checked(file.second, *root, kGlobalPath, workspace_launcher::id_of(target));
  // The mode is passed explicitly because the replacement must stay readable by its owner alone.
  auto written =
      vintrel::capabilities::fs::atomic_replace(file.first, document, {.mode = kConfigFileMode});
  if (!written) return Err(AppError::msg(written.error().message()));
  return load();
}

Result<void, std::string> open_desktop_config_file() {
  auto config = load();
  // A file that does not parse is not opened; the caller gets the parser's message instead.
  if (!config) return Err(config.error().display());
  return workspace_launcher::open_path_in_app(config->config_path, config->global);
}

}  // namespace kelvane::desktop_config
