#include "app/desktop_config/desktop_config.h"

#include <optional>
#include <sstream>
#include <utility>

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
constexpr std::string_view kNewFile = "[desktop.open-in-target-preferences]\nglobal = \"vscode\"\n";

AppError parse_failed(const TomlParseError& error) {
  return AppError::msg(std::string(kConfigParseFailed) + error.description);
}

Result<std::pair<std::filesystem::path, std::string>, AppError> read_file() {
  auto path = ensure_config_file(kNewFile);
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

// The document with the choice set, the rest of the text unchanged: the stored string replaced
// where it stands, or the table appended when the file has no "desktop" table at all; none when
// the edit cannot be placed on the text.
std::optional<std::string> edit_in_place(std::string_view text, const toml::table& root,
                                         std::string_view id) {
  const std::string literal = "\"" + std::string(id) + "\"";
  if (const toml::node* desktop = root.get(kDesktopTable); desktop == nullptr) {
    std::string out(text);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    if (!out.empty()) out += '\n';
    return out + "[desktop.open-in-target-preferences]\nglobal = " + literal + "\n";
  }
  const toml::node* value = root[kDesktopTable][kPreferencesTable][kGlobalKey].node();
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const toml::source_region& where = value->source();
  if (where.begin.line != where.end.line) return std::nullopt;
  // Lines and columns of the parser, 1-based; the value is a one-line string.
  std::size_t line_start = 0;
  for (toml::source_index line = 1; line < where.begin.line; ++line) {
    line_start = text.find('\n', line_start);
    if (line_start == std::string_view::npos) return std::nullopt;
    ++line_start;
  }
  const std::string_view line = text.substr(line_start, text.find('\n', line_start) - line_start);
  // Columns count characters; the line before the value is ASCII in every form this edits
  // ("global = " and table keys), which the check below holds to.
  const std::size_t begin = where.begin.column - 1;
  const std::size_t end = where.end.column - 1;
  if (end > line.size() || begin >= end) return std::nullopt;
  for (std::size_t i = 0; i < begin; ++i) {
    if (static_cast<unsigned char>(line[i]) >= 0x80) return std::nullopt;
  }
  std::string out(text.substr(0, line_start + begin));
  out += literal;
  out += text.substr(line_start + end);
  return out;
}

// The edit in place when it reads back as the intended document, else the whole document
// written anew (the other settings kept, their layout and comments not).
std::string edited_document(std::string_view text, const toml::table& root, std::string_view id) {
  toml::table expected = root;
  toml::table* desktop = expected[kDesktopTable].as_table();
  if (desktop == nullptr) {
    expected.insert_or_assign(kDesktopTable, toml::table{});
    desktop = expected[kDesktopTable].as_table();
  }
  toml::table* preferences = (*desktop)[kPreferencesTable].as_table();
  if (preferences == nullptr) {
    desktop->insert_or_assign(kPreferencesTable, toml::table{});
    preferences = (*desktop)[kPreferencesTable].as_table();
  }
  preferences->insert_or_assign(kGlobalKey, std::string(id));

  if (std::optional<std::string> edited = edit_in_place(text, root, id)) {
    auto reread = parse_config_toml(*edited);
    if (reread && *reread == expected) return std::move(*edited);
  }
  std::ostringstream whole;
  whole << expected << '\n';
  return whole.str();
}

}  // namespace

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
  if (!root) return Err(parse_failed(root.error()));
  const std::string document =
      edited_document(file.second, *root, workspace_launcher::id_of(target));
  auto written =
      vintrel::capabilities::fs::atomic_replace(file.first, document, {.mode = kConfigFileMode});
  if (!written) return Err(AppError::msg(written.error().message()));
  return load();
}

Result<void, std::string> open_desktop_config_file() {
  auto config = load();
  if (!config) return Err(config.error().display());
  return workspace_launcher::open_path_in_app(config->config_path, config->global);
}

}  // namespace kelvane::desktop_config
