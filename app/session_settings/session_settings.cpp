#include "app/session_settings/session_settings.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "engine/kernel/json.h"

namespace kelvane::session_settings {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;
using vintrel::json::JsonError;

template <class T>
struct Accepted {
  std::string_view text;
  T value;
};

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
  for (const auto& entry : accepted) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
template <class T, std::size_t N>
std::string expected_list(const std::array<Accepted<T>, N>& accepted) {
  auto quoted = [](std::string_view text) {
    return "`" + std::string(text) + "`";
  };
  if constexpr (N == 1) {
    return "expected " + quoted(accepted[0].text);
  } else if constexpr (N == 2) {
    return "expected " + quoted(accepted[0].text) + " or " + quoted(accepted[1].text);
  } else {
    std::string list = "expected one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) list += ", ";
      list += quoted(accepted[i].text);
    }
    return list;
  }
}

template <class T, std::size_t N>
Result<T, JsonError> decode_variant(const std::array<Accepted<T>, N>& accepted, const Json& value,
                                    std::string_view path) {
  const std::string* text = nullptr;
  if (value.is_string()) {
    text = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // The tagged form of a value without data: exactly one key, whose value is null.
    if (value.size() != 1) {
      return Err(JsonError{"invalid value at " + std::string(path) +
                           ": expected a map with a single key"});
    }
    const auto only = value.begin();
    if (!only.value().is_null()) {
      return Err(vintrel::json::invalid_type(vintrel::json::member_path(path, only.key()),
                                             "unit variant (null)", only.value()));
    }
    text = &only.key();
  } else {
    return Err(vintrel::json::invalid_type(path, "a string or a single-key map", value));
  }
  if (auto found = match(accepted, *text)) return *found;
  return Err(JsonError{"unknown variant `" + *text + "` at " + std::string(path) + ", " +
                       expected_list(accepted)});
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
