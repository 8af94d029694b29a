#include "app/lib/commands/workspace/workspace_state.h"

#include <utility>

#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/ipc/command_dispatcher.h"

namespace kelvane::workspace_commands {

vintrel::Result<WorkspaceState*, std::string> workspace_state_of(const ipc::Call& call) {
  // The host's state implements `WorkspaceState` beside `ipc::AppState`; a cross cast finds it.
  auto* state = dynamic_cast<WorkspaceState*>(call.state);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  return state;
}

ipc::Handler with_state(StateHandler handler) {
  return [handler = std::move(handler)](ipc::Call& call) -> ipc::Outcome {
    auto state = workspace_state_of(call);
    if (!state) return vintrel::Err(std::move(state).error());
    return handler(call, **state);
  };
}

}  // namespace kelvane::workspace_commands
