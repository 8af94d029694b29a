// The dev-server commands that only ask the session's preview manager: `dev_status` answers the
// session's `DevStatePayload` and `dev_stop` stops its preview and answers null.
//
// Both find the manager as the injected dev-server value (D): the host's managed value also
// implements `devserver::DevServer`, and a value that does not is refused with the shell's
// "state not managed" text.
//
//   ipc::HandlerRegistry handlers;
//   dev_commands::register_dev_commands(handlers);
#pragma once

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::dev_commands {

void register_dev_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::dev_commands
