#include "app/lib/commands/account/account_service_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/coding_plan/coding_plan.h"
#include "app/lib/command_helpers/account_models.h"
#include "app/lib/command_helpers/login_frame.h"
#include "app/lib/commands/account/account_commands.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/platform/app_handle.h"
#include "app/sorbel/endpoints.h"
#include "app/sorbel/slot_ops.h"
#include "app/sorbel_account/account_keys.h"
#include "app/sorbel_account/account_views.h"
#include "app/sorbel_env/sorbel_env.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::account_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using sorbel_account::KeyScope;
using sorbel_account::TeamKey;
using vintrel::Err;
using vintrel::json::Json;

template <class T>
using Answer = vintrel::Result<T, std::string>;

constexpr std::string_view kSignInFirst = "请先登录";
constexpr std::string_view kNoTeam = "当前账号未加入团队";
constexpr std::string_view kMemberDisabled = "团队已停用你的账号，无法创建团队密钥";
constexpr std::string_view kTeamKeyGone = "该团队密钥已不可用，请刷新后重新选择";
constexpr std::string_view kNoTeamKey = "尚未选择团队密钥";
constexpr std::string_view kTeamKeyOfOther = "团队密钥属于其他账号，已清除，请重新选择";
constexpr std::string_view kPersonalKeyGone = "该 API Key 已不可用，请刷新后重新选择";
constexpr std::string_view kModelsFailed = "模型列表拉取失败";
constexpr std::string_view kPlanKeyMissing = "套餐密钥缺失，重新登录后即可使用。";
constexpr std::string_view kPlanModelsFailed = "套餐模型列表刷新失败";

// The windows "auth-session-expired" goes to: the injected application handle's.
events::EventEmitter* windows_of(const Call& call) {
  if (auto* emitter = dynamic_cast<events::EventEmitter*>(call.app)) return emitter;
  if (auto* handle = dynamic_cast<platform::PlatformHandle*>(call.app)) return &handle->platform();
  return nullptr;
}

// What one command works with: its state, and the frame its account requests run in.
struct Account {
  AccountState& state;
  gui::LoginFrame frame;
  const vintrel::Clock& clock;

  template <class T, class Request>
  Answer<T> run(Request request) {
    return gui::with_login_jwt<T>(frame, [this, &request](std::string token) -> Answer<T> {
      return request(token, clock, vintrel::CancellationToken::never());
    });
  }

  sorbel::SorbelService& sorbel() const { return state.sorbel_service(); }
  auth::AuthService& auth() const { return state.auth_service(); }
};

using Body = std::function<Outcome(Call&, Account&)>;

ipc::Handler with_account(Body body) {
  return [body = std::move(body)](Call& call) -> Outcome {
    auto* state = dynamic_cast<AccountState*>(call.state);
    if (state == nullptr) return Err(ipc::not_managed_text("state", call.spec.name));
    std::optional<gui::LoginFrame> frame = login_frame_of(call);
    if (!frame) return Err(ipc::not_managed_text("app", call.spec.name));
    Account account{*state, std::move(*frame), state->clock()};
    return body(call, account);
  };
}

Outcome outcome_of(Answer<Json> answer) {
  if (!answer) return Err(std::move(answer).error());
  return std::move(*answer);
}

template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? to_json(*value) : Json(nullptr);
}

// A view whose absent record is null.
template <class Fetch>
Answer<Json> view(Account& account, Fetch fetch) {
  return account.run<Json>([fetch](std::string_view token, const vintrel::Clock& clock,
                                   const vintrel::CancellationToken& cancel) -> Answer<Json> {
    auto fetched = fetch(token, clock, cancel);
    if (!fetched) return Err(std::move(fetched).error());
    return json_or_null(*fetched);
  });
}

sorbel::SlotStore* slots_of(Account& account) {
  return account.sorbel().slot_store();
}

// ---- coding plan and billing ----

Outcome overview(Call&, Account& account) {
  return outcome_of(view(account, coding_plan::fetch_overview));
}

