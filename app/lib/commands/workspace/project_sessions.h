// The session-store questions of the project commands: which stored sessions use a folder, which
// belong to a project, and moving a project's sessions from a folder to its new place.
//
// `StoreProjectSessions` asks the session database itself (one connection per operation, as every
// session-store operation opens its own); tests may give the commands another implementation.
// Paths are compared as stored text, without normalisation: the registry and the session store
// both store the normalised form, so equal folders are equal texts.
//
//   StoreProjectSessions sessions;
//   VINTREL_TRY(std::uint64_t users, sessions.count_sessions_using_dir(folder.path));
//   VINTREL_TRY(std::uint64_t moved, sessions.relocate_project_dir(project_id, from, to));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::workspace_commands {

using errors::AppError;
using vintrel::Result;

class ProjectSessions {
 public:
  virtual ~ProjectSessions() = default;

  // The ids of the stored sessions of the project (`SessionService::list_by_project`, of which
  // the commands read only the ids).
  [[nodiscard]] virtual Result<std::vector<std::string>, AppError>
  session_ids_of_project(std::string_view project_id) = 0;
  // Sessions of any project whose working folder or group folder is `dir`.
  [[nodiscard]] virtual Result<std::uint64_t, AppError>
  count_sessions_using_dir(std::string_view dir) = 0;
  // The same, among the sessions of `project_id`.
  [[nodiscard]] virtual Result<std::uint64_t, AppError>
  count_project_sessions_using_dir(std::string_view project_id, std::string_view dir) = 0;
  // In one statement, sets each of the two folder columns that equals `from` to `to`, for the
  // sessions of `project_id`; answers the number of sessions changed.
  [[nodiscard]] virtual Result<std::uint64_t, AppError>
  relocate_project_dir(std::string_view project_id, std::string_view from, std::string_view to) = 0;
};

// The session database at `session_store::session_db_path()`.
class StoreProjectSessions final : public ProjectSessions {
 public:
  Result<std::vector<std::string>, AppError>
  session_ids_of_project(std::string_view project_id) override;
  Result<std::uint64_t, AppError> count_sessions_using_dir(std::string_view dir) override;
  Result<std::uint64_t, AppError> count_project_sessions_using_dir(std::string_view project_id,
                                                                   std::string_view dir) override;
  Result<std::uint64_t, AppError> relocate_project_dir(std::string_view project_id,
                                                       std::string_view from,
                                                       std::string_view to) override;
};

}  // namespace kelvane::workspace_commands
