// Where the desktop host keeps its files.
//
// The application data directory (~/.config/kelvane) holds the project registry, the session
// database, the settings files, the logs and nearly every other file of the host; the engine home
// points at it. The home folder is `HOME` when it is set and not empty, else the home directory
// the password database records for this user (the engine's `user_home_dir`, engine_home.h); it
// is looked up anew on every call. Nothing here creates or checks a folder.
//
//   const std::filesystem::path registry = app_home::app_data_dir() / "projects.json";
//   auto documents = app_home::documents_app_dir();  // Result: fails without a home folder
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::app_home {

using errors::AppError;
using vintrel::Result;

// The error of `documents_app_dir` when there is no home folder.
inline constexpr vintrel::i18n::UiText kNoDocumentsDir{vintrel::i18n::TextKey::NoDocumentsDir};

// `HOME` when set and not empty, else the password database's home directory of the current user
// id; none when neither gives one.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// The home folder joined with ".config" and "kelvane"; "./.config/kelvane" without a home folder.
[[nodiscard]] std::filesystem::path app_data_dir();

// ~/Documents; `kNoDocumentsDir` without a home folder (no fallback).
[[nodiscard]] Result<std::filesystem::path, AppError> documents_dir();

// ~/Documents/kelvane-desktop; `kNoDocumentsDir` without a home folder (no fallback).
[[nodiscard]] Result<std::filesystem::path, AppError> documents_app_dir();

// The folder of session worktrees: `app_data_dir()` joined with "worktrees".
[[nodiscard]] std::filesystem::path worktrees_dir();

// The folder under which sessions that work in a git worktree of their own get it:
// `worktrees_root_under(home_dir())`. Not `worktrees_dir`, which lies in the data directory;
// both are recognised as worktree folders. Nothing is created.
[[nodiscard]] std::filesystem::path worktrees_root();
// `home` joined with ".kelvane" and "worktrees"; "./.kelvane/worktrees" without a home folder.
[[nodiscard]] std::filesystem::path
worktrees_root_under(const std::optional<std::filesystem::path>& home);

// The user's own model providers: "providers.json" in `app_data_dir()`.
[[nodiscard]] std::filesystem::path providers_json_path();

}  // namespace kelvane::app_home
