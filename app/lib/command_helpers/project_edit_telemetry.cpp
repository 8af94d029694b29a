/*
 * Builds the telemetry events for opening and editing projects. Both edit recorders end in
 * record_edit, which puts duration, success and the folders' shape into one payload;
 * record_project_open builds its own, without a success flag. Error messages are reduced to a
 * fixed category by classify_failure_message, so the message itself is not recorded. Events go to
 * the AppEvents they are given, of which StoredAppEvents is the implementation that hands them to
 * app_telemetry.
 */
#include "app/lib/command_helpers/project_edit_telemetry.h"

#include <array>
#include <set>
#include <utility>

#include "app/kernel_host/app_telemetry/app_events.h"
#include "app/workspace/folder_rules.h"
#include "app/workspace/git_identity.h"
#include "engine/toolkit/json.h"

namespace kelvane::gui {
namespace {

using vintrel::json::Json;

// One row of the table below. The array's size must equal the number of rows: spare rows would
// hold empty fragments, and an empty fragment is found in every message, so unmatched messages
// would get an empty category instead of "other".
struct FailureCategory {
  std::string_view fragment;          // of the Chinese text
  std::string_view english_fragment;  // of the English text
  std::string_view category;
};

// In order: the first fragment a message contains decides. A message is in the interface language
// it was made in, so both languages' fragments are looked for.
constexpr std::array<FailureCategory, 19> kFailureCategories = {{
    {"任务结束后可以修改项目文件夹", "can be changed once the tasks have ended", "run_active"},
    {"个任务在用", " tasks using it", "folder_in_use"},
    {"项目不存在", "roject does not exist", "not_found"},
    {"打开编辑窗口之后变过了", "changed after you opened the editor", "revision_conflict"},
    {"修改文件夹时必须同时给出主文件夹", "changing the folders needs the main folder",
     "primary_missing"},
    {"主文件夹不在所选文件夹里", "the main folder is not among the chosen folders",
     "primary_not_in_set"},
    {"的主文件夹，可以编辑那个项目", "is already the main folder of the project",
     "primary_claimed"},
    {"是你之前移除的项目", "that you removed earlier", "primary_claimed"},
    {"至少需要一个文件夹", "needs at least one folder", "empty_folder_set"},
    {"最多关联", "a project links at most", "too_many_folders"},
    {"文件夹路径为空", "a folder path is empty", "empty_path"},
    {"已在这个项目里", "is already in this project", "duplicate_folder"},
    {"请只保留其中一个", "keep only one of them", "nested_folder"},
    {"不能把系统目录作为项目", "a system folder cannot be a project", "system_dir"},
    {"所选路径不是目录", "the chosen path is not a folder", "not_a_directory"},
    {"目录不存在或已被移动", "the folder does not exist or has been moved", "path_missing"},
    {"没有访问该目录的权限", "no permission to access this folder", "permission_denied"},
    {"无法读取该目录", "the folder cannot be read", "unreadable"},
    {"workspace lock", "workspace lock", "lock_poisoned"},
}};

constexpr std::string_view kOtherFailure = "other";

std::uint64_t duration_of(std::chrono::milliseconds elapsed) {
  // A negative duration counts as 0; cast directly, -5 would become 18446744073709551611. The
  // explicit template argument lets both operands convert to one type whatever the duration's own
  // count type is.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
}

// The folders' shape, the members every project event carries.
void add_shape(Json& payload, const std::vector<std::string>& folders) {
  const ProjectShape shape = project_shape(folders);
  payload["folder_count"] = shape.folder_count;
  payload["git_repo_count"] = shape.git_repo_count;
  // Follows the number of folders given, so two folders of one repository still make a
  // multi-folder project.
  payload["is_multi_folder"] = shape.folder_count > 1;
}

void record_edit(AppEvents& events, auth::AuthService& auth, std::string_view operation,
                 const std::vector<std::string>& folders, std::chrono::milliseconds elapsed,
                 std::optional<std::string_view> error) {
  Json payload = Json::object();
  payload["duration_ms"] = duration_of(elapsed);
  // "ok" and "error" come from the same optional: a payload holds an "error" member exactly when
  // "ok" is false.
  payload["ok"] = !error.has_value();
  add_shape(payload, folders);
  if (error) payload["error"] = std::string(*error);
  events.record(operation, payload, auth::signed_in_user_id(auth));
}

}  // namespace

// Counts distinct git directories, not folders with one: if two of three folders share a git
// directory and the third has none, the result is 3 folders and 1 repository. A folder that cannot
// be accessed still counts as a folder but is not probed for a repository.
ProjectShape project_shape(const std::vector<std::string>& folders) {
  std::set<std::string> repositories;
  for (const std::string& folder : folders) {
    if (!workspace::workspace_path_is_accessible(folder)) continue;
    if (auto git_dir = workspace::repository_git_dir(folder)) repositories.insert(*git_dir);
  }
  return {folders.size(), repositories.size()};
}

// The search is case-sensitive and matches anywhere in the message. "Project does not exist"
// passes the first two rows and matches "roject does not exist" in the third, giving "not_found";
// the missing first letter lets "Project" and "project" both match. Rewording an interface text
// means changing its fragment too, or its failures fall to "other". The returned view points at a
// literal and stays valid.
std::string_view classify_failure_message(std::string_view message) {
  for (const FailureCategory& row : kFailureCategories) {
    if (message.find(row.fragment) != std::string_view::npos ||
        message.find(row.english_fragment) != std::string_view::npos) {
      return row.category;
    }
  }
  return kOtherFailure;
}

void record_project_edit_denied(AppEvents& events, auth::AuthService& auth,
                                std::string_view operation, const std::vector<std::string>& folders,
                                std::chrono::milliseconds elapsed, std::string_view reason) {
  // The reason is recorded word for word, without going through classify_failure_message, so the
  // caller has to pass a category rather than an interface text.
  record_edit(events, auth, operation, folders, elapsed, reason);
}

void record_project_edit_outcome(AppEvents& events, auth::AuthService& auth,
                                 std::string_view operation,
                                 const std::vector<std::string>& folders,
                                 std::chrono::milliseconds elapsed,
                                 const std::optional<std::string>& error) {
  // Stays empty when there was no error, which is what makes record_edit report success. An
  // unrecognised error still sets it, to "other".
  std::optional<std::string_view> category;
  if (error) category = classify_failure_message(*error);
  record_edit(events, auth, operation, folders, elapsed, category);
}

void record_project_open(AppEvents& events, auth::AuthService& auth, bool is_new,
                         const std::vector<std::string>& folders,
                         std::chrono::milliseconds elapsed) {
  Json payload = Json::object();
  payload["duration_ms"] = duration_of(elapsed);
  add_shape(payload, folders);
  payload["is_new"] = is_new;
  events.record("project_open", payload, auth::signed_in_user_id(auth));
}

void StoredAppEvents::record(std::string_view name, const Json& payload,
                             const std::optional<std::string>& account) {
  app_telemetry::record_ui_event_with_payload(name, payload, account);
}

}  // namespace kelvane::gui
