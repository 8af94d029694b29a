// The account commands whose bodies the dispatcher carries: `auth_status`, `auth_mock_login`,
// `auth_logout`, `auth_register_login` and `auth_handle_deep_link`.
//
// Each finds an `AccountState` in the application state, calls the account service (and, for a
// logout, the Sorbel service) and answers its result or the service's failure text.
//
//   ipc::HandlerRegistry handlers;
//   account_commands::register_account_commands(handlers);
#pragma once

#include "app/auth/auth_service.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::account_commands {

// What the account commands use of the application state.
class AccountState {
 public:
  virtual ~AccountState() = default;
  [[nodiscard]] virtual auth::AuthService& auth_service() = 0;
  [[nodiscard]] virtual sorbel::SorbelService& sorbel_service() = 0;
};

// {"logged_in", "user": {"id", "name", "avatar"} or null}; the avatar is left out when absent.
[[nodiscard]] vintrel::json::Json to_json(const auth::AuthStatus& status);

void register_account_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::account_commands
