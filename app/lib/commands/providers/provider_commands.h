// The handlers of the model provider settings: `providers_get`, `providers_save`,
// `providers_set_default`, `providers_set_disabled`, `providers_reorder`, `provider_reveal_key`,
// `provider_presets_list` and the connection test `provider_test`.
//
// Each reads providers.json afresh and the changing ones write it back whole. Keys leave the host
// only masked, except through `provider_reveal_key`, which answers the one named provider's key
// and writes it nowhere else (no log, no event, no telemetry).
//
// `providers_save` finds a `ProviderAccountState` in the application state: after a successful
// save it records the "model_bind" event with the signed-in account.
//
//   ipc::HandlerRegistry handlers;
//   provider_commands::register_provider_commands(handlers);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::provider_commands {

// What `providers_save` uses of the account service and the telemetry.
class ProviderAccountState {
 public:
  virtual ~ProviderAccountState() = default;
  // The signed-in account's id; none when nobody is signed in or the status cannot be read.
  [[nodiscard]] virtual std::optional<std::string> signed_in_user_id() = 0;
  // Records the application event "model_bind" with {"source": source}. Never fails its caller.
  virtual void record_model_bind(std::string_view source,
                                 const std::optional<std::string>& account_id) = 0;
};

// "provider 不存在：{id}".
[[nodiscard]] std::string unknown_provider_text(std::string_view id);

void register_provider_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::provider_commands
