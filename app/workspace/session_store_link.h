// What the project registry uses of the session store: the folders of stored project sessions,
// one marker in the store's key-value table, and the backfill that ties sessions without a
// project id to their project.
//
// The registry looks for the database file at `session_db_path()` and asks its `SessionStoreLink`
// to open it only when the file exists; a database that is absent or does not open simply means
// that no session folders are used and no backfill runs. Tests give the service links of their own.
//
//   std::shared_ptr<SessionStoreLink> link = std::make_shared<SqliteSessionStore>();
//   auto db = link->open(session_db_path());
//   if (db) auto dirs = (*db)->distinct_project_group_dirs();
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::workspace {

using errors::AppError;
using vintrel::Result;

// The key of the marker that the project-id backfill has completed; only the value "1" counts.
inline constexpr std::string_view kBackfillMarkerKey = "project_id_backfill";
inline constexpr std::string_view kBackfillMarkerDone = "1";

// An open connection to the session database.
class SessionDatabase {
 public:
  virtual ~SessionDatabase() = default;

  // The distinct folders of project sessions (a session's group folder, else its working folder),
  // in ascending text order.
  [[nodiscard]] virtual Result<std::vector<std::string>, AppError>
  distinct_project_group_dirs() = 0;
  // The value stored for `key` in the key-value table; none when the key is absent.
  [[nodiscard]] virtual Result<std::optional<std::string>, AppError>
  meta_get(std::string_view key) = 0;
  // Stores `value` for `key`, replacing an earlier value.
  [[nodiscard]] virtual Result<void, AppError> meta_set(std::string_view key,
                                                        std::string_view value) = 0;
  // Gives every project session without a project id the id of the first pair whose path equals
  // its normalised folder; returns the number of sessions changed.
  [[nodiscard]] virtual Result<std::uint64_t, AppError>
  backfill_project_ids(const std::vector<std::pair<std::string, std::string>>& path_and_id) = 0;
};

// Opens the session database.
class SessionStoreLink {
 public:
  virtual ~SessionStoreLink() = default;

  // Opens the existing database file at `path` (foreign keys on, write-ahead log).
  [[nodiscard]] virtual Result<std::unique_ptr<SessionDatabase>, AppError>
  open(const std::filesystem::path& path) = 0;
};

// The session store's own database: opens the file with the store's settings (foreign keys,
// write-ahead log, 5 s busy time-out, its schema set up once per process).
class SqliteSessionStore final : public SessionStoreLink {
 public:
  [[nodiscard]] Result<std::unique_ptr<SessionDatabase>, AppError>
  open(const std::filesystem::path& path) override;
};

// The session store's database file (`session_store::session_db_path`).
[[nodiscard]] std::filesystem::path session_db_path();

}  // namespace kelvane::workspace
