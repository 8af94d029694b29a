// The session commands: the stored sessions' registry (lists, search, creation, load, fork,
// rename, pins, scope, fork origin, the worktree check, the plugins' experts), the expert and
// capability anchor of a session and its agent's stop, the bookkeeping of
// a chat turn (the user message's client id, the in-flight record, the front end's debug logs),
// the display loads, and rewinding a session's conversation, code or chosen files.
//
// The registry and bookkeeping commands are thin: each opens the session store for the call
// (`SessionService::open_default`) and answers its value, or the store's error text unchanged.
// The commands that take the application state find the project registry through
// `workspace_commands::WorkspaceState` and the agent registry through
// `agent_commands::AgentRuntimeState`; the rewinds hold the session's edit lock, pass the
// registry's admission, and run on the shared blocking pool.
//
//   ipc::HandlerRegistry handlers;
//   session_commands::register_session_commands(handlers, std::make_shared<UnrecordedUiEvents>());
#pragma once

#include <memory>

#include "app/lib/commands/telemetry/telemetry_commands.h"
#include "app/lib/ipc/handler_registry.h"

namespace kelvane::session_commands {

// `session_list`, `session_list_by_project`, `session_list_general`, `session_list_pinned`,
// `session_search`, `experts_list`, `session_create`, `session_create_project`,
// `session_create_project_worktree`, `session_create_general`, `session_load`,
// `session_project_scope`, `session_fork`, `session_forked_from`, `session_worktree_available`,
// `session_rename`, `session_set_pinned`.
// The anchored creations record "capability_anchor_set" in `events`.
void register_registry_commands(ipc::HandlerRegistry& handlers,
                                std::shared_ptr<telemetry_commands::UiEventRecorder> events);

// `session_set_expert`, `session_set_capability_anchor`, `session_clear_capability_anchor`
// (through the agent registry: refused while the goal converges, stored, then the idle session's
// agent ended so that the next start takes the change), `capability_anchor_status` (the anchor
// against the capability installed now: "none", "removed", "unavailable", "drift_hash",
// "drift_version" or "ready") and `agent_stop`. The anchor changes record
// "capability_anchor_set", "capability_anchor_switched" and "capability_anchor_cleared", a drift
// "capability_anchor_drift_notified" once per session and descriptor hash, in `events`.
void register_anchor_commands(ipc::HandlerRegistry& handlers,
                              std::shared_ptr<telemetry_commands::UiEventRecorder> events);

// `session_register_user_message`, `session_clear_inflight`,
// `session_clear_inflight_if_untouched`, `session_edit_debug_log`, `session_stream_debug_log`,
// `session_rewind_points`, `session_load_messages`, `session_load_messages_tail`,
// `session_rewind`, `session_rewind_files`, `session_delete_turn`, `session_get_interrupted`.
void register_view_commands(ipc::HandlerRegistry& handlers);

// `session_open_in_new_window` (the session's own window, found by `gui::session_window_label`,
// made from the main window's template) and `session_auto_name` (the title job, started on the
// application state's background jobs).
void register_window_and_name_commands(ipc::HandlerRegistry& handlers);

// `ui_preferences_load` (on the blocking pool; the defaults when that job fails) and
// `ui_preferences_patch` (the patch checked and saved in the call).
void register_preference_commands(ipc::HandlerRegistry& handlers);

// `session_handoff_generate`: the provider resolved, the source read and the package written on
// the blocking pool, the semantic layer's model call awaited on the command's worker;
// `session_handoff_config` (fixed) and `session_handoff_list` (on the caller's thread).
void register_handoff_commands(ipc::HandlerRegistry& handlers);

// `session_continuity_candidates`, `session_continuity_wire_stats`,
// `session_continuity_tail_preview`, `session_continuity_display_titles` (their work on the
// blocking pool), `session_continuity_preview` and `session_continuity_start` (the artifact
// reused or generated, with "session-continuity://progress" events while it is generated).
void register_continuity_commands(ipc::HandlerRegistry& handlers);

// All of the above; `events` receives the application events they record (never null).
void register_session_commands(ipc::HandlerRegistry& handlers,
                               const std::shared_ptr<telemetry_commands::UiEventRecorder>& events);

}  // namespace kelvane::session_commands
