// McpRegistry: the MCP state of one project folder.
//
// It holds which servers are configured and allowed, their connected clients, their last
// connection errors, the statuses it recorded itself (`Blocked` servers of an untrusted project,
// a configuration that failed to load as the pseudo-server "config", a failed tool listing), the
// servers' normalised instructions, their per-request time limits, the servers and tools the user
// trusts, and the model-visible tool names handed out so far.
//
// `from_storage_background` reads the configuration and connects every allowed server at once on
// a background task of its own, then returns before any connection is made; progress arrives as
// `McpConnectEvent`s on the optional sender and through the ready flag. The registry never
// reconnects a failed server and never re-reads the configuration: `reconnect_server` and
// `try_list_tools_for_server` are there for the workspace's connection manager (workspace.h).
//
// Every table has its own lock, taken for one lookup or one change at a time; no lock is held
// across a network exchange. `server_statuses` takes four of them at once, always in the order
// clients, errors, configured names, recorded statuses.
//
//   auto registry = McpRegistry::from_config_background(root, engine_home, send_event, clock);
//   registry->wait_ready(clock.now() + std::chrono::seconds(2));
//   for (const auto& [name, status] : registry->server_statuses()) show(name, status);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/mcp/client.h"
#include "engine/capabilities/mcp/config.h"
#include "engine/capabilities/mcp/oauth.h"
#include "engine/capabilities/mcp/types.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_box.h"
#include "engine/toolkit/result.h"

namespace vintrel::mcp {

// Instructions are kept to this many characters, then "\n[truncated]" is appended.
inline constexpr std::size_t kMaxInstructionChars = 3'988;
// The pseudo-server under which a configuration that failed to load is recorded.
inline constexpr std::string_view kConfigServerName = "config";
// The component tag of the diagnostic lines of the registry and of the workspace's connections.
inline constexpr std::string_view kLogTag = "mcp";

// One listed tool of a server as the registry keeps it.
struct McpToolInfo {
  std::string server;
  std::string name;
  std::string description;  // empty when the server gave none
  json::Box input_schema;   // null when the server gave none
  bool read_only = false;   // readOnlyHint true and destructiveHint not true

  friend bool operator==(const McpToolInfo&, const McpToolInfo&) = default;
};

// How one connection attempt went, beside its outcome.
struct McpConnectDetails {
  std::uint64_t elapsed_ms = 0;
  bool user_level = false;
  bool is_http = false;

  friend bool operator==(const McpConnectDetails&, const McpConnectDetails&) = default;
};

// One piece of connection progress, variants in this order.
struct McpConnectEvent {
  enum class Kind {
    Connected,    // the handshake completed
    Failed,       // the server could not be started, reached or initialised; or the config failed
    ToolsFailed,  // a connected server's tools could not be listed
    Blocked,      // a project server held back because the project is untrusted
  };
  Kind kind = Kind::Connected;
  std::string server;
  std::string error;                         // for the failures
  std::optional<McpConnectDetails> details;  // for Connected and Failed, except the config failure

  friend bool operator==(const McpConnectEvent&, const McpConnectEvent&) = default;
};

// Where a registry reports its events; it must never block for long.
using McpEventSender = std::function<void(McpConnectEvent)>;

// Makes the client of one server: StdioClient or HttpClient unless a test says otherwise.
using McpClientFactory =
    std::function<std::shared_ptr<McpClient>(const McpServerConfig&, const McpTokenStore&)>;

// Collapses CR LF and CR into LF, drops control characters (C0 but tab and LF, DEL, C1), trims,
// neutralises "<system-reminder" and "<mcp-server-instructions" tags (also closing ones, any
// letter case) by turning their "<" into "[", and keeps at most `kMaxInstructionChars`
// characters; none when nothing is left.
[[nodiscard]] std::optional<std::string> normalize_server_instructions(std::string_view text);

class McpRegistry {
 public:
  // An empty registry over the global folder `home_dir`: no servers, both flags down.
  McpRegistry(std::filesystem::path home_dir, const Clock& clock);
  McpRegistry(const McpRegistry&) = delete;
  McpRegistry& operator=(const McpRegistry&) = delete;
  // Raises the shutdown flag, which aborts the attempts still in their handshake, and waits for
  // the background task, which then ends without waiting for any server.
  ~McpRegistry();

