// McpWorkspace: the MCP connections of one workspace folder, kept alive and turned into a
// versioned catalogue of tools.
//
// `spawn_with` builds the folder's registry (the engine home's mcp.json and the folder's
// .mcp.json, held back by the trust store), which connects every allowed server in the
// background, and waits at most `ready_timeout` for the first connections and their first tool
// listings. From then on one event loop and one short-lived worker per server keep it going:
//
// - a server whose first attempt failed is reconnected after 1, 2, 4, 8, 16 and 32 s (the
//   backoff policy) and given up after the sixth failure;
// - a connected server's tools are listed, retried up to six times on the same delays;
// - each listing that ends (tools, or giving up) publishes a new catalogue whose version is one
//   above the last; version 0 is the empty catalogue of a new workspace.
//
// Every wait runs on the given clock. Dropping the object stops the loop and the workers (each
// ends at its next wait, or when its exchange with a server returns), raises the registry's
// shutdown flag, which aborts every handshake still under way, and closes the catalogue, so
// waiting subscribers wake and see it closed.
//
//   auto mcp = McpWorkspace::spawn_with(folder, engine_home, 2s, backoff, sink, clock);
//   CatalogVersion seen = mcp->catalog();
//   while (auto next = mcp->wait_catalog_after(seen.version, clock, deadline, cancel)) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/mcp/registry.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"

namespace vintrel::mcp {

// The reconnect and listing delays of a workspace's servers.
class BackoffPolicy {
 public:
  virtual ~BackoffPolicy() = default;
  // The wait before attempt `attempt`.
  [[nodiscard]] virtual Duration next_delay(std::uint32_t attempt) const = 0;
};

// base × 2^(n−1) for attempts 1 to 6, base × 64 for attempt 0 and past 6, never above `max`.
class ExponentialBackoff final : public BackoffPolicy {
 public:
  ExponentialBackoff(Duration base, Duration max) : base_(base), max_(max) {}
  [[nodiscard]] Duration next_delay(std::uint32_t attempt) const override;

 private:
  Duration base_;
  Duration max_;
};

// The listed tools of every server whose listing succeeded, by server name.
using McpCatalog = std::map<std::string, std::vector<McpToolInfo>>;

struct CatalogVersion {
  std::uint64_t version = 0;
  std::shared_ptr<const McpCatalog> catalog;  // never null; never changed once published
};

// Where a workspace reports every connection event; called on the workspace's threads.
using McpConnectSink = std::function<void(const McpConnectEvent&)>;

// How many attempts a worker makes before it gives up.
inline constexpr std::uint32_t kReconnectAttempts = 6;
inline constexpr std::uint32_t kListingRetries = 6;

class McpWorkspace {
 public:
  // Never fails, whatever the servers do. `clock` must outlive the workspace.
  [[nodiscard]] static std::shared_ptr<McpWorkspace>
  spawn_with(const std::filesystem::path& folder, const std::filesystem::path& engine_home,
             Duration ready_timeout, std::shared_ptr<const BackoffPolicy> backoff,
             McpConnectSink sink, const Clock& clock, McpClientFactory factory = {});
  McpWorkspace(const McpWorkspace&) = delete;
  McpWorkspace& operator=(const McpWorkspace&) = delete;
  ~McpWorkspace();

  // Raises both stop signals; the loop and the workers wind down on their own.
  void stop();

  // The connection events that arrived before `spawn_with` returned; only the first call gets
  // them.
  [[nodiscard]] std::vector<McpConnectEvent> take_initial_events();

  // The catalogue published last.
  [[nodiscard]] CatalogVersion catalog() const;
  // Waits until a catalogue newer than `seen` is published and returns the newest; none when the
  // catalogue is closed, `cancel` fires or `clock` reaches `deadline` first.
  [[nodiscard]] std::optional<CatalogVersion>
  wait_catalog_after(std::uint64_t seen, const Clock& clock, TimePoint deadline,
                     const CancellationToken& cancel = CancellationToken::never()) const;
  // The same without a deadline.
  [[nodiscard]] std::optional<CatalogVersion>
  wait_catalog_after(std::uint64_t seen, const CancellationToken& cancel) const;

  // Asks for a fresh listing of every connected server that has no worker running; several
  // requests that queue up before the loop sees them cost one status query.
  void refresh();

  [[nodiscard]] const std::shared_ptr<McpRegistry>& registry() const;

  struct Core;
  explicit McpWorkspace(std::unique_ptr<Core> core);

 private:
  [[nodiscard]] std::optional<CatalogVersion> wait_catalog(std::uint64_t seen, const Clock* clock,
                                                           TimePoint deadline,
                                                           const CancellationToken& cancel) const;

  std::unique_ptr<Core> core_;
};

}  // namespace vintrel::mcp
