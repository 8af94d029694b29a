// What the project and workspace commands use of the application state, and the neighbours they
// reach through it.
//
// The dispatcher hands a command the managed `ipc::AppState`; the host's state also implements
// `WorkspaceState`, and a command finds it there with `workspace_state_of`. A state that does not
// is refused with the shell's "state not managed" text, never run against something absent.
//
//   class HostState final : public ipc::AppState, public workspace_commands::WorkspaceState {
//     workspace::WorkspaceService& workspace() override { return *workspace_; }
//     ...
//   };
//
// The agent runtime registry answers `AgentActivity` through
// `agent_commands::RegistryAgentActivity`. The telemetry's project events have a stand-in here,
// `UnrecordedProjectEvents` (this build has no application-event store; the events are dropped,
// which their contract allows, since recording never fails its caller).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/commands/workspace/git_roots_recorder.h"
#include "app/lib/commands/workspace/project_sessions.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/workspace/workspace_service.h"
#include "engine/toolkit/clock.h"

namespace kelvane::workspace_commands {

// The agent runtime registry, as far as these commands use it.
class AgentActivity {
 public:
  virtual ~AgentActivity() = default;
  // True when one of `session_ids` has a turn in flight or holds a start lease.
  [[nodiscard]] virtual bool any_turn_running_in(const std::vector<std::string>& session_ids) = 0;
  // Starts connecting the MCP servers of a workspace folder ahead of its first turn; returns at
  // once.
  virtual void warm_mcp(std::string_view workspace_path) = 0;
};

// The project events of the application's telemetry. `folders` are the paths the project's shape
// is computed from; the implementation adds the signed-in user. Never fails its caller.
class ProjectEvents {
 public:
  virtual ~ProjectEvents() = default;
  // "project_open".
  virtual void project_open(bool is_new, const std::vector<std::string>& folders,
                            std::chrono::milliseconds elapsed) = 0;
  // A refused edit: `action` ("project_update") with the reason code ("run_active", "not_found",
  // "folder_in_use").
  virtual void project_edit_denied(std::string_view action, const std::vector<std::string>& folders,
                                   std::chrono::milliseconds elapsed, std::string_view reason) = 0;
  // The outcome of an edit ("project_update", "project_create"): `error` is the failure's display
  // text, none on success.
  virtual void project_edit_outcome(std::string_view action,
                                    const std::vector<std::string>& folders,
                                    std::chrono::milliseconds elapsed,
                                    const std::optional<std::string>& error) = 0;
};

class WorkspaceState {
 public:
  virtual ~WorkspaceState() = default;
  [[nodiscard]] virtual workspace::WorkspaceService& workspace() = 0;
  [[nodiscard]] virtual ProjectSessions& sessions() = 0;
  [[nodiscard]] virtual AgentActivity& agents() = 0;
  [[nodiscard]] virtual ProjectEvents& events() = 0;
  // Records the git roots of the known project folders in the background (the shell's
  // `spawn_record_git_roots`); the command does not wait for it.
  [[nodiscard]] virtual GitRootsRecorder& git_roots() = 0;
  // Measures how long an open or an edit took.
  [[nodiscard]] virtual const vintrel::Clock& clock() const { return vintrel::Clock::real(); }
};

// The workspace state of a call that injects the application state, or the shell's refusal.
[[nodiscard]] vintrel::Result<WorkspaceState*, std::string>
workspace_state_of(const ipc::Call& call);

// Stand-in of the telemetry's application events while this build has no store for them.
class UnrecordedProjectEvents final : public ProjectEvents {
 public:
  void project_open(bool, const std::vector<std::string>&, std::chrono::milliseconds) override {}
  void project_edit_denied(std::string_view, const std::vector<std::string>&,
                           std::chrono::milliseconds, std::string_view) override {}
  void project_edit_outcome(std::string_view, const std::vector<std::string>&,
                            std::chrono::milliseconds, const std::optional<std::string>&) override {
  }
};

}  // namespace kelvane::workspace_commands
