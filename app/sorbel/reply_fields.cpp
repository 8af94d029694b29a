#include "app/sorbel/reply_fields.h"

#include "engine/toolkit/json.h"

namespace kelvane::sorbel::reply {

using vintrel::json::Json;

const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::optional<double> number(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<std::uint64_t> count(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> text(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::string> non_empty_text(const Json& object, std::string_view key) {
  auto value = text(object, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::vector<std::string> text_list(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json& value = member(object, key);
  if (!value.is_array()) return out;
  for (const Json& element : value) {
    if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
      out.push_back(element.get<std::string>());
    }
  }
  return out;
}

}  // namespace kelvane::sorbel::reply
