#include "app/bot/channels/connection/frame_text.h"

#include "engine/toolkit/json.h"

namespace kelvane::bot {

std::optional<std::string> text_member(const vintrel::json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace kelvane::bot
