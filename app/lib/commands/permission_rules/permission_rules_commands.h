// The handlers of the approval-security settings: loading and saving the permission rules and
// the recent approval decisions of the audit.
//
// Each handler runs on the dispatcher's blocking worker (the commands are asynchronous), reads
// its checked arguments, calls one operation of `permission_rules` and answers the JSON form of
// the result or the error's text.
//
//   ipc::HandlerRegistry handlers;
//   permission_rules_commands::register_permission_rules_commands(handlers);
#pragma once

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::permission_rules_commands {

// `permission_rules_load`, `permission_rules_save`, `permission_approval_history`.
void register_permission_rules_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::permission_rules_commands
