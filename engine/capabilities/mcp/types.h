// The records the MCP client reads from a server, the parameters of its `initialize` request and
// the connection status every client reports.
//
// Reading is strict: a key given twice anywhere in a message, a missing required key or a value
// of the wrong type fails the whole record (one bad content block fails the whole
// `CallToolResult`), so a record is never partly used. Keys the records do not name are skipped.
//
//   VINTREL_TRY(JsonRpcResponse reply, read_response_text(line));
//   if (reply.error) return fail(reply.error->message);
//   VINTREL_TRY(CallToolResult result, read_call_tool_result(*reply.result));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/capabilities/mcp/error.h"
#include "engine/toolkit/json_box.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kClientName = "vintrel";
inline constexpr std::string_view kClientVersion = "5.2.3";

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// One message from the server. A notification (no `id`) does not read as a response; a request
// of the server (`id` and `method`) reads as one without `result` and without `error`.
struct JsonRpcResponse {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::optional<json::Box> result;  // a null `result` reads as none
  std::optional<JsonRpcError> error;

  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};

struct ServerInfo {
  std::string name;
  std::string version;

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

struct ServerCapabilities {
  bool tools = false;  // the server offers tools; every other capability is skipped

  friend bool operator==(const ServerCapabilities&, const ServerCapabilities&) = default;
};

struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  ServerInfo server_info;
  std::optional<std::string> instructions;

  friend bool operator==(const InitializeResult&, const InitializeResult&) = default;
};

struct McpToolAnnotations {
  std::optional<bool> read_only_hint;  // none: unknown
  std::optional<bool> destructive_hint;

  friend bool operator==(const McpToolAnnotations&, const McpToolAnnotations&) = default;
};

struct McpToolDefinition {
  std::string name;
  std::string description;
  json::Box input_schema;  // passed to the model unchanged; null when the server gave none
  std::optional<McpToolAnnotations> annotations;

  // Read-only exactly when the annotations say `readOnlyHint` true and not `destructiveHint` true.
  [[nodiscard]] bool read_only() const;

  friend bool operator==(const McpToolDefinition&, const McpToolDefinition&) = default;
};

// One page of tools: a pagination cursor is not read, the client asks for one page only.
struct ListToolsResult {
  std::vector<McpToolDefinition> tools;

  friend bool operator==(const ListToolsResult&, const ListToolsResult&) = default;
};

struct ResourceContent {
  std::string uri;
  std::optional<std::string> text;
  std::optional<std::string> blob;  // base64
  std::optional<std::string> mime_type;

  friend bool operator==(const ResourceContent&, const ResourceContent&) = default;
};

struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    std::string data;  // base64
    std::string mime_type;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Resource {
    ResourceContent resource;
    friend bool operator==(const Resource&, const Resource&) = default;
  };

  std::variant<Text, Image, Resource> form;

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct CallToolResult {
  std::vector<ContentBlock> content;
  bool is_error = false;

  friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};

// The connection state of one server, variants in this order.
struct ServerStatus {
  enum class State { Connecting, Connected, Blocked, Failed, Disconnected };
  State state = State::Disconnected;  // a new client has made no connection yet
  std::string error;                  // why; only for `Failed`

  [[nodiscard]] static ServerStatus failed(std::string message) {
    return {State::Failed, std::move(message)};
  }

  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

// "connecting", "connected", "blocked", "failed", "disconnected": the status view's names.
[[nodiscard]] std::string_view server_status_text(ServerStatus::State state);

// One response from one stdio line or one framed body (UTF-8 text or raw bytes); nothing but
// white space may follow the JSON value.
[[nodiscard]] Result<JsonRpcResponse, McpError> read_response_text(std::string_view text);
// One response from a value already parsed (an HTTP body or event).
[[nodiscard]] Result<JsonRpcResponse, McpError> read_response(const json::Json& message);

// The `result` of `initialize`, `tools/list` and `tools/call`; the callers add their context.
[[nodiscard]] Result<InitializeResult, McpError> read_initialize_result(const json::Json& result);
[[nodiscard]] Result<ListToolsResult, McpError> read_list_tools_result(const json::Json& result);
[[nodiscard]] Result<CallToolResult, McpError> read_call_tool_result(const json::Json& result);

// The `params` of `initialize`: {"capabilities":{},"clientInfo":{"name":"vintrel","version":
// "5.2.3"},"protocolVersion":"2025-11-25"}. Every object the client builds is written with its
// keys in ascending byte order, as this one is (`json::with_sorted_keys`).
[[nodiscard]] json::Json initialize_params();

}  // namespace vintrel::mcp