Outcome subscriptions(Call& call, Account& account) {
  const std::uint32_t* page = call.args.find<std::uint32_t>("page");
  const std::uint32_t* size = call.args.find<std::uint32_t>("pageSize");
  const std::uint32_t page_num = page == nullptr ? 1 : *page;
  const std::uint32_t page_size = size == nullptr ? 20 : *size;
  return outcome_of(account.run<Json>(
      [page_num, page_size](std::string_view token, const vintrel::Clock& clock,
                            const vintrel::CancellationToken& cancel) -> Answer<Json> {
        auto listed = coding_plan::fetch_subscriptions(token, page_num, page_size, clock, cancel);
        if (!listed) return Err(std::move(listed).error());
        return coding_plan::to_json(*listed);
      }));
}

// Each half has its own frame and its own place in the answer; neither hides the other.
Outcome billing(Call&, Account& account) {
  auto plan_job = vintrel::BlockingPool::shared().run(
      [&account] { return view(account, sorbel_account::fetch_token_plan); });
  Answer<Json> wallet = view(account, sorbel_account::fetch_wallet);
  auto received = plan_job.receive();
  Answer<Json> plan =
      received ? std::move(*received) : Answer<Json>(Err(std::string("套餐请求未完成")));
  const auto value = [](const Answer<Json>& half) {
    return half ? *half : Json(nullptr);
  };
  const auto error = [](const Answer<Json>& half) {
    return half ? Json(nullptr) : Json(half.error());
  };
  return Json{{"balance", value(wallet)},
              {"balance_error", error(wallet)},
              {"plan", value(plan)},
              {"plan_error", error(plan)}};
}

// ---- the free slot ----

Outcome refresh_free_models(Call&, Account& account) {
  constexpr std::string_view kTag = "sorbel_refresh_free_models";
  sorbel::SlotStore* store = slots_of(account);
  if (store == nullptr) return Err(std::string(sorbel::kNoHostedSlot));
  auto fetched_plan =
      account.run<std::optional<coding_plan::CodingPlanOverview>>(coding_plan::fetch_overview);
  if (!fetched_plan) return Err(std::move(fetched_plan).error());
  const std::optional<coding_plan::CodingPlanOverview>& plan = *fetched_plan;
  std::optional<std::string> key = sorbel::free_api_key(*store);
  if (!key && !plan) return Json{{"status", sorbel::status(*store)}, {"overview", nullptr}};
  if (!key) {
    auto listed = account.run<sorbel_account::KeyListing>(
        [](std::string_view token, const vintrel::Clock& clock,
           const vintrel::CancellationToken& cancel) {
          return sorbel_account::fetch_key_pages(token, KeyScope::SystemCodingPlan, clock, cancel);
        });
    if (!listed) return Err(std::move(listed).error());
    const TeamKey* found = sorbel_account::pick_system_coding_plan_key(listed->keys);
    if (found == nullptr) return Err(std::string(kPlanKeyMissing));
    vintrel::log::line(kTag, "本地缺免费档密钥，已按账号找回系统专用密钥");
    key = found->key;
  }
  const sorbel::FetchModelsResult fetched = sorbel::fetch_free_models(
      account.sorbel(), *key, account.clock, vintrel::CancellationToken::never());
  if (!fetched.ok || (plan && fetched.models.empty())) {
    if (vintrel::utf8::trim(fetched.message).empty()) return Err(std::string(kPlanModelsFailed));
    return Err(fetched.message);
  }
  if (auto recorded = account.sorbel().record_model_meta(sorbel::kTierFree, fetched.models);
      !recorded) {
    vintrel::log::line(kTag, "记录免费档模型上下文失败：" + recorded.error());
  }
  const std::vector<std::string> filter = plan ? plan->support_models : std::vector<std::string>{};
  const std::vector<std::string> ids = sorbel::chat_model_ids_in_plan(fetched.models, filter);
  if (auto saved = account.sorbel().save_free(*key, ids, std::nullopt); !saved) {
    return Err(std::move(saved).error());
  }
  return Json{{"status", sorbel::status(*store)},
              {"overview", plan ? coding_plan::to_json(*plan) : Json(nullptr)}};
}

