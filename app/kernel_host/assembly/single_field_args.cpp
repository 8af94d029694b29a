#include "app/kernel_host/assembly/single_field_args.h"

#include <cstddef>

#include <nlohmann/json.hpp>

namespace kelvane::host_tools {

using vintrel::Err;
using vintrel::json::Json;

vintrel::Result<Json, ArgumentError> read_single_field(std::string_view arguments,
                                                       std::string_view field) {
  // Counts the field's keys in the top-level object while parsing: the parsed value keeps only
  // one of them, so a repeat is only visible here.
  std::size_t field_keys = 0;
  const Json::parser_callback_t count = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        parsed.get_ref<const std::string&>() == field) {
      ++field_keys;
    }
    return true;
  };
  Json document;
  try {
    document = Json::parse(arguments.begin(), arguments.end(), count);
  } catch (const nlohmann::json::exception& failed) {
    return Err(ArgumentError{std::string(failed.what())});
  }

  if (document.is_array()) {
    if (document.size() != 1) {
      return Err(ArgumentError{"invalid length " + std::to_string(document.size()) +
                               ", expected 1 element"});
    }
    return std::move(document[0]);
  }
  if (!document.is_object()) {
    return Err(ArgumentError{"invalid type: " + std::string(document.type_name()) +
                             ", expected an object"});
  }
  if (field_keys > 1) return Err(ArgumentError{"duplicate field `" + std::string(field) + "`"});
  const auto member = document.find(field);
  if (member == document.end())
    return Err(ArgumentError{"missing field `" + std::string(field) + "`"});
  return std::move(*member);
}

}  // namespace kelvane::host_tools
