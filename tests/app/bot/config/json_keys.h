// The member names of a JSON object in the order they are written, for tests of a file's layout.
#pragma once

#include <string>
#include <vector>

#include "engine/toolkit/json.h"

namespace kelvane::bot {

inline std::vector<std::string> keys_of(const vintrel::json::Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace kelvane::bot
