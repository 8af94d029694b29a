// The sequence form of small records: some stored records and IPC arguments may be written as a
// JSON array of their fields in declaration order instead of an object ([media_type, data] for
// {"mediaType", "data"}). A reader that accepts that form checks the length with `check_length`.
//
//   if (value.is_array()) {
//     VINTREL_TRY_VOID(json::check_length(value, 2, path));
//     VINTREL_TRY(std::string first, json::decode<std::string>(value[0], json::element_path(path,
//     0)));
//   }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace vintrel::json {

// Refuses an array whose length is not `expected`: "invalid length 3 at $: expected 2 elements".
[[nodiscard]] inline Result<void, JsonError> check_length(const Json& array, std::size_t expected,
                                                          std::string_view path) {
  if (array.size() == expected) return {};
  return Err(JsonError{"invalid length " + std::to_string(array.size()) + " at " +
                       std::string(path) + ": expected " + std::to_string(expected) + " elements"});
}

}  // namespace vintrel::json
