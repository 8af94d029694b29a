#include "app/lib/commands/account/account_commands.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/command_helpers/account_models.h"
#include "app/lib/commands/account/account_service_commands.h"
#include "app/lib/commands/account/sorbel_commands.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"

namespace kelvane::account_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

using AccountHandler = std::function<Outcome(Call&, AccountState&)>;

constexpr std::string_view kLoginCompleteTag = "auth_login_complete";

ipc::Handler with_account(AccountHandler handler) {
  return [handler = std::move(handler)](Call& call) -> Outcome {
    auto* state = dynamic_cast<AccountState*>(call.state);
    if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
    return handler(call, *state);
  };
}

Outcome status_or_error(vintrel::Result<auth::AuthStatus, std::string> status) {
  if (!status) return vintrel::Err(std::move(status).error());
  return auth::to_json(*status);
}

// The three steps always run, in this order, so that a failed logout still drops both slot
// bindings; the first failure is the answer.
Outcome logout(AccountState& state) {
  std::optional<std::string> first_failure;
  const auto keep = [&first_failure](vintrel::Result<void, std::string> done) {
    if (!done && !first_failure) first_failure = std::move(done).error();
  };
  keep(state.auth_service().logout());
  keep(state.sorbel_service().clear_free());
  keep(state.sorbel_service().clear_team());
  if (first_failure) return vintrel::Err(std::move(*first_failure));
  return Json(nullptr);
}

Outcome mock_login(AccountState& state) {
  if (!mock_login_available()) return vintrel::Err(std::string(kMockLoginDevOnly));
  return status_or_error(state.auth_service().mock_login_complete());
}

Outcome login_complete(Call& call, AccountState& state) {
  const auto sid = call.args.get<std::string>("sid");
  auth::LoginPoll poll =
      auth::poll_login_completion(state.auth_service(), sid, state.device_id(), state.clock());
  if (poll.api_key) provision_free_slot(state, *poll.api_key, poll.sign_key);
  return auth::to_json(poll.result);
}

// A failed renewal is not an error: it shows in the two flags.
Outcome try_refresh(AccountState& state) {
  using Kind = auth::RefreshOutcome::Kind;
  auto outcome = auth::ensure_fresh_token(state.auth_service(), state.device_id());
  if (!outcome) return vintrel::Err(std::move(outcome).error());
  auth::persist_refreshed_sign_key(state.sorbel_service(), *outcome);
  if (outcome->kind == Kind::LoggedOut) (void)state.sorbel_service().clear_free();
  auto status = state.auth_service().status();
  if (!status) return vintrel::Err(std::move(status).error());
  return Json{{"auth", auth::to_json(*status)},
              {"refreshed", outcome->kind == Kind::Refreshed},
              {"logged_out", outcome->kind == Kind::LoggedOut}};
}

}  // namespace

bool mock_login_available() {
#if defined(KELVANE_DEV_COMMANDS)
  return true;
#else
  return false;
#endif
}

std::vector<std::string> plan_models(AccountState& state) {
  return gui::plan_support_models(state.auth_service(), state.clock());
}

void provision_free_slot(AccountState& state, std::string_view api_key,
                         const std::optional<sorbel::SorbelSignKey>& sign_key) {
  sorbel::SorbelService& sorbel = state.sorbel_service();
  const sorbel::FetchModelsResult fetched = sorbel::fetch_free_models(
      sorbel, api_key, state.clock(), vintrel::CancellationToken::never());
  std::vector<std::string> ids;
  if (fetched.ok) {
    if (auto recorded = sorbel.record_model_meta(sorbel::kTierFree, fetched.models); !recorded) {
      vintrel::log::line(kLoginCompleteTag, "记录免费档模型上下文失败：" + recorded.error());
    }
    ids = sorbel::chat_model_ids_in_plan(fetched.models, plan_models(state));
  }
  vintrel::log::line("auth", std::string("Coding Plan 自动装配：拉取 ") +
                                 (fetched.ok ? "成功" : "失败") + "（共 " +
                                 std::to_string(ids.size()) + " 个）");
  if (auto saved = sorbel.save_free(api_key, ids, sign_key); !saved) {
    vintrel::log::line(kLoginCompleteTag, "装配 Coding Plan 失败：" + saved.error());
  }
}

void register_account_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("auth_status", with_account([](Call&, AccountState& state) {
                       return status_or_error(state.auth_service().status());
                     }));
  (void)handlers.add("auth_mock_login",
                     with_account([](Call&, AccountState& state) { return mock_login(state); }));
  (void)handlers.add("auth_logout",
                     with_account([](Call&, AccountState& state) { return logout(state); }));
  (void)handlers.add("auth_register_login", with_account([](Call& call, AccountState& state) {
                       state.auth_service().register_login(call.args.get<std::string>("sid"));
                       return Outcome(Json(nullptr));
                     }));
  (void)handlers.add("auth_handle_deep_link", with_account([](Call& call, AccountState& state) {
                       return status_or_error(state.auth_service().handle_deep_link(
                           call.args.get<std::string>("url")));
                     }));
  (void)handlers.add("auth_login_complete", with_account(login_complete));
  (void)handlers.add("auth_try_refresh",
                     with_account([](Call&, AccountState& state) { return try_refresh(state); }));
  register_sorbel_commands(handlers);
  register_account_service_commands(handlers);
}

}  // namespace kelvane::account_commands
