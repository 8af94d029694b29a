// How the channels read the members of a platform's JSON frames: a text member is taken only
// when the frame is an object and the member a text; anything else reads as absent.
//
// clang-format off
//   std::optional<std::string> msgtype = text_member(body, "msgtype");  // none for 7 or null
// clang-format on
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::bot {

[[nodiscard]] std::optional<std::string> text_member(const vintrel::json::Json& object,
                                                     std::string_view key);

}  // namespace kelvane::bot