// ---- keys ----

Json key_item(const TeamKey& key, bool selected) {
  return Json{{"key_id", key.id},     {"name", key.name},
              {"mask", key.mask},     {"created_at", key.created_at},
              {"selected", selected}, {"billing", sorbel::to_json(key.billing)}};
}

Json key_list(const sorbel_account::KeyListing& listing, const std::optional<std::string>& chosen) {
  Json keys = Json::array();
  for (const TeamKey& key : listing.keys) keys.push_back(key_item(key, chosen == key.id));
  return Json{{"keys", keys}, {"complete", listing.complete}};
}

Answer<sorbel_account::KeyListing> list(Account& account, KeyScope scope) {
  return account.run<sorbel_account::KeyListing>([scope](std::string_view token,
                                                         const vintrel::Clock& clock,
                                                         const vintrel::CancellationToken& cancel) {
    return sorbel_account::fetch_key_pages(token, scope, clock, cancel);
  });
}

const TeamKey* find_key(const sorbel_account::KeyListing& listing, std::string_view id) {
  for (const TeamKey& key : listing.keys) {
    if (key.id == id) return &key;
  }
  return nullptr;
}

Outcome personal_keys(Call&, Account& account) {
  sorbel::SlotStore* store = slots_of(account);
  if (store == nullptr) return Err(std::string(sorbel::kNoHostedSlot));
  auto listed = list(account, KeyScope::PersonalBalance);
  if (!listed) return Err(std::move(listed).error());
  auto bound = sorbel::pro_api_key_at(*store, "pro");
  if (!bound) return Err(std::move(bound).error());
  std::optional<std::string> chosen;
  if (*bound) chosen = sorbel_account::api_key_id(**bound);
  return key_list(*listed, chosen);
}

Outcome personal_select_key(Call& call, Account& account) {
  const std::string& id = call.args.get<std::string>("keyId");
  sorbel::SlotStore* store = slots_of(account);
  if (store == nullptr) return Err(std::string(sorbel::kNoHostedSlot));
  auto listed = list(account, KeyScope::PersonalBalance);
  if (!listed) return Err(std::move(listed).error());
  const TeamKey* key = find_key(*listed, id);
  if (key == nullptr) return Err(std::string(kPersonalKeyGone));
  const sorbel::FetchModelsResult fetched = account.sorbel().fetch_models_at(
      sorbel::endpoints::base_url(sorbel::endpoints::Base::ApiV1), key->key);
  if (!fetched.ok) {
    if (vintrel::utf8::trim(fetched.message).empty()) return Err(std::string(kModelsFailed));
    return Err(fetched.message);
  }
  std::vector<std::string> ids;
  for (const sorbel::ModelInfo& model : fetched.models) ids.push_back(model.id);
  if (auto recorded = account.sorbel().record_model_meta(sorbel::kTierPro, fetched.models);
      !recorded) {
    return Err(std::move(recorded).error());
  }
  return outcome_of(sorbel::save_personal_key(*store, key->key, ids, fetched.models, key->billing));
}

Outcome personal_ensure_key(Call&, Account& account) {
  using Kind = sorbel_account::PersonalKeyPick::Kind;
  auto listed = list(account, KeyScope::Personal);
  if (!listed) return Err(std::move(listed).error());
  auto pick = sorbel_account::pick_personal_key_for_balance_tier(*listed);
  if (!pick) return Err(std::move(pick).error());
  if (pick->kind == Kind::Ready) return key_item(*pick->key, false);
  TeamKey key;
  if (pick->kind == Kind::NeedsPaymentMethods) {
    key = *pick->key;
  } else {
    auto created = account.run<TeamKey>(sorbel_account::create_personal_key);
    if (!created) return Err(std::move(created).error());
    key = std::move(*created);
  }
  auto updated = account.run<std::monostate>(
      [&key](std::string_view token, const vintrel::Clock& clock,
             const vintrel::CancellationToken& cancel) -> Answer<std::monostate> {
        auto done = sorbel_account::update_payment_methods(token, key.key, clock, cancel);
        if (!done) return Err(std::move(done).error());
        return std::monostate{};
      });
  if (!updated) return Err(std::move(updated).error());
  key.billing = sorbel_account::personal_balance_billing();
  return key_item(key, false);
}

