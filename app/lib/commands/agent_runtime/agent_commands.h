// The agent runtime's IPC commands: the MCP server status list, whether any agent works, whether
// a session's turn runs, and the small commands that reach a session's running agent (cancel,
// approval answers, question answers, the acknowledgement that a request was shown, steering),
// `agent_start` and `agent_compact`, which build the session's agent when it needs one,
// `review_start`, the code review of what a session changed, and the commands that rewrite a
// session its agent may be running (settings, plan mode, deletion, the edit cut).
//
// Each handler finds the `AgentRegistry` in the managed application state through
// `AgentRuntimeState` (refused with the shell's "state not managed" text when the state has
// none) and calls one registry operation. Only `agent_start` and `agent_compact` build an agent;
// the others answer a session without a running agent with null or false.
//
//   class HostState final : public ipc::AppState, public agent_commands::AgentRuntimeState {
//     agent_runtime::AgentRegistry& agents() override { return *registry_; }
//   };
//   agent_commands::register_agent_commands(handlers);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_runtime/agent_registry.h"
#include "app/agent_runtime/session_start.h"
#include "app/kernel_host/driver/agent_request.h"
#include "app/lib/commands/workspace/workspace_state.h"
#include "app/lib/ipc/handler_registry.h"

namespace kelvane::agent_commands {

// What the commands use of the application state.
class AgentRuntimeState {
 public:
  virtual ~AgentRuntimeState() = default;
  [[nodiscard]] virtual agent_runtime::AgentRegistry& agents() = 0;
  // What `agent_start`, `agent_steer` and `agent_compact` prepare requests and build agents
  // with; a state without them refuses the command with "state not managed".
  [[nodiscard]] virtual const agent_runtime::StartServices* start_services() { return nullptr; }
  [[nodiscard]] virtual kernel_host::run_prep::RunPrepServices* run_prep() { return nullptr; }
};

// `agent_start`, `agent_steer`, `agent_compact`, `review_start`, `mcp_server_statuses`,
// `agents_running_any`, `agent_is_turn_running`, `agent_cancel`, `agent_approve_tool`,
// `agent_approve_tool_always`, `agent_deny_tool`, `agent_respond_user_input`,
// `agent_ack_request_shown`, `session_update_settings`, `session_exit_plan_mode`, `session_delete`,
// `session_truncate_for_edit`.
void register_agent_commands(ipc::HandlerRegistry& handlers);

// The registry as the project commands see it (turns in flight, MCP warm-up).
class RegistryAgentActivity final : public workspace_commands::AgentActivity {
 public:
  explicit RegistryAgentActivity(std::shared_ptr<agent_runtime::AgentRegistry> registry)
      : registry_(std::move(registry)) {}
  bool any_turn_running_in(const std::vector<std::string>& session_ids) override {
    return registry_->any_turn_running_in(session_ids);
  }
  void warm_mcp(std::string_view workspace_path) override { registry_->warm_mcp(workspace_path); }

 private:
  std::shared_ptr<agent_runtime::AgentRegistry> registry_;
};

}  // namespace kelvane::agent_commands
