// StdioClient: the MCP client of a server that runs as a child process and speaks JSON-RPC on
// its standard input and output.
//
// The child runs in its own process group, with standard error discarded, its environment the
// inherited one without the product's secrets plus the configured `env`; it is killed with its
// group when the connection closes or the client goes. Requests are written as one compact JSON
// line each (keys in byte order); replies are read in either framing (stdio_framing.h) by a
// reader thread of the connection.
//
// Replies are matched to requests by id. The reader skips notifications, answers the server's
// own requests (`ping` with an empty result, anything else with "Method not found"), and never
// takes either for the reply to a request of ours; a reply whose request has given up is dropped.
//
// Recovery: when the connection is lost (the pipe closed, a request timed out), a request that is
// safe to repeat (`tools/list`) restarts the server at once and is sent once more. A tool call
// whose bytes may have reached the server is never repeated: it fails with "MCP tool execution
// result is unknown; ...", and the server is restarted in the background while later requests
// wait for it. Every wait runs on the client's clock.
//
//   StdioClient client("fs", stdio_config, clock);
//   VINTREL_TRY(InitializeResult init, client.initialize());
//   VINTREL_TRY(auto tools, client.list_tools());
//   VINTREL_TRY(CallToolResult result, client.call_tool("read_file", arguments));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/mcp/client.h"
#include "engine/capabilities/mcp/config.h"
#include "engine/capabilities/mcp/error.h"
#include "engine/capabilities/mcp/types.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::mcp {

class StdioClient final : public McpClient {
 public:
  // Starts nothing; the client is Disconnected until `initialize`. `clock` must outlive it.
  StdioClient(std::string name, StdioTransport config, const Clock& clock);
  StdioClient(const StdioClient&) = delete;
  StdioClient& operator=(const StdioClient&) = delete;
  // Stops a background recovery and kills the server with its group.
  ~StdioClient() override;

  // Starts the server and runs the handshake: `initialize`, then `notifications/initialized`.
  [[nodiscard]] Result<InitializeResult, McpError> initialize() override;
  [[nodiscard]] Result<std::vector<McpToolDefinition>, McpError> list_tools() override;
  [[nodiscard]] Result<CallToolResult, McpError> call_tool(std::string_view tool,
                                                           const json::Json& arguments) override;

  // Kills the server and ends a wait for its reply.
  void abort() override;
  [[nodiscard]] const std::string& server_name() const override;
  // Never waits long: a server that has exited reads as Failed whatever the stored status says.
  [[nodiscard]] ServerStatus status() const override;
  // Raised by 1 after every completed handshake.
  [[nodiscard]] std::uint64_t generation() const;
  // The process id of the running server, if one runs.
  [[nodiscard]] std::optional<int> process_id() const;

  struct Connection;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace vintrel::mcp
