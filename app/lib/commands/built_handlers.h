// The command handlers this build has, registered with the dispatcher's handler registry.
//
// The host calls `register_built_handlers` once while it builds the dispatcher. Each command
// registered here is off app/lib/ipc/pending_commands.txt; a command module that builds more
// handlers registers them from here and deletes their names from that list.
//
//   ipc::HandlerRegistry handlers;
//   commands::register_built_handlers(handlers);
//   ipc::DispatchContext context{handlers, managed, runtime};
#pragma once

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::commands {

// Registers: the application commands (`app_commands::register_app_commands`, with the
// diagnostics bundle of this build), the account commands
// (`account_commands::register_account_commands`), the chat bots' commands on the process's bot
// host (`bot_commands::register_bot_commands`), `revision_author_get`,
// `revision_author_set`, the project and
// workspace commands (`workspace_commands::register_workspace_commands`), the permission rules
// commands (`permission_rules_commands::register_permission_rules_commands`), the agent
// runtime's commands (`agent_commands::register_agent_commands`), the model provider commands
// (`provider_commands::register_provider_commands`), the search settings commands
// (`web_search_commands::register_web_search_commands`), the session commands
// (`session_commands::register_session_commands`), the front end's telemetry reports
// (`telemetry_commands::register_telemetry_commands`), the window, path and data-reset commands
// (`window_commands::register_window_commands`), the MCP configuration commands
// (`mcp_config_commands::register_mcp_config_commands`) and the WeChat binding commands
// (`bot_binding_commands::register_bot_binding_commands`). A registration the registry refuses is
// kept in its `refused()` list, which `ipc::audit` reports.
void register_built_handlers(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::commands
