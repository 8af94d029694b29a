// prepare_with_mcp: the tool set of one session, built before its agent is assembled.
//
// The session's registry gets the engine's coding tools (the shell tools, bash and bash_start,
// wrapped so that an allow-always answer covers one command only), the eight code-intelligence
// tools (one code index shared by the graph tools, built on their first call), the web tools when
// the session has them, the host's own tools and the skill tools. `Prepared::tool_names` lists what
// was registered, in registration order; it is the set the agent mounts, and the built-in names a
// later MCP tool may never replace.
//
//   Prepared prepared = prepare_with_mcp(config);
//   prepared.registry.names();  // "bash", "edit_file", ..., "present_files"
//
// This build has no skill installation: its tool is neither registered nor named. MCP tools are
// not registered here: `assemble` mounts them from `HostConfig::mcp_workspace` and follows its
// catalogue while the session runs.
#pragma once

#include <string>
#include <vector>

#include "app/kernel_host/assembly/host_config.h"
#include "engine/kernel/tool.h"

namespace kelvane::assembly {

// The fourteen coding tool names every session lists, also when an environment switch left one of
// them out of the registry (a listed name the registry lacks is never mounted).
inline constexpr std::string_view kCodingToolNames[] = {
    "read_file", "write_file",     "edit_file", "list_directory", "open_file",
    "bash",      "grep",           "glob",      "search_replace", "ast_grep",
    "todowrite", "fetch_output",   "memory",    "request_user_input"};

struct Prepared {
  std::vector<std::string> tool_names;
  vintrel::kernel::ToolRegistry registry;
};

// Never fails: a tool that cannot be built is left out.
[[nodiscard]] Prepared prepare_with_mcp(const HostConfig& config);

}  // namespace kelvane::assembly
