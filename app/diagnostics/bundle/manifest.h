// The manifest of a diagnostics bundle and the two texts written from it: "about.txt", a
// summary of fifteen lines, and "README.txt", in Chinese, on what the bundle holds.
//
//   std::string json = diagnostics::manifest_json(manifest);
//   std::string about = diagnostics::about_text(manifest);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/bundle/archive.h"
#include "app/diagnostics/bundle/snapshot_db.h"
#include "engine/toolkit/json_box.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::diagnostics {

inline constexpr std::uint32_t kManifestSchemaVersion = 1;
// Line 4 of README.txt.
inline constexpr std::string_view kIssueTrackerUrl = "https://github.com/kelvane/kelvane/issues";

struct AppInfo {
  std::string version{};
  std::optional<std::string> channel{};
  std::string vintrel_commit{};
  std::optional<std::string> git_sha{};
  std::optional<std::string> build_time{};  // RFC 3339
};

struct OsInfo {
  std::string platform;
  std::string arch;
  std::optional<std::string> os_version{};
  std::optional<std::string> os_build{};
  std::string webview_engine;
  std::optional<std::string> webview_version{};
};

// One row of the copy's session table.
struct SessionMeta {
  std::string id;
  std::string kind;
  std::string name;
  std::string working_dir;
  std::optional<std::string> model{};
  std::optional<std::string> provider{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t message_count = 0;
};

struct Manifest {
  std::string bundle_id;
  std::string created_at;
  AppInfo app;
  std::string device_id;
  std::string launch_id;
  std::optional<std::string> user_id{};
  vintrel::json::Box debug;  // null when debug.json is absent or not JSON
  OsInfo os;
  std::vector<SessionMeta> sessions;
  std::vector<FileEntry> files;
  std::uint64_t credential_fields = 0;
  DbRedaction db;
};

// The platform and processor this program was built for ("linux", "x86_64").
[[nodiscard]] std::string build_platform();
[[nodiscard]] std::string build_arch();

[[nodiscard]] vintrel::json::Json to_json(const Manifest& manifest);
// `to_json`, indented by two spaces.
[[nodiscard]] std::string manifest_json(const Manifest& manifest);
[[nodiscard]] std::string about_text(const Manifest& manifest);
[[nodiscard]] std::string readme_text(const Manifest& manifest);

}  // namespace kelvane::diagnostics
