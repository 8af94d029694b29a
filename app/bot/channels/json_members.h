// Lenient reads of the members of a platform's JSON reply, for fields whose absence or wrong
// type the channel treats as "not there" rather than as an error.
//
//   const Json* chat = member(member(&update, "message"), "chat");   // null when any step is
//   missing std::string type = text_member(chat, "type").value_or("");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"

namespace kelvane::bot {

// The member `key` of `object`; null when `object` is null, not an object, or has no such member.
[[nodiscard]] inline const vintrel::json::Json* member(const vintrel::json::Json* object,
                                                       std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// The member's text; none when it is missing or not a text.
[[nodiscard]] inline std::optional<std::string> text_member(const vintrel::json::Json* object,
                                                            std::string_view key) {
  const vintrel::json::Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace kelvane::bot
