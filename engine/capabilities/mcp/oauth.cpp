/*
 * Keeps the OAuth tokens of MCP servers in one TOML file and renews them at their token endpoint.
 * Loading reads and parses the file on each call, with no cache. Saving loads it, replaces one
 * server's entry and writes everything back under a process-wide lock. A refresh checks the saved
 * token, posts the refresh form, merges the reply into the old token and saves the result before
 * handing it out.
 */
#include "engine/capabilities/mcp/oauth.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include <toml++/toml.h>

#include "engine/capabilities/fs.h"
#include "engine/capabilities/http/client_policy.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/mcp/config.h"
#include "engine/capabilities/mcp/file_text.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/percent_encode.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/toml_text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::mcp {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kBearer = "Bearer";
constexpr std::chrono::seconds kRefreshConnectTimeout{10};
constexpr std::chrono::seconds kRefreshTimeout{30};
// A token reply is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxTokenReplyBytes = 1 << 20;
constexpr std::string_view kArrayIndent = "    ";

// Saves are a read-change-write of the whole file; servers refresh concurrently, so one save at
// a time, each reading what the previous one wrote.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

std::string shown(const stdfs::path& path) {
  return path.string();
}

// Reading one token table. Errors name the key, never a value: the values are credentials.
class TokenReader {
 public:
  TokenReader(const toml::table& table, std::string where)
      : table_(table), where_(std::move(where)) {}

  // An absent key is no error and gives nullopt; a key of the wrong type also gives nullopt but
  // records an error. The result does not tell the two apart, so error() has to be checked once
  // the keys are read.
  std::optional<std::string> string(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* value = node->as_string()) return value->get();
    fail(key, "a string");
    return std::nullopt;
  }

  std::optional<std::int64_t> integer(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* value = node->as_integer()) return value->get();
    fail(key, "an integer");
    return std::nullopt;
  }

  std::vector<std::string> strings(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    const toml::array* array = node->as_array();
    std::vector<std::string> items;
    if (array == nullptr) {
      fail(key, "an array of strings");
      return items;
    }
    // One item that is not a string rejects the whole list: ["a", 5] records an error and returns
    // nothing, not just "a".
    for (const toml::node& item : *array) {
      const auto* value = item.as_string();
      if (value == nullptr) {
        fail(key, "an array of strings");
        return {};
      }
      items.push_back(value->get());
    }
    return items;
  }

  void missing(std::string_view key) {
    if (!error_) error_ = "missing field `" + std::string(key) + "` in " + where_;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // The first error is kept and later ones are dropped, so the message depends on the order in
  // which read_token asks for the keys.
  void fail(std::string_view key, std::string_view expected) {
    if (!error_)
      error_ = "invalid type at " + where_ + "." + std::string(key) + ": expected " +
               std::string(expected);
  }

  const toml::table& table_;
  std::string where_;
  std::optional<std::string> error_;
};

// Converts one servers entry, of which access_token alone is required. A field added to
// McpOAuthToken must be read here and written in write_auth_file, or the next save, for whichever
// server, drops it from the file.
Result<McpOAuthToken, std::string> read_token(const toml::table& table, const std::string& where) {
  TokenReader reader(table, where);
  McpOAuthToken token;
  token.provider = reader.string("provider").value_or("");
  token.issuer = reader.string("issuer");
  token.token_type = reader.string("token_type").value_or(std::string(kBearer));
  if (auto access = reader.string("access_token")) {
    // A mistyped access_token has already been recorded as a type error, so just an absent one is
    // reported as missing.
    token.access_token = std::move(*access);
  } else if (table.get("access_token") == nullptr) {
    reader.missing("access_token");
  }
  token.refresh_token = reader.string("refresh_token");
  token.expires_at = reader.integer("expires_at");
  token.scopes = reader.strings("scopes");
  token.resource = reader.string("resource");
  token.client_id = reader.string("client_id");
  token.client_secret_env = reader.string("client_secret_env");
  token.token_endpoint = reader.string("token_endpoint");
  if (reader.error()) return Err(*reader.error());
  return token;
}

void write_string(std::string& out, std::string_view key, const std::string& value) {
  out += key;
  out += " = ";
  out += toml_text::basic_string(value);
  out += '\n';
}

void write_optional(std::string& out, std::string_view key,
                    const std::optional<std::string>& value) {
  if (value) write_string(out, key, *value);
}

void write_strings(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out += key;
  if (items.empty()) {
    out += " = []\n";
    return;
  }
  out += " = [\n";
  for (const std::string& item : items) {
    out += kArrayIndent;
    out += toml_text::basic_string(item);
    out += ",\n";
  }
  out += "]\n";
}

