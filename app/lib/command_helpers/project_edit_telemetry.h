// The application telemetry of project edits: one event per recorded creation, update or refused
// update of a project, with how long it took, whether it worked, the shape of its folder list and,
// for a failure, a short category of why, never the message itself.
//
// Events go to an `AppEvents` sink under the signed-in user's id (none when nobody is signed in
// or the login status cannot be read). Recording never fails its caller.
//
//   gui::record_project_edit_outcome(events, auth, "project_create", folders, elapsed,
//                                    created ? std::nullopt : std::optional(error_text));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/auth_service.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::gui {

// The application's telemetry events (name, payload, account). Never fails its caller.
class AppEvents {
 public:
  virtual ~AppEvents() = default;
  virtual void record(std::string_view name, const vintrel::json::Json& payload,
                      const std::optional<std::string>& account) = 0;
};

// Records into the application event queue (`app_telemetry`) under the generic key.
class StoredAppEvents final : public AppEvents {
 public:
  void record(std::string_view name, const vintrel::json::Json& payload,
              const std::optional<std::string>& account) override;
};

// Drops what is recorded, which the events' contract allows (recording never fails or changes
// what the caller did).
class UnstoredAppEvents final : public AppEvents {
 public:
  void record(std::string_view, const vintrel::json::Json&,
              const std::optional<std::string>&) override {}
};

// The folder count of an edit and the number of distinct git repositories among its folders
// that are accessible (two folders of one repository count once).
struct ProjectShape {
  std::uint64_t folder_count = 0;
  std::uint64_t git_repo_count = 0;
};

[[nodiscard]] ProjectShape project_shape(const std::vector<std::string>& folders);

// The category of the first known fragment that `message` contains ("not_found",
// "folder_in_use", "empty_folder_set", ...), else "other".
[[nodiscard]] std::string_view classify_failure_message(std::string_view message);

// An edit refused before it ran: "ok" false, "error" the reason code ("run_active", "not_found",
// "folder_in_use").
void record_project_edit_denied(AppEvents& events, auth::AuthService& auth,
                                std::string_view operation, const std::vector<std::string>& folders,
                                std::chrono::milliseconds elapsed, std::string_view reason);

// An edit that ran: "error", the category of `error` (the failure's display text), only when
// it failed.
void record_project_edit_outcome(AppEvents& events, auth::AuthService& auth,
                                 std::string_view operation,
                                 const std::vector<std::string>& folders,
                                 std::chrono::milliseconds elapsed,
                                 const std::optional<std::string>& error);

// "project_open": whether the path was new to the recent list, the folders' shape and how long
// opening took.
void record_project_open(AppEvents& events, auth::AuthService& auth, bool is_new,
                         const std::vector<std::string>& folders,
                         std::chrono::milliseconds elapsed);

}  // namespace kelvane::gui
