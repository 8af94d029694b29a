// The front-end envelope of agent events, and the few application events emitted without it.
//
// An agent event reaches the webview as one JSON object: "type" (the event name, the same name
// the webview listens to), "session_id", "working_dir", then every member of the event's payload
// object; a payload member of one of those three names replaces the envelope's value (the cache
// statistics carry their own "session_id"). A payload that is not an object is dropped and the
// bare envelope goes out.
//
// "auth-deeplink", "open-workspace" and "mcp-connect" go to every window as their payload alone.
// Failed emits are ignored: nothing is reported and nothing is retried.
//
//   events::emit_agent_event(emitter, "agent-started", session_id, working_dir, Json::object());
//   events::emit_open_workspace(emitter, "/work/app");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/kernel_host/events/event_emitter.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::events {

using vintrel::json::Json;

// {"type", "session_id", "working_dir"} with the payload's members over them.
[[nodiscard]] Json agent_event_envelope(std::string_view name, std::string_view session_id,
                                        std::string_view working_dir, const Json& payload);

void emit_agent_event(EventEmitter& emitter, std::string_view name, std::string_view session_id,
                      std::string_view working_dir, const Json& payload);

// "auth-deeplink" {"sid": sid}.
void emit_auth_deeplink(EventEmitter& emitter, std::string_view sid);
// "open-workspace" {"path": path}.
void emit_open_workspace(EventEmitter& emitter, std::string_view path);

// The payload of "mcp-connect": one MCP server's connect outcome in a workspace.
struct McpConnectPayload {
  std::string server;
  std::string state;                 // "connected", "failed" or "blocked"
  std::optional<std::string> error;  // the failure text; the key is left out without one
  std::string working_dir;

  friend bool operator==(const McpConnectPayload&, const McpConnectPayload&) = default;
};

// {"server", "state", "error" (only with an error), "working_dir"}.
[[nodiscard]] Json to_json(const McpConnectPayload& payload);

// "mcp-connect" with the payload, without the envelope.
void emit_mcp_connect(EventEmitter& emitter, const McpConnectPayload& payload);

}  // namespace kelvane::events
