/*
 * Starts the MCP workspace of a folder behind the manager interface, and turns connection events
 * and server statuses into an event payload and a JSON object. An event becomes a payload by way
 * of `status_told_by`, which alone decides the state it stands for. Both outputs carry error text
 * only for the failed state.
 */
#include "app/agent_runtime/workspace_mcp.h"

#include <algorithm>

#include "engine/capabilities/engine_home.h"
#include "engine/toolkit/json.h"

namespace kelvane::agent_runtime {

using vintrel::json::Json;

WorkspaceMcpClient::WorkspaceMcpClient(const vintrel::Clock& clock,
                                       std::function<std::filesystem::path()> engine_home,
                                       vintrel::mcp::McpClientFactory factory)
    : clock_(clock), engine_home_(std::move(engine_home)), factory_(std::move(factory)) {}

vintrel::Result<std::shared_ptr<WorkspaceMcpManager>, std::string>
WorkspaceMcpClient::spawn_with(vintrel::Duration ready_timeout, McpConnectSink sink,
                               std::shared_ptr<const BackoffPolicy> backoff,
                               const std::filesystem::path& folder) {
  // The home folder is looked up at each spawn, not once at construction, so a changed answer
  // applies to the next workspace. An empty function falls back to the engine's own lookup.
  const std::filesystem::path home =
      engine_home_ ? engine_home_() : vintrel::capabilities::vintrel_home_dir();
  // `factory_` is not moved, since later spawns use it too; the sink and backoff policy belong to
  // this call alone.
  auto workspace = vintrel::mcp::McpWorkspace::spawn_with(
      folder, home, ready_timeout, std::move(backoff), std::move(sink), clock_, factory_);
  return std::shared_ptr<WorkspaceMcpManager>(
      std::make_shared<LiveWorkspaceMcpManager>(std::move(workspace)));
}

void LiveWorkspaceMcpManager::stop() {
  workspace_->stop();
}

std::vector<std::pair<std::string, ServerStatus>> LiveWorkspaceMcpManager::status_snapshot() {
  return workspace_->registry()->server_statuses();
}

ServerStatus status_told_by(const McpConnectEvent& event) {
  switch (event.kind) {
  case McpConnectEvent::Kind::Connected: return {ServerStatus::State::Connected, ""};
  case McpConnectEvent::Kind::Blocked: return {ServerStatus::State::Blocked, ""};
  case McpConnectEvent::Kind::Failed:
  case McpConnectEvent::Kind::ToolsFailed: return ServerStatus::failed(event.error);
  }
  // Reached only by a value outside the listed kinds, which counts as failed. With no `default`,
  // compilers can warn when a new kind is left out.
  return ServerStatus::failed(event.error);
}

events::McpConnectPayload mcp_connect_payload(const McpConnectEvent& event,
                                              std::string_view working_dir) {
  const ServerStatus status = status_told_by(event);
  events::McpConnectPayload payload;
  payload.server = event.server;
  payload.working_dir = std::string(working_dir);
  payload.state = std::string(vintrel::mcp::server_status_text(status.state));
  // A blocked event that carries error text still leaves `payload.error` untouched, because its
  // status was built with an empty error.
  if (status.state == ServerStatus::State::Failed) payload.error = status.error;
  return payload;
}

Json to_json(const McpServerStatusView& view) {
  Json out = Json::object();
  out["name"] = view.name;
  out["status"] = std::string(server_status_text(view.status.state));
  // For other states the "error" key is absent, not empty, so readers must not expect it.
  if (view.status.state == ServerStatus::State::Failed) out["error"] = view.status.error;
  out["working_dir"] = view.working_dir;
  return out;
}

}  // namespace kelvane::agent_runtime
