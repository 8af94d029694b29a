// The project environments of the user, kept in one file, `environments.json` in the application
// data directory, as {"environments": {project folder: ProjectEnvironment}} with the folders in
// ascending byte order.
//
// Every operation reads the file anew and, when it changes something, writes the whole file
// back; nothing is cached. A missing or unreadable file reads as no environments. Writing replaces
// the file atomically with mode 0600 (the variables may hold the user's tokens); before a file
// that could not be read is replaced, it is moved aside to its ".corrupt" name, so that saving
// over it never throws away what the user wrote.
//
//   VINTREL_TRY(ProjectEnvironment stored, environments::upsert(env));  // "projectDir" trimmed
//   std::optional<ProjectEnvironment> found = environments::get("/work/app");
//   for (const ProjectEnvironment& env : environments::list()) show(env.name);
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/environments/project_environment.h"
#include "app/errors/app_error.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::environments {

using errors::AppError;
using vintrel::Result;

inline constexpr vintrel::i18n::UiText kProjectDirEmpty{vintrel::i18n::TextKey::ProjectDirEmpty};
inline constexpr vintrel::i18n::UiText kProjectDirNotAbsolute{
    vintrel::i18n::TextKey::ProjectDirNotAbsolute};

// The name a file that could not be read is moved to before it is replaced.
inline constexpr std::string_view kCorruptSuffix = ".corrupt";

// The environments by project folder, in byte order of the folder.
using EnvironmentMap = std::map<std::string, ProjectEnvironment>;

// The application data directory joined with "environments.json"; creates nothing.
[[nodiscard]] std::filesystem::path path();

// The stored environments; a missing, unreadable or unparsable file gives none, silently.
[[nodiscard]] EnvironmentMap load();

// Writes `environments` as the whole file.
[[nodiscard]] Result<void, AppError> save(const EnvironmentMap& environments);

// The environment stored under exactly `project_dir` (not trimmed).
[[nodiscard]] std::optional<ProjectEnvironment> get(std::string_view project_dir);

// All environments, ordered by their lower-cased names (full Unicode lower-casing, bytes
// compared); equal names keep the order of their folders.
[[nodiscard]] std::vector<ProjectEnvironment> list();

// Stores `environment` under its trimmed "projectDir", replacing an earlier one, and returns it
// as stored. A blank folder is `kProjectDirEmpty`, one not beginning with "/" is
// `kProjectDirNotAbsolute`; nothing is written then.
[[nodiscard]] Result<ProjectEnvironment, AppError> upsert(ProjectEnvironment environment);

// Removes the environment under exactly `project_dir`, if any, and writes the file in every case.
[[nodiscard]] Result<void, AppError> remove(std::string_view project_dir);

}  // namespace kelvane::environments