// A missing file counts as an empty set of servers, which is what lets the first save_token create
// it.
Result<McpAuthFile, McpError> load_auth_file(const stdfs::path& file) {
  auto text = read_if_present(file);
  if (!text) return Err(McpError(std::move(text).error()).context("Failed to read " + shown(file)));
  if (!*text) return McpAuthFile{};
  if (!utf8::is_valid(**text)) {
    return Err(
        McpError("stream did not contain valid UTF-8").context("Failed to read " + shown(file)));
  }
  return parse_auth_file(**text, shown(file));
}

// The folder of the token file is private: created 0700, and tightened to 0700 when others may
// enter or list it.
Result<void, McpError> private_folder(const stdfs::path& folder) {
  std::error_code error;
  stdfs::create_directories(folder, error);
  if (error) {
    return Err(McpError(error.message()).context("Failed to create " + shown(folder)));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return Err(McpError(std::generic_category().message(errno))
                   .context("Failed to inspect " + shown(folder)));
  }
  // A new folder gets its mode from the umask, for example 0755 with umask 022, and is narrowed
  // here. Masking with 0777 leaves the setuid, setgid and sticky bits out of the comparison. A
  // failed chmod stops save_token before it writes the token.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return Err(McpError(std::generic_category().message(errno))
                   .context("Failed to protect " + shown(folder)));
  }
  return {};
}

// Whether the endpoint may receive a refresh token: https anywhere, plain http only to this
// machine's loopback interface.
bool endpoint_allowed(std::string_view url) {
  const std::string lower = text::ascii_lower(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view authority = std::string_view(lower).substr(7);
  // The path is cut off before the '@' is looked for; in the other order, other/@localhost would
  // seem to have the host localhost. The last '@' ends the user part, so localhost@other is judged
  // as other and refused.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // Taken before the port is cut off at ':', since a bracketed IPv6 address contains colons of its
  // own.
  if (authority.starts_with("[")) return authority.starts_with("[::1]");
  const std::string_view host = authority.substr(0, authority.find(':'));
  if (host == "localhost") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  // The prefix alone is not enough, because a DNS name may also begin with 127 and a dot. There
  // must be four parts of one to three digits, each up to 255: 127.1 has two parts and is refused,
  // and a trailing dot yields an empty part.
  int parts = 0;
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, end - start);
    // The length and digit tests run first, so std::stoi gets a number of at most 999 and cannot
    // throw.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != part.npos ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

// refresh_token and client_id must be set; refresh_mcp_oauth_token tests both before it calls
// this. The client secret is looked up in the environment at each refresh, as the token holds just
// the variable's name, and the field is left out when the lookup gives nothing.
std::string form_body(const McpOAuthToken& token) {
  std::vector<std::pair<std::string_view, std::string>> fields = {
      {"grant_type", "refresh_token"},
      {"refresh_token", *token.refresh_token},
      {"client_id", *token.client_id},
  };
  std::optional<std::string> secret;
  if (token.client_secret_env) secret = environment_value(*token.client_secret_env);
  if (secret) fields.emplace_back("client_secret", *secret);
  if (token.resource) fields.emplace_back("resource", *token.resource);
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += text::form_encode(name);
    body += '=';
    body += text::form_encode(value);
  }
  return body;
}

McpError refresh_failed(std::string cause) {
  return McpError(std::move(cause)).context("Failed to refresh MCP OAuth token");
}

}  // namespace

std::string_view default_token_type() {
  return kBearer;
}

// All or nothing: one entry of the wrong type fails the whole file. As save_token loads the file
// first, a file that does not parse is not overwritten by a save either.
Result<McpAuthFile, McpError> parse_auth_file(std::string_view text, std::string_view shown_path) {
  const std::string invalid = "Invalid " + std::string(shown_path);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& failed) {
    // Only the position: the parser's own text may quote the line, and the line may be a token.
    const toml::source_position at = failed.source().begin;
    return Err(McpError("TOML syntax error at line " + std::to_string(at.line) + ", column " +
                        std::to_string(at.column))
                   .context(invalid));
  }
  McpAuthFile file;
  const toml::node* servers = root.get("servers");
  if (servers == nullptr) return file;
  const toml::table* table = servers->as_table();
  if (table == nullptr) {
    return Err(McpError("invalid type at servers: expected a table").context(invalid));
  }
  for (const auto& [name, node] : *table) {
    const std::string where = "servers." + std::string(name.str());
    const toml::table* entry = node.as_table();
    if (entry == nullptr) {
      return Err(McpError("invalid type at " + where + ": expected a table").context(invalid));
    }
    auto token = read_token(*entry, where);
    if (!token) return Err(McpError(std::move(token).error()).context(invalid));
    file.servers.insert_or_assign(std::string(name.str()), std::move(token).value());
  }
  return file;
}

