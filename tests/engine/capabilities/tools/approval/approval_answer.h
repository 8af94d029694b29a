// The answers the approval tests' scripted requester gives, written as JSON text.
//
//   const Json kOnce = answer(R"({"decision":"allow"})");
#pragma once

#include <string_view>

#include "engine/toolkit/json.h"

namespace vintrel::tools {

// The answer `text` (a JSON object such as {"decision":"deny"}) as the requester returns it.
inline json::Json answer(std::string_view text) {
  return json::Json::parse(text);
}

}  // namespace vintrel::tools
