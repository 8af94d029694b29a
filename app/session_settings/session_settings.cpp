#include "app/session_settings/session_settings.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "engine/toolkit/json.h"
#include "engine/toolkit/unit_variant.h"

namespace kelvane::session_settings {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;
using vintrel::json::JsonError;

template <class T>
using Accepted = vintrel::json::UnitVariantText<T>;

// Every text a reader takes, in the order the unknown-variant error lists them.
constexpr std::array<Accepted<PermissionMode>, 7> kPermissionTexts{{
    {"plan", PermissionMode::Plan},
    {"manual", PermissionMode::Manual},
    {"accept_edits", PermissionMode::AcceptEdits},
    {"auto_edit", PermissionMode::AcceptEdits},
    {"default", PermissionMode::AcceptEdits},
    {"auto", PermissionMode::Auto},
    {"bypass", PermissionMode::Auto},
}};

constexpr std::array<Accepted<SessionKind>, 2> kKindTexts{{
    {"project", SessionKind::Project},
    {"general", SessionKind::General},
}};

template <class T, std::size_t N>
std::optional<T> match(const std::array<Accepted<T>, N>& accepted, std::string_view text) {
  return vintrel::json::match_unit_variant<T>(accepted, text);
}

template <class T, std::size_t N>
Result<T, JsonError> decode_variant(const std::array<Accepted<T>, N>& accepted, const Json& value,
                                    std::string_view path) {
  return vintrel::json::decode_unit_variant<T>(accepted, value, path);
}

}  // namespace

std::string_view permission_mode_text(PermissionMode mode) {
  switch (mode) {
  case PermissionMode::Plan: return "plan";
  case PermissionMode::Manual: return "manual";
  case PermissionMode::AcceptEdits: return "accept_edits";
  case PermissionMode::Auto: return "auto";
  }
  return "accept_edits";
}

std::string_view session_kind_text(SessionKind kind) {
  return kind == SessionKind::General ? "general" : "project";
}

PermissionMode permission_mode_from_text(std::string_view text) {
  return match(kPermissionTexts, text).value_or(PermissionMode::AcceptEdits);
}

SessionKind session_kind_from_text(std::string_view text) {
  return match(kKindTexts, text).value_or(SessionKind::Project);
}

Json to_json(PermissionMode mode) {
  return Json(std::string(permission_mode_text(mode)));
}
Json to_json(SessionKind kind) {
  return Json(std::string(session_kind_text(kind)));
}

}  // namespace kelvane::session_settings

namespace vintrel::json {

Result<kelvane::session_settings::PermissionMode, JsonError>
Decoder<kelvane::session_settings::PermissionMode>::decode(const Json& value,
                                                           std::string_view path) {
  return kelvane::session_settings::decode_variant(kelvane::session_settings::kPermissionTexts,
                                                   value, path);
}

Result<kelvane::session_settings::SessionKind, JsonError>
Decoder<kelvane::session_settings::SessionKind>::decode(const Json& value, std::string_view path) {
  return kelvane::session_settings::decode_variant(kelvane::session_settings::kKindTexts, value,
                                                   path);
}

}  // namespace vintrel::json
