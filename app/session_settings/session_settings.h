// The two settings values every session carries: how freely its agent may act (`PermissionMode`)
// and whether it belongs to a project folder or to the general workspace (`SessionKind`).
//
// Both are written as one fixed text each (in JSON documents, IPC payloads and the `permission`
// and `kind` columns alike). Readers also take a few older texts (aliases); a stored column text
// that does not read falls back to accept_edits, respectively project, so an unknown value in the
// database never stops a session from loading.
//
//   sessions.permission = permission_mode_text(PermissionMode::Auto);         // "auto"
//   PermissionMode mode = permission_mode_from_text(row.permission);          // "bypass" -> Auto
//   VINTREL_TRY(auto mode, json::decode<PermissionMode>(args["permissionMode"], "permissionMode"));
#pragma once

#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_settings {

enum class PermissionMode { Plan, Manual, AcceptEdits, Auto };
enum class SessionKind { Project, General };

// The written texts: "plan", "manual", "accept_edits", "auto"; "project", "general".
[[nodiscard]] std::string_view permission_mode_text(PermissionMode mode);
[[nodiscard]] std::string_view session_kind_text(SessionKind kind);

// A column text read as the JSON string it stands for; accept_edits, respectively project, when
// it does not read. Matching is exact: no trimming, letter case counts.
[[nodiscard]] PermissionMode permission_mode_from_text(std::string_view text);
[[nodiscard]] SessionKind session_kind_from_text(std::string_view text);

[[nodiscard]] vintrel::json::Json to_json(PermissionMode mode);
[[nodiscard]] vintrel::json::Json to_json(SessionKind kind);

}  // namespace kelvane::session_settings

namespace vintrel::json {

// Reads a JSON string (a written text or an alias) or the one-key object form {"plan": null};
// refuses other strings with an unknown-variant error that names the accepted texts, and other
// JSON types with a type error.
template <>
struct Decoder<kelvane::session_settings::PermissionMode> {
  static Result<kelvane::session_settings::PermissionMode, JsonError> decode(const Json& value,
                                                                             std::string_view path);
};
template <>
struct Decoder<kelvane::session_settings::SessionKind> {
  static Result<kelvane::session_settings::SessionKind, JsonError> decode(const Json& value,
                                                                          std::string_view path);
};

}  // namespace vintrel::json
