// HttpClient: the MCP client of a server reached by URL over streamable HTTP.
//
// Every JSON-RPC message is one POST to the configured URL; the reply is either one JSON object
// or an event stream, from which the reply carrying the request's id is taken. The client keeps
// the session id the server hands out (the latest one wins, error replies included) and the
// protocol version agreed in the handshake, and sends both on later requests. A server configured
// for OAuth gets the saved bearer token, refreshed first when it expires within 60 seconds.
//
// Bodies are read with a cap of 10 MiB: a declared length above it is refused before anything is
// read, and a body that grows past it stops being read. Redirects are never followed, so the
// bearer token goes only to the configured host. No request is retried. Dropping a client that
// holds a session id ends the session with a DELETE sent in the background.
//
//   HttpClient client("docs", http_config, storage.tokens(), clock);
//   VINTREL_TRY(InitializeResult init, client.initialize());
//   VINTREL_TRY(auto tools, client.list_tools());
//   VINTREL_TRY(CallToolResult result, client.call_tool("search", arguments));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/mcp/client.h"
#include "engine/capabilities/mcp/config.h"
#include "engine/capabilities/mcp/error.h"
#include "engine/capabilities/mcp/oauth.h"
#include "engine/capabilities/mcp/types.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::http {
class HttpResponse;
}

namespace vintrel::mcp {

// The largest response body the client reads.
inline constexpr std::size_t kMaxResponseBodyBytes = 10 * 1024 * 1024;

class HttpClient final : public McpClient {
 public:
  // Sends nothing; the client is Disconnected until `initialize`. `clock` must outlive it.
  HttpClient(std::string name, HttpTransport config, McpTokenStore tokens, const Clock& clock);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // Ends the server's session (a DELETE in the background) when one was handed out; never waits.
  ~HttpClient() override;

  // `initialize`, then the `notifications/initialized` post, whose outcome is ignored. A failure
  // leaves the status at Connecting.
  [[nodiscard]] Result<InitializeResult, McpError> initialize() override;
  [[nodiscard]] Result<std::vector<McpToolDefinition>, McpError> list_tools() override;
  [[nodiscard]] Result<CallToolResult, McpError> call_tool(std::string_view tool,
                                                           const json::Json& arguments) override;

  // Ends the request on the wire and refuses later ones.
  void abort() override;
  [[nodiscard]] const std::string& server_name() const override;
  // Never waits: Disconnected while another thread holds the status.
  [[nodiscard]] ServerStatus status() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The JSON-RPC reply with `id` from a whole event-stream body; notifications, replies to other
// ids and undecodable events are skipped.
[[nodiscard]] Result<JsonRpcResponse, McpError> parse_sse_jsonrpc(std::string_view body,
                                                                  std::uint64_t id);

// Reads `response`'s body as text (invalid UTF-8 replaced), refusing one longer than `limit`
// bytes; `server` names the server in the errors. The body must end by `deadline`; `cancel` ends
// the read early.
[[nodiscard]] Result<std::string, McpError>
read_limited_response_text_with_limit(http::HttpResponse& response, std::string_view server,
                                      std::size_t limit, const Clock& clock, TimePoint deadline,
                                      const CancellationToken& cancel = CancellationToken::never());

}  // namespace vintrel::mcp
