#include "app/agent_runtime/workspace_mcp.h"

#include <algorithm>

namespace kelvane::agent_runtime {

using vintrel::json::Json;

vintrel::Duration ExponentialBackoff::next_delay(std::uint32_t attempt) const {
  // Attempt 0 and attempts past 6 use the longest step, so a counter that wrapped or was never
  // advanced does not hammer a failing server.
  const std::uint32_t shift = (attempt == 0 || attempt > 6) ? 6 : attempt - 1;
  return std::min(base_ * (std::int64_t{1} << shift), max_);
}

events::McpConnectPayload mcp_connect_payload(const McpConnectEvent& event,
                                              std::string_view working_dir) {
  events::McpConnectPayload payload;
  payload.server = event.server;
  payload.working_dir = std::string(working_dir);
  switch (event.kind) {
  case McpConnectEvent::Kind::Connected: payload.state = "connected"; break;
  case McpConnectEvent::Kind::Blocked: payload.state = "blocked"; break;
  case McpConnectEvent::Kind::ConnectFailed:
  case McpConnectEvent::Kind::HandshakeFailed:
    payload.state = "failed";
    payload.error = event.error;
    break;
  }
  return payload;
}

Json to_json(const McpServerStatusView& view) {
  Json out = Json::object();
  out["name"] = view.name;
  out["status"] = std::string(server_status_text(view.status.state));
  if (view.status.state == ServerStatus::State::Failed) out["error"] = view.status.error;
  out["working_dir"] = view.working_dir;
  return out;
}

}  // namespace kelvane::agent_runtime
