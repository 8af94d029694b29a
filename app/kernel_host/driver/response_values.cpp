/*
 * Turns the user's answers into the JSON values the kernel receives. Input that matches no known
 * case falls to refusal: an unknown decision denies, and a missing single answer declines.
 */
#include "app/kernel_host/driver/response_values.h"

#include "engine/capabilities/tools/approval/approval.h"
#include "engine/toolkit/json.h"

namespace kelvane::driver {

using vintrel::json::Json;
using vintrel::tools::ApprovalResponse;
using vintrel::tools::UserInputResponse;

Json approval_response_value(std::string_view decision) {
  if (decision == "allow_always") return to_json(ApprovalResponse::allow_always());
  if (decision == "allow") return to_json(ApprovalResponse::allow());
  return to_json(ApprovalResponse::deny());
}

UserInputResponse declined_response() {
  UserInputResponse response;
  response.declined = true;
  return response;
}

Json user_input_response_value(bool batch, const std::vector<UserInputResponse>& responses) {
  // Order is kept, and an empty batch yields an empty list, with no declined entry added.
  if (batch) {
    Json list = Json::array();
    for (const UserInputResponse& response : responses) list.push_back(to_json(response));
    return Json{{"responses", std::move(list)}};
  }
  // Guards front(), which is undefined on an empty vector.
  if (responses.empty()) return to_json(declined_response());
  return to_json(responses.front());
}

}  // namespace kelvane::driver
