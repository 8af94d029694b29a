#include "app/lib/command_helpers/account_models.h"

#include <utility>

#include "app/coding_plan/coding_plan.h"
#include "app/sorbel/endpoints.h"
#include "app/sorbel/slot_ops.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::gui {

std::vector<std::string> plan_support_models(auth::AuthService& auth, const vintrel::Clock& clock) {
  auto token = auth.access_token();
  if (!token) return {};
  auto listed = coding_plan::support_models(*token, clock);
  if (listed) return std::move(*listed);
  vintrel::log::line("sorbel", "取套餐模型清单失败，本次不按套餐过滤：" + listed.error());
  return {};
}

vintrel::Result<vintrel::json::Json, std::string>
refresh_team_models(sorbel::SorbelService& sorbel, std::string_view api_key,
                    const std::vector<std::string>& allowed) {
  sorbel::SlotStore* store = sorbel.slot_store();
  if (store == nullptr) return vintrel::Err(std::string(sorbel::kNoHostedSlot));
  const sorbel::FetchModelsResult fetched =
      sorbel.fetch_models_at(sorbel::endpoints::base_url(sorbel::endpoints::Base::ApiV1), api_key);
  if (!fetched.ok) {
    if (vintrel::utf8::trim(fetched.message).empty()) {
      return vintrel::Err(std::string(kTeamModelsFailed));
    }
    return vintrel::Err(fetched.message);
  }
  const std::vector<std::string> enabled = sorbel::chat_model_ids_in_plan(fetched.models, allowed);
  if (auto recorded = sorbel.record_model_meta(sorbel::kTierTeam, fetched.models); !recorded) {
    return vintrel::Err(std::move(recorded).error());
  }
  return sorbel::set_team_enabled(*store, enabled, fetched.models);
}

}  // namespace kelvane::gui
