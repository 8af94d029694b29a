#include "app/lib/commands/workspace/workspace_state.h"

#include <optional>
#include <utility>

#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/sessions/session_service.h"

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

vintrel::Result<void, std::string> ensure_write_scope(const ipc::Call& call, WorkspaceState& state,
                                                      std::string_view dir) {
  std::optional<std::string> session_id;
  if (const auto* given = call.args.find<std::string>("sessionId")) session_id = *given;
  auto sessions = sessions::SessionService::open_default();
  if (!sessions) return vintrel::Err(sessions.error().display());
  return gui::ensure_write_dir_in_session_scope(*sessions, state.workspace(), session_id, dir);
}

}  // namespace kelvane::workspace_commands
