// The rules every folder choice of a project passes: the open-path check, the system-folder
// guard, the folder-list rules (one to ten folders, no repeats, no nesting, the primary among
// them), the one-primary-folder-per-project rule, and the availability test of a folder.
//
// Each rule answers with the user's own message text ("保存项目失败：..."), which the commands
// hand on unchanged.
//
//   VINTREL_TRY(std::string canonical, validate_open_path(path));
//   VINTREL_TRY(ValidatedFolders chosen, validate_project_folders(folders, primary));
//   VINTREL_TRY_VOID(ensure_primary_unclaimed(store, chosen.primary, project_id));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/errors/app_error.h"
#include "app/workspace/project_store.h"
#include "engine/toolkit/result.h"

namespace kelvane::workspace {

using errors::AppError;
using vintrel::Result;

// The most folders one project may have.
inline constexpr std::size_t kMaxProjectFolders = 10;

// The canonical absolute path of an existing directory that is no system folder and no git data
// folder, as UTF-8 text.
// `path` is used as given, without trimming.
[[nodiscard]] Result<std::string, AppError> validate_open_path(std::string_view path);

// What follows "打开项目失败：" when a folder cannot be resolved, chosen by the kind of the
// failure: gone, not permitted, or anything else with the system's own text.
[[nodiscard]] std::string resolution_failure(const std::error_code& error);

// Refuses a path containing "/System/", "/usr/" or "\Windows\" anywhere (case-sensitive).
[[nodiscard]] Result<void, AppError> reject_system_dir(std::string_view path);

struct ValidatedFolders {
  std::vector<std::string> folders;  // normalised, in the given order
  std::string primary;               // canonical
};

// Checks a folder list and its primary folder, in a fixed order so that the same input always
// gets the same message: the count, the primary folder, each folder, the primary's membership,
// then nesting.
[[nodiscard]] Result<ValidatedFolders, AppError>
validate_project_folders(const std::vector<std::string>& folders, std::string_view primary);

// Refuses `primary` when it is already the primary path of a project other than `ignored_id`.
[[nodiscard]] Result<void, AppError>
ensure_primary_unclaimed(const ProjectStore& store, std::string_view primary,
                         std::optional<std::string_view> ignored_id);

// Refuses a canonical path that is a repository's data folder or lies inside one: a folder named
// ".git", or a folder holding "HEAD", "objects" and "refs" as git keeps them (a bare repository),
// the path itself or any folder above it. Such a folder has no work tree to be a project of.
[[nodiscard]] Result<void, AppError> reject_git_data_dir(std::string_view path);

// True when the trimmed path, or its canonical form, is a directory now.
[[nodiscard]] bool workspace_path_is_accessible(std::string_view path);

}  // namespace kelvane::workspace
