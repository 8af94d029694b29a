// SessionService: the session operations the rest of the host calls, over the session database
// `kelvane.db` (app/session_store) and the display sidecar kept beside each conversation
// (app/session_display).
//
// It holds no connection: every operation opens its own with `session_store::open_db`, works in
// one immediate transaction when it writes, and drops the connection, so the service can be
// shared by any number of threads without a lock of its own and two processes see each other's
// writes. The wall clock gives `updated_at`; tests pass a manual one.
//
// Today it holds the two live writers of the display sidecar; creating, loading, renaming,
// deleting and listing sessions join it as further member functions of the same shape
// (`Result<T, AppError> op(...) const`, working directory first where the caller has one).
//
//   sessions::SessionService service(session_store::session_db_path().value());
//   auto appended = service.append_display_events(working_dir, session_id, {record});
//   if (!appended) log::line("session-display", appended.error().display());
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "app/session_store/display_records.h"
#include "app/session_store/rows.h"
#include "app/sqlite/sqlite.h"
#include "engine/kernel/clock.h"
#include "engine/kernel/result.h"

namespace kelvane::sessions {

using errors::AppError;
using session_store::DisplayEventRecord;
using session_store::SessionRow;
using vintrel::Result;

inline constexpr std::string_view kSessionNotFound = "会话不存在";
inline constexpr std::string_view kEmptyClientMessageId = "client_message_id 不能为空";

// The folder beside the database where a display text that no longer reads is kept before the
// column is overwritten.
inline constexpr std::string_view kDisplayBackupDirName = "display-backups";

class SessionService {
 public:
  explicit SessionService(std::filesystem::path db_path,
                          const vintrel::Clock& clock = vintrel::Clock::real());

  // The service over `session_store::session_db_path()`.
  [[nodiscard]] static Result<SessionService, AppError> open_default();

  const std::filesystem::path& db_path() const { return db_path_; }

  // The row with all its columns, on the caller's connection; `kSessionNotFound` when no row has
  // the id.
  [[nodiscard]] static Result<SessionRow, AppError> load_row(sqlite::Connection& db,
                                                             std::string_view session_id);

  // Appends the events, in the order given, to the session's display sidecar, sets its version
  // to 1 and the row's `updated_at` to now; the other columns are kept. An empty list succeeds
  // without opening the database. `working_dir` is not used.
  [[nodiscard]] Result<void, AppError>
  append_display_events(std::string_view working_dir, std::string_view session_id,
                        std::vector<DisplayEventRecord> events) const;

  // Registers the client message id (trimmed; `kEmptyClientMessageId` when nothing is left) of a
  // user message: a known id keeps its place and gets the new content, a new one is appended.
  // Sets the version to 1 and `updated_at` to now. `working_dir` is not used.
  [[nodiscard]] Result<void, AppError> register_user_message(std::string_view working_dir,
                                                             std::string_view session_id,
                                                             std::string_view client_message_id,
                                                             std::string_view content) const;

 private:
  std::filesystem::path db_path_;
  const vintrel::Clock* clock_;
};

}  // namespace kelvane::sessions
