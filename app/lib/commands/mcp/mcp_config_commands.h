// The MCP configuration commands of the settings screen: `mcp_config_load`,
// `mcp_config_open_file`, `mcp_config_upsert`, `mcp_config_set_enabled`, `mcp_config_delete`,
// `mcp_reload`, `mcp_server_test` (the connection test of one saved server, which answers its
// tools' names and touches no session), `mcp_project_config` (a project's `.mcp.json`, its text
// and whether it is trusted as it reads) and `mcp_trust_project`.
//
// A project's `.mcp.json` comes with its repository, so its servers start only once the user has
// read and trusted it: `mcp_trust_project` records the hash of the text the page sent back (the
// one shown) in `mcp_trust.json` of the engine home, and refuses when the file no longer reads so;
// a file changed afterwards holds its servers back (`Blocked`) again.
//
// The three editing commands change the global `mcp.json` through `mcp_config` and, once the
// change is written, apply it: the agent registry drops every folder's MCP manager, takes every
// running session down and warms MCP again for their folders
// (`AgentRegistry::reload_mcp_and_restart_sessions`). A refused change applies nothing and leaves
// the sessions running. `mcp_trust_project` applies the same way once the trust is written.
// `mcp_reload` only applies, then records the "use_command" event.
//
// The registry is found in the application state through `agent_commands::AgentRuntimeState`;
// a state without it refuses the editing commands before anything is written.
//
//   ipc::HandlerRegistry handlers;
//   mcp_config_commands::register_mcp_config_commands(handlers);
#pragma once

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::mcp_config_commands {

void register_mcp_config_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::mcp_config_commands