// ---- team ----

Answer<std::optional<sorbel_account::TeamOverview>> team_of(Account& account) {
  return account.run<std::optional<sorbel_account::TeamOverview>>(
      sorbel_account::fetch_team_overview);
}

// The signed-in user's id; none (answered "请先登录") when nobody is, or the login cannot be read.
std::optional<std::string> owner_of(Account& account) {
  auto status = account.auth().status();
  if (!status || !status->user) return std::nullopt;
  return status->user->id;
}

Outcome team_overview(Call&, Account& account) {
  sorbel::SlotStore* store = slots_of(account);
  if (store == nullptr) return Err(std::string(sorbel::kNoHostedSlot));
  auto team = team_of(account);
  if (!team) return Err(std::move(team).error());
  const sorbel::TeamIdentity bound = sorbel::team_identity(*store);
  if (bound.team_id && (!*team || (*team)->team_id != *bound.team_id)) {
    if (auto cleared = account.sorbel().clear_team(); !cleared) {
      return Err(std::move(cleared).error());
    }
  }
  Answer<Json> quota = view(account, sorbel_account::fetch_member_quota);
  return Json{{"team", json_or_null(*team)},
              {"quota", quota ? *quota : Json(nullptr)},
              {"quota_error", quota ? Json(nullptr) : Json(quota.error())}};
}

Outcome team_keys(Call&, Account& account) {
  sorbel::SlotStore* store = slots_of(account);
  if (store == nullptr) return Err(std::string(sorbel::kNoHostedSlot));
  auto listed = list(account, KeyScope::Team);
  if (!listed) return Err(std::move(listed).error());
  return key_list(*listed, sorbel::team_identity(*store).key_id);
}

// Binds `key` into the team slot under the signed-in owner and the team, with no models yet.
Answer<Json> bind_team_key(sorbel::SlotStore& store, const std::string& owner,
                           const sorbel_account::TeamOverview& team, const TeamKey& key) {
  return sorbel::save_team(store, sorbel::TeamIdentity{owner, team.team_id, key.id, key.key},
                           key.name, {});
}

// What binding a team key needs: the slots, the signed-in owner and the user's team.
struct SignedInTeam {
  sorbel::SlotStore* store = nullptr;
  std::string owner;
  sorbel_account::TeamOverview team;
};

Answer<SignedInTeam> signed_in_team(Account& account) {
  sorbel::SlotStore* store = slots_of(account);
  if (store == nullptr) return Err(std::string(sorbel::kNoHostedSlot));
  std::optional<std::string> owner = owner_of(account);
  if (!owner) return Err(std::string(kSignInFirst));
  auto team = team_of(account);
  if (!team) return Err(std::move(team).error());
  if (!*team) return Err(std::string(kNoTeam));
  return SignedInTeam{store, std::move(*owner), std::move(**team)};
}

Outcome team_select_key(Call& call, Account& account) {
  const std::string& id = call.args.get<std::string>("keyId");
  auto bound = signed_in_team(account);
  if (!bound) return Err(std::move(bound).error());
  auto& [store, owner, team] = *bound;
  auto listed = list(account, KeyScope::Team);
  if (!listed) return Err(std::move(listed).error());
  const TeamKey* key = find_key(*listed, id);
  if (key == nullptr) return Err(std::string(kTeamKeyGone));
  if (auto saved = bind_team_key(*store, owner, team, *key); !saved) {
    return Err(std::move(saved).error());
  }
  return outcome_of(gui::refresh_team_models(account.sorbel(), key->key, team.allowed_models));
}

