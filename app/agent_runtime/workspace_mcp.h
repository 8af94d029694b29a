// What the agent runtime needs of the MCP client: one connection manager per workspace folder
// (`WorkspaceMcpManager`), the factory that starts one (`McpClient::spawn_with`), the connection
// events a manager reports while its servers connect, and the status of each server.
//
// The registry keeps one manager per folder, stops every manager when the MCP configuration is
// reloaded, and lists the servers' statuses for the settings screen. How a manager connects,
// reconnects and stops is the MCP client's own business.
//
//   std::shared_ptr<McpClient> client = std::make_shared<UnavailableMcpClient>();
//   auto manager = client->spawn_with(kMcpReadyTimeout, sink, ExponentialBackoff{1s, 60s}, dir);
//   if (!manager) log(manager.error());  // this build has no MCP client
//
// This build has no MCP client yet: `UnavailableMcpClient` refuses every start with
// `kMcpClientUnavailable`, so no folder ever gets a manager and the status list stays empty.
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
#include "engine/capabilities/mcp/types.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::agent_runtime {

// The status of one MCP server, as the MCP client reports it.
using vintrel::mcp::server_status_text;
using vintrel::mcp::ServerStatus;

// One connection event of a workspace's MCP registry, as far as the front end is told of it.
struct McpConnectEvent {
  enum class Kind {
    Connected,       // the server connected
    Blocked,         // the server is blocked (an untrusted project server)
    ConnectFailed,   // the server could not be started or reached
    HandshakeFailed  // the server answered, but its initialisation failed
  };
  Kind kind = Kind::Connected;
  std::string server;
  std::string error;  // for the two failures
};

// Where a folder's manager reports its connection events; called from the manager's threads.
using McpConnectSink = std::function<void(const McpConnectEvent&)>;

// The reconnect delays of a manager's servers.
class BackoffPolicy {
 public:
  virtual ~BackoffPolicy() = default;
  // The wait before reconnect attempt `attempt`.
  [[nodiscard]] virtual vintrel::Duration next_delay(std::uint32_t attempt) const = 0;
};

// base × 2^(n−1) for attempts 1 to 6, base × 64 for attempt 0 and past 6, never above `max`.
class ExponentialBackoff final : public BackoffPolicy {
 public:
  ExponentialBackoff(vintrel::Duration base, vintrel::Duration max) : base_(base), max_(max) {}
  [[nodiscard]] vintrel::Duration next_delay(std::uint32_t attempt) const override;

 private:
  vintrel::Duration base_;
  vintrel::Duration max_;
};

// One folder's MCP connection manager.
class WorkspaceMcpManager {
 public:
  virtual ~WorkspaceMcpManager() = default;
  // Sets both of the manager's stop signals; its worker and event loop wind down on their own.
  virtual void stop() = 0;
  // The (server name, status) pairs of the manager's registry, in name order.
  [[nodiscard]] virtual std::vector<std::pair<std::string, ServerStatus>> status_snapshot() = 0;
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

inline constexpr std::string_view kMcpClientUnavailable =
    "MCP client is not available in this build";

// The stand-in while this build has no MCP client: every start fails with
// `kMcpClientUnavailable`; it never pretends that a server connected.
class UnavailableMcpClient final : public McpClient {
 public:
  vintrel::Result<std::shared_ptr<WorkspaceMcpManager>, std::string>
  spawn_with(vintrel::Duration, McpConnectSink, std::shared_ptr<const BackoffPolicy>,
             const std::filesystem::path&) override {
    return vintrel::Err(std::string(kMcpClientUnavailable));
  }
};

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