// Renders the file from the tokens in memory alone, so comments and unknown keys of the old file
// do not survive a save. With no servers it gives a bare [servers] table, which parse_auth_file
// reads back as empty.
std::string write_auth_file(const McpAuthFile& file) {
  if (file.servers.empty()) return "[servers]\n";
  std::string out;
  for (const auto& [name, token] : file.servers) {
    if (!out.empty()) out += '\n';
    out += "[servers." + toml_text::key(name) + "]\n";
    write_string(out, "provider", token.provider);
    write_optional(out, "issuer", token.issuer);
    write_string(out, "token_type", token.token_type);
    write_string(out, "access_token", token.access_token);
    write_optional(out, "refresh_token", token.refresh_token);
    if (token.expires_at) out += "expires_at = " + std::to_string(*token.expires_at) + "\n";
    write_strings(out, "scopes", token.scopes);
    write_optional(out, "resource", token.resource);
    write_optional(out, "client_id", token.client_id);
    write_optional(out, "client_secret_env", token.client_secret_env);
    write_optional(out, "token_endpoint", token.token_endpoint);
  }
  return out;
}

Result<std::optional<McpOAuthToken>, McpError>
McpTokenStore::load_token(std::string_view server) const {
  VINTREL_TRY(McpAuthFile file, load_auth_file(file_));
  const auto found = file.servers.find(std::string(server));
  if (found == file.servers.end()) return std::optional<McpOAuthToken>{};
  return std::optional<McpOAuthToken>(std::move(found->second));
}

Result<void, McpError> McpTokenStore::save_token(std::string_view server,
                                                 const McpOAuthToken& token) const {
  // Taken before the load and held through the write. With the load outside the lock, two servers
  // saving at once could start from the same file, and the later write would drop the earlier
  // one's token.
  const std::lock_guard lock(save_lock());
  VINTREL_TRY(McpAuthFile file, load_auth_file(file_));
  file.servers.insert_or_assign(std::string(server), token);
  const std::string text = write_auth_file(file);
  if (file_.has_parent_path()) VINTREL_TRY_VOID(private_folder(file_.parent_path()));
  auto written = capabilities::fs::atomic_replace(file_, text, {.mode = 0600});
  if (!written) {
    return Err(McpError(written.error().message()).context("Failed to write " + shown(file_)));
  }
  return {};
}

// A token without expires_at is not refreshed. With a margin of 60 seconds and expires_at 1000,
// the answer turns true at 940; at 939 the sum is 999 and it is still false.
bool token_needs_refresh(const McpOAuthToken& token, std::int64_t now_unix) {
  return token.expires_at && *token.expires_at <= now_unix + kRefreshMarginSeconds;
}

// Reads the wall clock, because expires_at is a Unix time. A clock set before 1970 gives 0 instead
// of a negative number.
std::int64_t unix_seconds(const Clock& clock) {
  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch());
  return since.count() < 0 ? 0 : since.count();
}

Result<TokenResponse, McpError> read_token_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return Err(McpError(std::move(parsed).error().message));
  if (!parsed->is_object()) return Err(McpError("expected a JSON object"));
  json::ObjectReader reader(*parsed, "$");
  TokenResponse reply;
  reply.access_token = reader.required<std::string>("access_token");
  reply.refresh_token = reader.optional<std::string>("refresh_token");
  reply.token_type = reader.optional<std::string>("token_type");
  reply.expires_in = reader.optional<std::int64_t>("expires_in");
  reply.scope = reader.optional<std::string>("scope").value_or("");
  // Problems met while the fields were read come out here, so the values in reply are not to be
  // used before finish has succeeded.
  auto finished = reader.finish(std::move(reply));
  if (!finished) return Err(McpError(std::move(finished).error().message));
  return std::move(finished).value();
}

// Starts from a copy of the old token, so the issuer, resource, client id and token endpoint carry
// over to the next refresh. The refresh token is replaced when the reply brings a new one and kept
// otherwise.
McpOAuthToken refreshed_token(const McpOAuthToken& old, const TokenResponse& reply,
                              std::int64_t now_unix) {
  McpOAuthToken token = old;
  token.access_token = reply.access_token;
  token.token_type = reply.token_type.value_or(std::string(kBearer));
  if (reply.refresh_token) token.refresh_token = reply.refresh_token;
  // The old expiry belongs to the old access token; if it stayed when the reply has no expires_in,
  // token_needs_refresh would ask for a refresh on each request. With now_unix 1000 and expires_in
  // 3600 the new value is 4600.
  token.expires_at.reset();
  if (reply.expires_in) token.expires_at = now_unix + *reply.expires_in;
  token.scopes.clear();
  // Splits the scope text at runs of whitespace: " read  write" gives read and write. At the last
  // word the second search finds nothing, and std::min turns that into the end of the text.
  for (std::string_view rest = reply.scope; !rest.empty();) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t\r\n\f\v"), rest.size());
    token.scopes.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return token;
}

