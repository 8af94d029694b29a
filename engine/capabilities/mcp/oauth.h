// The OAuth tokens of HTTP MCP servers: the file `mcp_auth.toml` in the global folder, one token
// per server name, and the refresh that trades a stored refresh token for a new access token.
//
// The file holds bearer credentials. Its folder is kept 0700 and the file is written whole through
// a temporary file created 0600 and renamed over it, so it is never readable by others, not even
// for a moment. Saves within the process run one at a time, each reading the file afresh. Tokens
// never appear in a diagnostic or an error text: errors name the file and the server only.
//
// A refresh goes only to an https token endpoint (or one on the loopback interface), follows no
// redirect, and sends the client secret only when the configured variable holds one.
//
//   McpTokenStore store = storage.tokens();
//   VINTREL_TRY(std::optional<McpOAuthToken> token, store.load_token("github"));
//   if (token && token_needs_refresh(*token, unix_seconds(clock)))
//     VINTREL_TRY(*token, refresh_mcp_oauth_token("github", *token, store, clock, cancel));
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/mcp/error.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::mcp {

inline constexpr std::string_view kAuthFileName = "mcp_auth.toml";
// A token is refreshed once it expires within this many seconds.
inline constexpr std::int64_t kRefreshMarginSeconds = 60;

// "Bearer": the token type of a stored token or a refresh reply that names none.
[[nodiscard]] std::string_view default_token_type();

struct McpOAuthToken {
  std::string provider;
  std::optional<std::string> issuer;
  std::string token_type{default_token_type()};
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;  // Unix seconds; none: never expires
  std::vector<std::string> scopes;
  std::optional<std::string> resource;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret_env;
  std::optional<std::string> token_endpoint;

  friend bool operator==(const McpOAuthToken&, const McpOAuthToken&) = default;
};

// The whole file: one token per server name, in byte-wise name order.
struct McpAuthFile {
  std::map<std::string, McpOAuthToken> servers;

  friend bool operator==(const McpAuthFile&, const McpAuthFile&) = default;
};

// Reads the file's TOML text; `shown_path` names it in the error ("Invalid {}").
[[nodiscard]] Result<McpAuthFile, McpError> parse_auth_file(std::string_view text,
                                                            std::string_view shown_path);
// The file's text: a `[servers.{name}]` table per server, keys in the order of `McpOAuthToken`;
// `provider`, `token_type`, `access_token` and `scopes` always, the others when present.
[[nodiscard]] std::string write_auth_file(const McpAuthFile& file);

class McpTokenStore {
 public:
  explicit McpTokenStore(std::filesystem::path file) : file_(std::move(file)) {}

  // The token stored under `server`, or none (also when the file does not exist).
  [[nodiscard]] Result<std::optional<McpOAuthToken>, McpError>
  load_token(std::string_view server) const;
  // Puts `token` under `server`, keeping every other entry.
  [[nodiscard]] Result<void, McpError> save_token(std::string_view server,
                                                  const McpOAuthToken& token) const;

  [[nodiscard]] const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Whether `token` must be refreshed before use at `now_unix`: it has an expiry no later than 60 s
// from now.
[[nodiscard]] bool token_needs_refresh(const McpOAuthToken& token, std::int64_t now_unix);

// Whole seconds since the Unix epoch by the clock's wall time (0 before the epoch).
[[nodiscard]] std::int64_t unix_seconds(const Clock& clock);

// The token endpoint's reply to a refresh.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;
  std::string scope;

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

[[nodiscard]] Result<TokenResponse, McpError> read_token_response(std::string_view body);

// The token that a refresh reply gives, the rest copied from `old`.
[[nodiscard]] McpOAuthToken refreshed_token(const McpOAuthToken& old, const TokenResponse& reply,
                                            std::int64_t now_unix);

// Posts a refresh-token grant to the stored token endpoint, saves the new token under `server`
// and returns it. The stored token is left as it was on any failure.
[[nodiscard]] Result<McpOAuthToken, McpError>
refresh_mcp_oauth_token(std::string_view server, const McpOAuthToken& token,
                        const McpTokenStore& store, const Clock& clock,
                        const CancellationToken& cancel);

}  // namespace vintrel::mcp
