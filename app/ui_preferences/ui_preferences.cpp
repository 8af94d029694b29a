#include "app/ui_preferences/ui_preferences.h"

#include <fstream>
#include <iterator>

#include "app/app_home/app_home.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::ui_preferences {
namespace {

namespace json = vintrel::json;

constexpr std::string_view kFileName = "ui_preferences.json";
constexpr std::string_view kGeneralWorkspaceRoot = "general_workspace_root";
constexpr std::string_view kWorktreeAutoDelete = "worktree_auto_delete";
constexpr std::string_view kWorktreeRoot = "worktree_root";
constexpr std::string_view kToolResultCapKib = "tool_result_cap_kib";

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace

json::Json to_json(const UiPreferences& preferences) {
  json::Json object = json::Json::object();
  object[kGeneralWorkspaceRoot] = preferences.general_workspace_root
                                      ? json::Json(*preferences.general_workspace_root)
                                      : json::Json(nullptr);
  object[kWorktreeRoot] =
      preferences.worktree_root ? json::Json(*preferences.worktree_root) : json::Json(nullptr);
  object[kWorktreeAutoDelete] = preferences.worktree_auto_delete;
  object[kToolResultCapKib] = preferences.tool_result_cap_kib
                                  ? json::Json(*preferences.tool_result_cap_kib)
                                  : json::Json(nullptr);
  return object;
}

std::filesystem::path path() {
  return app_home::app_data_dir() / kFileName;
}

UiPreferences load() {
  const std::optional<std::string> text = read_file(path());
  if (!text || !vintrel::utf8::is_valid(*text)) return {};
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_object()) return {};
  json::ObjectReader object(*parsed, "$");
  UiPreferences preferences;
  preferences.general_workspace_root = object.optional<std::string>(kGeneralWorkspaceRoot);
  preferences.worktree_auto_delete =
      object.optional<bool>(kWorktreeAutoDelete).value_or(preferences.worktree_auto_delete);
  preferences.worktree_root = object.optional<std::string>(kWorktreeRoot);
  preferences.tool_result_cap_kib = object.optional<std::uint64_t>(kToolResultCapKib);
  // A field of the wrong type makes the whole file unreadable, as a typed reading of all of it
  // would: half-read preferences are never used.
  if (!object.ok()) return {};
  return preferences;
}

}  // namespace kelvane::ui_preferences
