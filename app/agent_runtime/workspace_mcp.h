// What the agent runtime needs of the MCP client: one connection manager per workspace folder
// (`WorkspaceMcpManager`), the factory that starts one (`McpClient::spawn_with`), the connection
// events a manager reports while its servers connect, and the status of each server.
//
// The registry keeps one manager per folder, stops every manager when the MCP configuration is
// reloaded, and lists the servers' statuses for the settings screen. How a manager connects,
// reconnects and stops is the MCP client's own business (`vintrel::mcp::McpWorkspace`);
// `WorkspaceMcpClient` starts one over the engine home's and the folder's configuration.
//
//   std::shared_ptr<McpClient> client = std::make_shared<WorkspaceMcpClient>(clock);
//   auto manager = client->spawn_with(kMcpReadyTimeout, sink, backoff, dir);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/kernel_host/events/envelope.h"
#include "engine/capabilities/mcp/registry.h"
#include "engine/capabilities/mcp/types.h"
#include "engine/capabilities/mcp/workspace.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::agent_runtime {

// The status of one MCP server, as the MCP client reports it.
using vintrel::mcp::server_status_text;
using vintrel::mcp::ServerStatus;

// One connection event of a workspace's MCP registry, and where a folder's manager reports them
// (called from the manager's threads).
using vintrel::mcp::McpConnectEvent;
using vintrel::mcp::McpConnectSink;

// The reconnect delays of a manager's servers.
using vintrel::mcp::BackoffPolicy;
using vintrel::mcp::ExponentialBackoff;

// One folder's MCP connection manager.
class WorkspaceMcpManager {
 public:
  virtual ~WorkspaceMcpManager() = default;
  // Sets both of the manager's stop signals; its worker and event loop wind down on their own.
  virtual void stop() = 0;
  // The (server name, status) pairs of the manager's registry, in name order.
  [[nodiscard]] virtual std::vector<std::pair<std::string, ServerStatus>> status_snapshot() = 0;
  // The folder's connections and tool catalogue; none for a manager that runs no servers itself.
  [[nodiscard]] virtual std::shared_ptr<vintrel::mcp::McpWorkspace> workspace() const = 0;
};

// Starts folder managers.
class McpClient {
 public:
  virtual ~McpClient() = default;
  // Loads the folder's MCP configuration, starts its server connections in the background and
  // waits at most `ready_timeout` for them; connection events go to `sink` (none: not reported).
  // An error text when no manager could be started.
  [[nodiscard]] virtual vintrel::Result<std::shared_ptr<WorkspaceMcpManager>, std::string>
  spawn_with(vintrel::Duration ready_timeout, McpConnectSink sink,
             std::shared_ptr<const BackoffPolicy> backoff, const std::filesystem::path& folder) = 0;
};

// Starts the real managers: the folder's servers from the engine home's mcp.json and the
// folder's .mcp.json, every wait on `clock`. A start never fails.
class WorkspaceMcpClient final : public McpClient {
 public:
  // `engine_home` is asked at every start (absent: `vintrel_home_dir`); `clock` must outlive
  // every manager started.
  explicit WorkspaceMcpClient(const vintrel::Clock& clock,
                              std::function<std::filesystem::path()> engine_home = {},
                              vintrel::mcp::McpClientFactory factory = {});
  vintrel::Result<std::shared_ptr<WorkspaceMcpManager>, std::string>
  spawn_with(vintrel::Duration ready_timeout, McpConnectSink sink,
             std::shared_ptr<const BackoffPolicy> backoff,
             const std::filesystem::path& folder) override;

 private:
  const vintrel::Clock& clock_;
  std::function<std::filesystem::path()> engine_home_;
  vintrel::mcp::McpClientFactory factory_;
};

// The manager `WorkspaceMcpClient` starts: the folder's `McpWorkspace`.
class LiveWorkspaceMcpManager final : public WorkspaceMcpManager {
 public:
  explicit LiveWorkspaceMcpManager(std::shared_ptr<vintrel::mcp::McpWorkspace> workspace)
      : workspace_(std::move(workspace)) {}
  void stop() override;
  [[nodiscard]] std::vector<std::pair<std::string, ServerStatus>> status_snapshot() override;
  [[nodiscard]] std::shared_ptr<vintrel::mcp::McpWorkspace> workspace() const override {
    return workspace_;
  }

 private:
  std::shared_ptr<vintrel::mcp::McpWorkspace> workspace_;
};

// The state a server is in once `event` has told of it: connected, blocked, or failed with the
// error text (a connected server whose tools could not be listed counts as failed).
[[nodiscard]] ServerStatus status_told_by(const McpConnectEvent& event);

// The "mcp-connect" payload of one event of the folder `working_dir`: "connected", "blocked", or
// "failed" with the error text.
[[nodiscard]] events::McpConnectPayload mcp_connect_payload(const McpConnectEvent& event,
                                                            std::string_view working_dir);

// One server of `mcp_server_statuses`: {"name", "status", "error" (failed only), "working_dir"}.
struct McpServerStatusView {
  std::string name;
  ServerStatus status;
  std::string working_dir;

  friend bool operator==(const McpServerStatusView&, const McpServerStatusView&) = default;
};
[[nodiscard]] vintrel::json::Json to_json(const McpServerStatusView& view);

}  // namespace kelvane::agent_runtime
