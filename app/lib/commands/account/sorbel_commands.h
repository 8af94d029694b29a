// The hosted service's slot commands: the status view, the pro, free and team slots' key, model
// lists, context windows and new-model marks, the stale-slot check, and the key test and model
// list fetch. Each finds an `AccountState` in the application state and answers the new
// `SorbelStatus` (or the fetch's result), or the operation's failure text.
//
//   ipc::HandlerRegistry handlers;
//   account_commands::register_sorbel_commands(handlers);
#pragma once

#include <cstdint>

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::account_commands {

// The model data of a bound slot older than this is offered for refresh.
inline constexpr std::int64_t kStaleModelsAfterSeconds = 21600;

void register_sorbel_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::account_commands
