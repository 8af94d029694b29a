// The account commands: `auth_status`, `auth_mock_login`, `auth_logout`, `auth_register_login`
// and `auth_handle_deep_link` (whose bodies the dispatcher carries), and the asynchronous
// `auth_login_complete` (one poll of a browser login, and the free slot's provisioning after a
// success) and `auth_try_refresh` (a token renewal and the login state after it); with them the
// hosted service's slot commands and model catalogue (`sorbel_commands.h`) and the commands that
// call the account service for the signed-in user (`account_service_commands.h`).
//
// Each finds an `AccountState` in the application state, calls the account service (and the
// Sorbel service where the slot follows the login) and answers its result or the service's
// failure text.
//
// The mock login signs in a fixed local user without any service: it exists only in development
// builds (a Debug build, or KELVANE_DEV_COMMANDS), and every other build refuses it with
// `kMockLoginDevOnly` before the service is asked.
//
//   ipc::HandlerRegistry handlers;
//   account_commands::register_account_commands(handlers);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/auth/auth_service.h"
#include "app/auth/login_exchange.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::account_commands {

inline constexpr vintrel::i18n::UiText kMockLoginDevOnly{vintrel::i18n::TextKey::MockLoginDevOnly};

// Whether this build answers `auth_mock_login`.
[[nodiscard]] bool mock_login_available();

// What the account commands use of the application state.
class AccountState {
 public:
  virtual ~AccountState() = default;
  [[nodiscard]] virtual auth::AuthService& auth_service() = 0;
  [[nodiscard]] virtual sorbel::SorbelService& sorbel_service() = 0;
  // This installation's stable device id, sent with the login exchanges.
  [[nodiscard]] virtual std::string device_id() = 0;
  // The clock that bounds the login exchanges.
  [[nodiscard]] virtual const vintrel::Clock& clock() = 0;
  // The application event "model_bind" ({"source": source}) of the account, after a key was
  // bound; recording never fails the caller.
  virtual void record_model_bind(std::string_view source,
                                 const std::optional<std::string>& account_id) = 0;
};

// The free slot after a successful login that brought an API key: its model list, the models'
// metadata, the coding plan's filter, the key and the signing key. Failures are printed and change
// nothing else: the login stands.
void provision_free_slot(AccountState& state, std::string_view api_key,
                         const std::optional<sorbel::SorbelSignKey>& sign_key);

// The coding plan's models, read with the signed-in user's token; none when there is no token or
// the plan cannot be read (then nothing is filtered).
[[nodiscard]] std::vector<std::string> plan_models(AccountState& state);

void register_account_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::account_commands