  // Loads `storage` (enabled servers), appends `extra`, holds back what the project's trust does
  // not allow, and connects every allowed server on a background task. Never fails: a
  // configuration that does not load is recorded under "config". `clock` must outlive the
  // registry.
  [[nodiscard]] static std::shared_ptr<McpRegistry>
  from_storage_background(const McpStorage& storage, McpEventSender events,
                          std::vector<McpServerConfig> extra, const Clock& clock,
                          McpClientFactory factory = {});
  // The same over `McpStorage(project_root, home_dir)` with no extra servers.
  [[nodiscard]] static std::shared_ptr<McpRegistry>
  from_config_background(const std::filesystem::path& project_root,
                         const std::filesystem::path& home_dir, McpEventSender events,
                         const Clock& clock, McpClientFactory factory = {});

  // The store the loading set, else the one over mcp_auth.toml in the home folder.
  [[nodiscard]] McpTokenStore token_store() const;

  // --- Trust ---
  [[nodiscard]] bool is_server_trusted(std::string_view server) const;
  [[nodiscard]] bool is_tool_auto_approved(std::string_view full_name) const;
  // Trusts the server when its configuration says so and auto-approves the model-visible names
  // of the tools its `autoApprove` names (config.h, `auto_approved_tools`).
  void apply_trust_from_config(const McpServerConfig& config);
  void mark_tool_auto_approved(std::string full_name);

  // --- Instructions and tool names ---
  // Stores the normalised text, or removes the entry when there is none.
  void record_server_instructions(const std::string& server,
                                  const std::optional<std::string>& text);
  [[nodiscard]] std::map<std::string, std::string> server_instructions() const;
  // Claims `full_name` for (server, tool); the pair that holds it may claim it again. Otherwise
  // "MCP tool alias collision for \"{}\": (\"{}\", \"{}\") conflicts with (\"{}\", \"{}\")".
  [[nodiscard]] Result<void, std::string> register_tool_alias(const std::string& full_name,
                                                              const std::string& server,
                                                              const std::string& tool);
  // The (server, tool) pair that holds the model-visible `full_name`, if any: the names as the
  // user and the server wrote them, for showing a call.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>>
  tool_alias(std::string_view full_name) const;

  // --- Connections ---
  // The connected client of `server`, if any; the map's lock is held only for the lookup.
  [[nodiscard]] std::shared_ptr<McpClient> client(std::string_view server) const;
  // The time limit of a connected server's requests.
  [[nodiscard]] std::optional<std::uint64_t> timeout_ms(std::string_view server) const;
  // (name, status) of every server the registry knows, in byte order of the names.
  [[nodiscard]] std::vector<std::pair<std::string, ServerStatus>> server_statuses() const;
  // The configuration of an allowed server.
  [[nodiscard]] std::optional<McpServerConfig> server_config(std::string_view server) const;

  enum class ReconnectOutcome { Connected, Failed, NotConfigured };
  struct Reconnect {
    ReconnectOutcome outcome = ReconnectOutcome::Connected;
    std::string error;  // for Failed
  };
  // One more connection attempt of a configured server that has no client; sends Connected or
  // Failed as the first attempt does. One overtaken by the shutdown is aborted and leaves no
  // trace.
  [[nodiscard]] Reconnect reconnect_server(const std::string& server);
  // Lists a connected server's tools. Failure: the text ("tools/list skipped: server not found",
  // "tools/list failed: {}"), recorded as the server's status and sent as ToolsFailed. The
  // shutdown aborts a listing under way (and the client with it), which leaves no trace.
  [[nodiscard]] Result<std::vector<McpToolInfo>, std::string>
  try_list_tools_for_server(const std::string& server);

  // --- Flags ---
  // True once loading and every first connection attempt have finished.
  [[nodiscard]] bool is_ready() const;
  // Waits on the registry's clock until ready or `deadline`; the last reading of the flag.
  bool wait_ready(TimePoint deadline) const;
  // Abandons attempts still in their handshake, and listings under way: their clients are
  // aborted (McpClient::abort) and they end at once, without a trace. Never waits.
  void shutdown();
  [[nodiscard]] bool is_shut_down() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vintrel::mcp