Outcome team_create_key(Call&, Account& account) {
  auto bound = signed_in_team(account);
  if (!bound) return Err(std::move(bound).error());
  auto& [store, owner, team] = *bound;
  if (team.account_disabled) return Err(std::string(kMemberDisabled));
  auto listed = list(account, KeyScope::Team);
  if (!listed) return Err(std::move(listed).error());
  auto reuse = sorbel_account::pick_reusable_team_key(*listed);
  if (!reuse) return Err(std::move(reuse).error());
  TeamKey key;
  if (*reuse != nullptr) {
    key = **reuse;
  } else {
    auto created = account.run<TeamKey>(sorbel_account::create_team_key);
    if (!created) return Err(std::move(created).error());
    key = std::move(*created);
  }
  if (auto saved = bind_team_key(*store, owner, team, key); !saved) {
    return Err(std::move(saved).error());
  }
  return key_item(key, true);
}

Outcome team_refresh_models(Call&, Account& account) {
  sorbel::SlotStore* store = slots_of(account);
  if (store == nullptr) return Err(std::string(sorbel::kNoHostedSlot));
  const sorbel::TeamIdentity bound = sorbel::team_identity(*store);
  if (!bound.api_key) return Err(std::string(kNoTeamKey));
  auto status = account.auth().status();
  const bool owned = status && status->user && bound.owner_account_id &&
                     *bound.owner_account_id == status->user->id;
  if (!owned) {
    if (auto cleared = account.sorbel().clear_team(); !cleared) {
      return Err(std::move(cleared).error());
    }
    return Err(std::string(kTeamKeyOfOther));
  }
  auto team = team_of(account);
  if (!team) return Err(std::move(team).error());
  const std::vector<std::string> allowed =
      *team ? (*team)->allowed_models : std::vector<std::string>{};
  auto refreshed = gui::refresh_team_models(account.sorbel(), *bound.api_key, allowed);
  if (!refreshed) return Err(std::move(refreshed).error());
  return Json{{"status", std::move(*refreshed)}, {"team", json_or_null(*team)}};
}

}  // namespace

std::optional<gui::LoginFrame> login_frame_of(const ipc::Call& call) {
  auto* state = dynamic_cast<AccountState*>(call.state);
  events::EventEmitter* windows = windows_of(call);
  if (state == nullptr || windows == nullptr) return std::nullopt;
  return gui::LoginFrame{state->auth_service(), state->sorbel_service(), *windows,
                         state->device_id()};
}

void register_account_service_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("coding_plan_overview", with_account(overview));
  (void)handlers.add("coding_plan_subscriptions", with_account(subscriptions));
  (void)handlers.add("sorbel_account_billing", with_account(billing));
  (void)handlers.add("sorbel_refresh_free_models", with_account(refresh_free_models));
  (void)handlers.add("sorbel_personal_keys", with_account(personal_keys));
  (void)handlers.add("sorbel_personal_select_key", with_account(personal_select_key));
  (void)handlers.add("sorbel_personal_ensure_key", with_account(personal_ensure_key));
  (void)handlers.add("sorbel_team_overview", with_account(team_overview));
  (void)handlers.add("sorbel_team_keys", with_account(team_keys));
  (void)handlers.add("sorbel_team_select_key", with_account(team_select_key));
  (void)handlers.add("sorbel_team_create_key", with_account(team_create_key));
  (void)handlers.add("sorbel_team_refresh_models", with_account(team_refresh_models));
  (void)handlers.add("sorbel_base_urls", [](Call&) -> Outcome {
    return Json{{"api", sorbel_env::active_api_base() + "/v1"},
                {"coding", sorbel_env::active_api_base() + "/coding/v1"}};
  });
}

}  // namespace kelvane::account_commands
