// The general workspace: the base folder of sessions that belong to no project, with a dated task
// folder for each general session whose first message asks to create something.
//
// The base is the `general_workspace_root` interface preference when it is set and not blank,
// else ~/Documents/kelvane-desktop/general-workspace. Nothing is kept in memory: every call reads
// the preferences and the disk afresh, so a changed preference takes effect at the next call,
// and the default base keeps counting as general workspace in both recognition tests.
//
//   VINTREL_TRY(std::filesystem::path dir, general_workspace::task_dir_for_message(first));
//   // "帮我做一个贪吃蛇游戏" on 2025-03-14 gives <base>/2025-03-14/tcsyx
//   if (general_workspace::is_within_general_workspace(cwd)) allow_terminal();
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::general_workspace {

using errors::AppError;
using vintrel::Result;

inline constexpr std::string_view kDefaultBaseName = "general-workspace";
// Task folders of one topic in one day: "name", "name-2", ... "name-999", then a random suffix.
inline constexpr unsigned kMaxTopicFolderNumber = 999;
inline constexpr std::size_t kRandomSuffixChars = 8;

// `documents_app_dir` joined with "general-workspace", or that function's error. Creates nothing.
[[nodiscard]] Result<std::filesystem::path, AppError> default_general_workspace_base();

// The base folder (the trimmed preference, else the default), created with its ancestors when it
// is not a folder yet; a creation failure is the system's error.
[[nodiscard]] Result<std::filesystem::path, AppError> general_workspace_base();

// True when `path` is the current base or the default base (each resolved, compared by path
// components). Never fails: a base that cannot be resolved or created is no candidate.
[[nodiscard]] bool is_general_workspace_root(std::string_view path);

// True when `path` is, or lies below, the current base or the default base. Both sides are
// resolved the way the kernel would resolve them (links, "..") before the component-wise test,
// so neither a ".." nor a link inside the base can make a folder outside it count as inside.
[[nodiscard]] bool is_within_general_workspace(std::string_view path);

// The folder a new general session works in, created: the base itself without a message, for a
// blank one, or for one that asks to create nothing; else base/<local date "%Y-%m-%d">/<topic
// folder>, the topic folder made unique within its day. `clock` gives the date.
[[nodiscard]] Result<std::filesystem::path, AppError>
task_dir_for_message(std::optional<std::string_view> message,
                     const vintrel::Clock& clock = vintrel::Clock::real());

}  // namespace kelvane::general_workspace
