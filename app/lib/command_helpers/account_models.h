// The two model-list routines the account commands share: the coding plan's model list as a
// filter (`plan_support_models`), and the team key's model list loaded into the team slot
// (`refresh_team_models`).
//
// The plan filter never fails and never renews the login: without a usable token, without a
// plan, or when the plan cannot be read (printed as "[sorbel]
// 取套餐模型清单失败，本次不按套餐过滤：
// {}") it is the empty list, which filters nothing.
//
//   auto plan = gui::plan_support_models(auth, clock);
//   auto ids = sorbel::chat_model_ids_in_plan(fetched.models, plan);
//   auto status = gui::refresh_team_models(sorbel, team_key, team.allowed_models);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/auth/auth_service.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::gui {

inline constexpr std::string_view kTeamModelsFailed = "团队模型列表拉取失败";

[[nodiscard]] std::vector<std::string> plan_support_models(auth::AuthService& auth,
                                                           const vintrel::Clock& clock);

// Fetches the team key's models at the pro base, records their metadata for the team slot and
// enables its chat models, restricted to `allowed` unless that is empty; the new `SorbelStatus`.
[[nodiscard]] vintrel::Result<vintrel::json::Json, std::string>
refresh_team_models(sorbel::SorbelService& sorbel, std::string_view api_key,
                    const std::vector<std::string>& allowed);

}  // namespace kelvane::gui
