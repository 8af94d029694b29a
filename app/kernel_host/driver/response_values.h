// The answers the driver sends the kernel for host requests: approval responses read by the
// gates (`PermissionDecision::from_value`) and question responses read by request_user_input.
#pragma once

#include <string_view>
#include <vector>

#include "engine/capabilities/tools/request_user_input.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::driver {

// "allow_always" and "allow", matched exactly; every other text a denial.
[[nodiscard]] vintrel::json::Json approval_response_value(std::string_view decision);

// A question answered as declined: nothing selected, no text, no images.
[[nodiscard]] vintrel::tools::UserInputResponse declined_response();

// Batch: {"responses": [...]}. Otherwise the first response, or a declined one when there is none.
[[nodiscard]] vintrel::json::Json
user_input_response_value(bool batch,
                          const std::vector<vintrel::tools::UserInputResponse>& responses);

}  // namespace kelvane::driver
