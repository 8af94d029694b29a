// The user-level MCP servers as the settings screen edits them: the global `mcp.json` of the
// application data folder, read and rewritten as a plain JSON tree.
//
// Every operation reads the file afresh, changes its own copy and replaces the whole file
// atomically; keys the screen does not manage (at the root, inside `mcpServers`, inside each
// server) are carried through unchanged. The file must be strict JSON: a file holding comments is
// refused with its parse error and never rewritten, so the user's comments are never lost to a
// save from the screen. The engine's reader (engine/capabilities/mcp/config.h) reads the same
// file, comments allowed, when MCP is reloaded.
//
// The values of a server's `env` and `headers` reach the page masked (`kMaskedValue`), except a
// value that only names an environment variable ("${TOKEN}"), which holds no secret. A masked
// value sent back by `upsert` keeps the value stored under the same key.
//
// clang-format off
//   auto added = mcp_config::upsert(server);            // the fresh list, or the text to show
//   if (!added) return Err(added.error());
//   auto tools = mcp_config::test_server("everything", Clock::real());
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_home/settings_file.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::mcp_config {

// What the page is shown in place of a secret value: the settings files' one mask.
inline constexpr std::string_view kMaskedValue = settings_file::kMaskedValue;

// The kind of a server as the settings screen names it: "stdio" (a command started as a child
// process) or "sse" (a streamable HTTP endpoint).
enum class DesktopMcpTransport { Stdio, Sse };

using StringMap = std::map<std::string, std::string>;

// One server as the user entered it (the argument of `upsert`) or as read back from the file.
struct DesktopMcpServer {
  std::string name;
  DesktopMcpTransport type = DesktopMcpTransport::Stdio;
  bool disabled = false;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  StringMap env;
  StringMap headers;
  std::optional<std::uint64_t> timeout_ms;
  bool trust = false;
  std::vector<std::string> auto_approve;

  friend bool operator==(const DesktopMcpServer&, const DesktopMcpServer&) = default;
};

// The configured servers in byte-wise name order, with the file they come from.
struct DesktopMcpConfig {
  std::string config_path;  // invalid UTF-8 replaced
  std::vector<DesktopMcpServer> servers;
};

// `app_data_dir`/mcp.json.
[[nodiscard]] std::filesystem::path config_file_path();

// The servers of the file; a missing or blank file has none.
[[nodiscard]] vintrel::Result<DesktopMcpConfig, std::string> load();

// Checks the server, then adds it under its trimmed name or replaces the managed keys of the
// entry of that name; answers `load`. A failed check leaves the file untouched.
[[nodiscard]] vintrel::Result<DesktopMcpConfig, std::string> upsert(DesktopMcpServer server);

// Switches the server of the trimmed name on or off; fails without writing when there is none.
[[nodiscard]] vintrel::Result<DesktopMcpConfig, std::string> set_enabled(std::string_view name,
                                                                         bool enabled);

// Removes the server of the trimmed name; a name that is not there is no error. Always writes.
[[nodiscard]] vintrel::Result<DesktopMcpConfig, std::string> delete_server(std::string_view name);

// Makes sure the file exists and opens it in the user's preferred "open in" application.
[[nodiscard]] vintrel::Result<void, std::string> open_file();

// The connection test of one saved server: the file resolved by the engine's own reader (so
// "${VAR}" and "~" expand as in a session), the server connected through its transport's client,
// initialised and its tools listed. Answers the tool names in the server's order. Every wait runs
// on `clock`.
[[nodiscard]] vintrel::Result<std::vector<std::string>, std::string>
test_server(std::string_view name, const vintrel::Clock& clock);

// The page's row of one server: "name", "type", "enabled", "command", "args", "url", "env",
// "headers", "timeoutMs", "trust", "autoApprove", every key always present, secrets masked.
[[nodiscard]] vintrel::json::Json to_json(const DesktopMcpServer& server);
// {"config_path", "servers"}.
[[nodiscard]] vintrel::json::Json to_json(const DesktopMcpConfig& config);

}  // namespace kelvane::mcp_config

template <>
struct vintrel::json::Decoder<kelvane::mcp_config::DesktopMcpServer> {
  // The IPC argument: "name" and "type" required, the rest optional; "auto_approve" is accepted
  // for "autoApprove", and both together are "duplicate field `autoApprove`".
  static vintrel::Result<kelvane::mcp_config::DesktopMcpServer, vintrel::json::JsonError>
  decode(const vintrel::json::Json& value, std::string_view path);
};
