// The MCP configuration files and what they resolve to.
//
// Servers come from two JSON-with-comments files: `mcp.json` in the global folder (the engine
// home; its servers are `user_level`) and `.mcp.json` in the project root. `McpStorage` reads both
// afresh on every call, resolves each entry into an `McpServerConfig` (transport, expanded command
// line or address, headers, OAuth settings, time-out, trust, auto-approval) and merges the two
// lists by name, the project's entry replacing a global one of the same name.
//
// What a repository brings is held back: a project file that fails to read or parse fails only
// the project's servers (its error rides along in `McpServerList::project_error`, the user-level
// servers still load), and a project file can neither trust its servers nor auto-approve their
// tools (`trust` and `autoApprove` are read, type-checked and dropped).
//
//   McpStorage storage(project_root, engine_home);
//   VINTREL_TRY(McpServerList list, storage.load());
//   if (list.project_error) show(list.project_error->message());
//   for (const McpServerConfig& server : list.servers) connect(server);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/capabilities/mcp/error.h"
#include "engine/capabilities/mcp/oauth.h"
#include "engine/toolkit/result.h"

namespace vintrel::mcp {

inline constexpr std::string_view kGlobalConfigFileName = "mcp.json";
inline constexpr std::string_view kProjectConfigFileName = ".mcp.json";
// What the transports wait for one request when a server sets no `timeout_ms`.
inline constexpr std::uint64_t kDefaultTimeoutMs = 30'000;

// The OAuth settings of one HTTP server. The token itself is stored under the server's name.
struct McpOAuthConfig {
  std::string provider;  // the configured provider, else the server's name
  std::optional<std::string> issuer;
  std::optional<std::string> resource;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret_env;  // the variable's name, never the secret
  std::vector<std::string> scopes;

  friend bool operator==(const McpOAuthConfig&, const McpOAuthConfig&) = default;
};

struct StdioTransport {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::uint64_t> timeout_ms;

  friend bool operator==(const StdioTransport&, const StdioTransport&) = default;
};

struct HttpTransport {
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<McpOAuthConfig> oauth;
  std::optional<std::uint64_t> timeout_ms;

  friend bool operator==(const HttpTransport&, const HttpTransport&) = default;
};

using McpTransportConfig = std::variant<StdioTransport, HttpTransport>;

// One resolved server.
struct McpServerConfig {
  std::string name;
  McpTransportConfig transport;
  std::vector<std::string> auto_approve;  // as written; always empty for project servers
  bool disabled = false;
  bool trust = false;  // always false for project servers
  bool user_level = false;

  [[nodiscard]] bool is_http() const { return std::holds_alternative<HttpTransport>(transport); }
  [[nodiscard]] std::optional<std::uint64_t> timeout_ms() const;

  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// The merged servers in byte-wise name order, the failure of the project file when it could not
// be read or resolved (its servers are then missing from the list), and the SHA-256 (hex) of the
// project file's bytes the servers were read from, which the project's trust must name. A project
// file that is a link leading out of the project counts as no file (logged).
struct McpServerList {
  std::vector<McpServerConfig> servers;
  std::optional<McpError> project_error;
  std::optional<std::string> project_config_hash;
};

class McpStorage {
 public:
  McpStorage(std::filesystem::path project_root, std::filesystem::path global_dir)
      : project_root_(std::move(project_root)), global_dir_(std::move(global_dir)) {}

  // Every server of both files, disabled ones included. Fails when the global file cannot be read
  // or resolved.
  [[nodiscard]] Result<McpServerList, McpError> load_including_disabled() const;
  // The same without the disabled servers, order kept: what the registry connects.
  [[nodiscard]] Result<McpServerList, McpError> load() const;
  // The token store over `mcp_auth.toml` in the global folder.
  [[nodiscard]] McpTokenStore tokens() const;

  [[nodiscard]] const std::filesystem::path& project_root() const { return project_root_; }
  [[nodiscard]] const std::filesystem::path& global_dir() const { return global_dir_; }

 private:
  std::filesystem::path project_root_;
  std::filesystem::path global_dir_;
};

// The project's `.mcp.json`; none when it is a link leading out of the project (logged), which
// then counts as no file.
[[nodiscard]] std::optional<std::filesystem::path>
project_config_file(const std::filesystem::path& project_root);

// The servers of one file's text (`path` only names it in messages).
[[nodiscard]] Result<std::vector<McpServerConfig>, McpError>
servers_in(std::string_view text, bool user_level, const std::filesystem::path& path);

// The process environment's value of `name`; none when it is unset or not valid UTF-8.
[[nodiscard]] std::optional<std::string> environment_value(const std::string& name);

// Replaces "${NAME}" and "${NAME:-default}" by the process environment's value (set but empty
// stays empty), else the default, else nothing. References do not nest; an unclosed one runs to
// the end of the text.
[[nodiscard]] std::string expand_env_vars(std::string_view text);

// "~" alone becomes the user's home folder and "~/rest" the home folder joined with the rest;
// any other text, or any text while the home folder is unknown, is returned unchanged.
[[nodiscard]] std::string expand_home(std::string_view text);

// The server's own tools that its user-level configuration auto-approves, as tool names of the
// server: a bare entry is the tool's name, "mcp__{server}__{tool}" names `tool`. An entry naming
// another server's tool ("mcp__{other}__...") approves nothing.
[[nodiscard]] std::vector<std::string> auto_approved_tools(const McpServerConfig& server);

}  // namespace vintrel::mcp