// Checks what the saved token holds before anything is sent, so one that cannot be refreshed fails
// without network traffic.
Result<McpOAuthToken, McpError> refresh_mcp_oauth_token(std::string_view server,
                                                        const McpOAuthToken& token,
                                                        const McpTokenStore& store,
                                                        const Clock& clock,
                                                        const CancellationToken& cancel) {
  const std::string prefix = "MCP server " + std::string(server) + " OAuth token is expired and ";
  if (!token.refresh_token) return Err(McpError(prefix + "has no refresh token"));
  if (!token.token_endpoint) return Err(McpError(prefix + "has no saved token endpoint"));
  if (!token.client_id) return Err(McpError(prefix + "has no saved client id"));
  if (!endpoint_allowed(*token.token_endpoint)) {
    return Err(McpError("MCP OAuth token endpoint must use https (plain http only to loopback)"));
  }

  http::HttpClientBuilder builder = http::apply_http_client_policy(http::HttpClientBuilder{});
  // Set after the policy is applied, so the policy cannot overwrite it.
  builder.connect_timeout = kRefreshConnectTimeout;
  auto client = builder.build();
  if (!client) return Err(McpError("failed to build MCP OAuth HTTP client"));

  // Taken before the send, so the 30 seconds cover headers and body together instead of starting
  // again for the body.
  const TimePoint deadline = clock.now() + kRefreshTimeout;
  http::HttpRequest request = http::HttpRequest::post(*token.token_endpoint, form_body(token));
  request.header("Accept", "application/json")
      .header("Content-Type", "application/x-www-form-urlencoded");
  auto response = (*client)->send(std::move(request), kRefreshTimeout, clock, cancel);
  if (!response) {
    const auto& failure = response.error().form;
    if (const auto* transport = std::get_if<http::SendError::Transport>(&failure)) {
      const std::string cause =
          transport->error.chain.empty() ? "transport error" : transport->error.chain.front().text;
      return Err(refresh_failed(cause));
    }
    if (std::holds_alternative<http::SendError::HeadersTimedOut>(failure)) {
      return Err(refresh_failed("timed out"));
    }
    return Err(refresh_failed("cancelled"));
  }
  // Redirects are never followed: a 3xx is a failure like any other status, so the refresh token
  // never travels to a host the configuration did not name.
  if (response->status() < 200 || response->status() > 299) {
    return Err(McpError("MCP OAuth refresh failed: HTTP " + http_status_text(response->status())));
  }
  std::string body;
  for (;;) {
    http::ChunkRead read = response->read_chunk(clock, deadline, cancel);
    if (const auto* chunk = std::get_if<http::ChunkRead::Chunk>(&read.form)) {
      body += chunk->bytes;
      // Counted after the chunk is added, so body may pass the limit by up to one chunk before the
      // reply is refused. A reply of exactly 1048576 bytes still passes.
      if (body.size() > kMaxTokenReplyBytes) {
        return Err(McpError("reply exceeds " + std::to_string(kMaxTokenReplyBytes) + " bytes")
                       .context("Failed to parse MCP OAuth refresh response"));
      }
      continue;
    }
    if (std::holds_alternative<http::ChunkRead::End>(read.form)) break;
    if (std::holds_alternative<http::ChunkRead::TimedOut>(read.form)) {
      return Err(refresh_failed("timed out"));
    }
    if (std::holds_alternative<http::ChunkRead::Cancelled>(read.form)) {
      return Err(refresh_failed("cancelled"));
    }
    return Err(refresh_failed("the reply broke off"));
  }
  auto reply = read_token_response(body);
  if (!reply)
    return Err(std::move(reply).error().context("Failed to parse MCP OAuth refresh response"));
  // The clock is read after the reply is in, so expires_in counts from its arrival and not from
  // the start of the refresh.
  McpOAuthToken fresh = refreshed_token(token, *reply, unix_seconds(clock));
  // Saved before it is returned, because the server may have replaced the refresh token and the
  // next load has to find the new one. A failed save therefore fails the whole refresh.
  VINTREL_TRY_VOID(store.save_token(server, fresh));
  return fresh;
}

}  // namespace vintrel::mcp
