// CallGate: the check every IPC call passes before anything acts on it, and the routing after.
//
// A transport (the webview's custom scheme, the JSON-lines test program) reads the calling page's
// origin, the invoke key the call carried and the calling window's label, and hands them with the
// call to `deliver_call`. In this order:
//   1. a page of any other origin than the application's is refused, and the refusal logged;
//   2. a call without the process's invoke key (or with a wrong one) is refused and logged;
//   3. the command authority decides: an application command goes to `command_dispatcher`, a
//      granted "plugin:" command to the shell's module with its matched grants, and anything else
//      is refused with "Command KEY not allowed by ACL".
// Refused calls are answered with that text and reach no handler; a transport that hands the
// call's body over unread (a `PayloadReader`) has it read only after all three checks passed.
// Logged lines name the command, the window and the origin, never the key.
//
//   CallGate gate(context.authority, key);
//   deliver_call(gate, {.origin = origin, .invoke_key = key_header, .window_label = "main",
//                       .webview_label = "main"},
//                std::move(invocation), dispatch, &plugins);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/app_config.h"
#include "app/context/command_authority.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/lib/ipc/invocation.h"
#include "app/lib/ipc_gate/invoke_key.h"

namespace kelvane::ipc_gate {

// Where one call comes from, as the transport saw it.
struct CallSource {
  std::string_view origin;                     // the calling page's origin ("null" or empty too)
  std::optional<std::string_view> invoke_key;  // absent when the call carried none
  std::string_view window_label;
  std::string_view webview_label;
};

// The shell's own modules and plugins behind the "plugin:" commands.
class PluginModules {
 public:
  virtual ~PluginModules() = default;
  // Takes over a granted call with the grants that matched it, and answers it exactly once
  // through its resolver (the opener checks its scopes with `context::OpenerScope`).
  virtual void handle(ipc::Invocation invocation, std::vector<context::Grant> grants) = 0;
};

class CallGate {
 public:
  // `authority` and `key` must outlive the gate. `app_origin` is the origin of the application's
  // own pages, compared byte for byte.
  CallGate(const context::CommandAuthority& authority, const InvokeKey& key,
           std::string_view app_origin = context::kAppOrigin);

  // Steps 1 to 3 for `command`; refusals of steps 1 and 2 are logged here.
  [[nodiscard]] context::AccessDecision check(std::string_view command,
                                              const CallSource& source) const;

 private:
  const context::CommandAuthority& authority_;
  const InvokeKey& key_;
  std::string app_origin_;
};

// Checks the call and hands it on; answers it here when it is refused, when its application
// command is unknown ("Command NAME not found") and when no module takes plugin commands.
void deliver_call(const CallGate& gate, const CallSource& source, ipc::Invocation invocation,
                  const ipc::DispatchContext& dispatch, PluginModules* plugins);

// The same for a call whose arguments are still in its request: `read_payload` runs only once the
// call has passed all three checks, and a failure to read is the call's answer. A refused call's
// body is never read.
void deliver_call(const CallGate& gate, const CallSource& source, ipc::Invocation invocation,
                  ipc::PayloadReader read_payload, const ipc::DispatchContext& dispatch,
                  PluginModules* plugins);

}  // namespace kelvane::ipc_gate
