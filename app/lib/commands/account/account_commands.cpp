#include "app/lib/commands/account/account_commands.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/lib/ipc/command_dispatcher.h"
#include "engine/toolkit/json.h"

namespace kelvane::account_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

using AccountHandler = std::function<Outcome(Call&, AccountState&)>;

ipc::Handler with_account(AccountHandler handler) {
  return [handler = std::move(handler)](Call& call) -> Outcome {
    auto* state = dynamic_cast<AccountState*>(call.state);
    if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
    return handler(call, *state);
  };
}

Outcome status_or_error(vintrel::Result<auth::AuthStatus, std::string> status) {
  if (!status) return vintrel::Err(std::move(status).error());
  return to_json(*status);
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

}  // namespace

Json to_json(const auth::AuthStatus& status) {
  Json user(nullptr);
  if (status.user) {
    user = Json{{"id", status.user->id}, {"name", status.user->name}};
    if (status.user->avatar) user["avatar"] = *status.user->avatar;
  }
  return Json{{"logged_in", status.logged_in}, {"user", std::move(user)}};
}

void register_account_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("auth_status", with_account([](Call&, AccountState& state) {
                       return status_or_error(state.auth_service().status());
                     }));
  (void)handlers.add("auth_mock_login", with_account([](Call&, AccountState& state) {
                       return status_or_error(state.auth_service().mock_login_complete());
                     }));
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
}

}  // namespace kelvane::account_commands
