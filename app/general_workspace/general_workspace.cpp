/*
 * Chooses and creates the folder a general session works in, and tells whether a path belongs to
 * the general workspace. Both jobs start from general_workspace_base(), which reads the
 * preferences, falls back to the default base and creates the result, so a recognition test can
 * create a folder too. task_dir_for_message then goes down one level at a time: base, day folder,
 * topic folder.
 */
#include "app/general_workspace/general_workspace.h"

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/general_workspace/topic.h"
#include "app/ui_preferences/ui_preferences.h"
#include "app/workspace/project_ids.h"
#include "app/workspace/store_paths.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::general_workspace {
namespace {

namespace stdfs = std::filesystem;
namespace utf8 = vintrel::utf8;
using vintrel::Err;
using workspace::comparable_path;

// Creates `dir` with its ancestors unless it is a folder already.
Result<void, AppError> ensure_dir(const stdfs::path& dir) {
  std::error_code error;
  // A failure of this test is not reported: create_directories sets `error` anew, and its outcome
  // decides.
  if (stdfs::is_directory(dir, error)) return {};
  stdfs::create_directories(dir, error);
  if (error) return Err(AppError(error));
  return {};
}

// Something is at `path`, a link counted as itself.
bool occupied(const stdfs::path& path) {
  // lstat does not follow links, so a dangling link also takes its name; stat would report it as
  // missing.
  struct stat metadata {};
  return ::lstat(path.c_str(), &metadata) == 0;
}

// The current base, then the default base unless it is the same folder.
std::vector<std::string> candidates() {
  std::vector<std::string> found;
  // A base that fails is left out, and the default below is still tried.
  if (auto base = general_workspace_base()) found.push_back(comparable_path(base->native()));
  if (auto fallback = default_general_workspace_base()) {
    std::string resolved = comparable_path(fallback->native());
    bool known = false;
    for (const std::string& candidate : found) {
      known = known || workspace::same_components(candidate, resolved);
    }
    if (!known) found.push_back(std::move(resolved));
  }
  return found;
}

std::string local_date(const vintrel::Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm local{};
  ::localtime_r(&now, &local);
  // Ten characters such as "2025-03-14" and the terminator fit; strftime returns 0 when a text
  // does not fit, which would give an empty string.
  char text[16] = {};
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, length);
}

// The first free name for a task folder of `name` in `day`.
std::string unique_folder_name(const stdfs::path& day, const std::string& name) {
  if (!occupied(day / name)) return name;
  // The bare name counts as the first, so numbers start at 2: with "tcsyx" and "tcsyx-2" taken,
  // the result is "tcsyx-3".
  for (unsigned n = 2; n <= kMaxTopicFolderNumber; ++n) {
    std::string numbered = name + "-" + std::to_string(n);
    if (!occupied(day / numbered)) return numbered;
  }
  return name + "-" + workspace::random_id().substr(0, kRandomSuffixChars);
}

}  // namespace

Result<stdfs::path, AppError> default_general_workspace_base() {
  VINTREL_TRY(const stdfs::path documents, app_home::documents_app_dir());
  return documents / kDefaultBaseName;
}

Result<stdfs::path, AppError> general_workspace_base() {
  const ui_preferences::UiPreferences preferences = ui_preferences::load();
  stdfs::path base;
  const std::string_view chosen =
      preferences.general_workspace_root ? utf8::trim(*preferences.general_workspace_root) : "";
  if (!chosen.empty()) {
    base = stdfs::path(chosen);
  } else {
    VINTREL_TRY(base, default_general_workspace_base());
  }
  VINTREL_TRY_VOID(ensure_dir(base));
  return base;
}

bool is_general_workspace_root(std::string_view path) {
  const std::string resolved = comparable_path(path);
  // Returning here also keeps candidates() from creating the base for a path that resolves to
  // nothing.
  if (resolved.empty()) return false;
  for (const std::string& candidate : candidates()) {
    if (workspace::same_components(candidate, resolved)) return true;
  }
  return false;
}

bool is_within_general_workspace(std::string_view path) {
  const std::string resolved = comparable_path(path);
  if (resolved.empty()) return false;
  for (const std::string& candidate : candidates()) {
    if (workspace::is_at_or_inside(candidate, resolved)) return true;
  }
  return false;
}

Result<stdfs::path, AppError> task_dir_for_message(std::optional<std::string_view> message,
                                                   const vintrel::Clock& clock) {
  VINTREL_TRY(const stdfs::path base, general_workspace_base());
  // Decided before the day folder is made, so a message that asks to create nothing leaves no
  // empty date folder behind.
  if (!message || utf8::trim(*message).empty() || !asks_to_create(*message)) return base;

  const stdfs::path day = base / local_date(clock);
  VINTREL_TRY_VOID(ensure_dir(day));
  const std::string name = topic_folder_name(extract_topic(*message));
  const stdfs::path task = day / unique_folder_name(day, name);
  VINTREL_TRY_VOID(ensure_dir(task));
  return task;
}

}  // namespace kelvane::general_workspace
