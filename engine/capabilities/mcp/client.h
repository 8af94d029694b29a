// McpClient: one connection to an MCP server, whatever carries it (StdioClient for a child
// process, HttpClient for a streamable HTTP endpoint). The registry holds one per server name and
// shares it between threads: every operation takes the client by shared reference.
//
//   std::shared_ptr<McpClient> client = std::make_shared<HttpClient>(name, http, tokens, clock);
//   VINTREL_TRY(InitializeResult init, client->initialize());
//   if (client->status().state == ServerStatus::State::Connected) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/mcp/error.h"
#include "engine/capabilities/mcp/types.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::mcp {

class McpClient {
 public:
  virtual ~McpClient() = default;

  // These wait for the server.
  [[nodiscard]] virtual Result<InitializeResult, McpError> initialize() = 0;
  [[nodiscard]] virtual Result<std::vector<McpToolDefinition>, McpError> list_tools() = 0;
  [[nodiscard]] virtual Result<CallToolResult, McpError> call_tool(std::string_view tool,
                                                                   const json::Json& arguments) = 0;

  // These never wait.
  // Gives up the exchange in progress and every later one: a server run as a child is killed, a
  // request on the wire ends at once with an error. For a shutdown that must not sit out a
  // server's own time limit; the client is of no further use.
  virtual void abort() = 0;
  [[nodiscard]] virtual const std::string& server_name() const = 0;
  [[nodiscard]] virtual ServerStatus status() const = 0;
};

}  // namespace vintrel::mcp
