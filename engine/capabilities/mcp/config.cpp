#include "engine/capabilities/mcp/config.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "engine/capabilities/confined_path.h"
#include "engine/capabilities/digest.h"
#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/jsonc.h"
#include "engine/capabilities/mcp/file_text.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_duplicates.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::mcp {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using json::JsonError;
using json::ObjectReader;
using StringMap = std::map<std::string, std::string>;

constexpr std::string_view kToolPrefix = "mcp__";
constexpr std::string_view kToolSeparator = "__";

// One entry as written, before expansion.
struct AuthEntry {
  std::optional<std::string> type;
  std::optional<std::string> provider;
  std::optional<std::string> issuer;
  std::optional<std::string> resource;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret_env;
  std::vector<std::string> scopes;
  std::optional<std::string> bearer;
  std::optional<std::string> header;
};

struct ServerEntry {
  bool disabled = false;
  std::optional<std::string> command;
  std::vector<std::string> args;
  StringMap env;
  std::optional<std::string> url;
  StringMap headers;
  std::optional<AuthEntry> auth;
  std::optional<std::uint64_t> timeout_ms;
  bool trust = false;
  std::vector<std::string> auto_approve;
};

Result<void, JsonError> expect_object(const Json& value, std::string_view path) {
  if (!value.is_object()) return Err(json::invalid_type(path, "an object", value));
  return {};
}

Result<StringMap, JsonError> read_string_map(const Json& value, std::string_view path) {
  VINTREL_TRY_VOID(expect_object(value, path));
  StringMap map;
  for (const auto& [key, member] : value.items()) {
    VINTREL_TRY(std::string text, json::decode<std::string>(member, json::member_path(path, key)));
    map.insert_or_assign(key, std::move(text));
  }
  return map;
}

// A member that may be absent or null (both: none).
Result<std::optional<StringMap>, JsonError> optional_map(const Json& object, std::string_view key,
                                                         std::string_view path) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<StringMap>{};
  VINTREL_TRY(StringMap map, read_string_map(*found, json::member_path(path, key)));
  return std::optional<StringMap>(std::move(map));
}

Result<AuthEntry, JsonError> read_auth(const Json& value, std::string_view path) {
  VINTREL_TRY_VOID(expect_object(value, path));
  ObjectReader reader(value, std::string(path));
  AuthEntry auth;
  auth.type = reader.optional<std::string>("type");
  auth.provider = reader.optional<std::string>("provider");
  auth.issuer = reader.optional<std::string>("issuer");
  auth.resource = reader.optional<std::string>("resource");
  auth.client_id = reader.optional<std::string>("client_id");
  auth.client_secret_env = reader.optional<std::string>("client_secret_env");
  auth.scopes = reader.value_or<std::vector<std::string>>("scopes", {});
  auth.bearer = reader.optional<std::string>("bearer");
  auth.header = reader.optional<std::string>("header");
  return reader.finish(std::move(auth));
}

// A blank command (empty or white space only) is no command: such an entry with an address is
// an HTTP server, never a stdio server that would fail to start.
std::optional<std::string> present_command(std::optional<std::string> command) {
  if (command && utf8::trim(*command).empty()) return std::nullopt;
  return command;
}

Result<ServerEntry, JsonError> read_entry(const Json& value, std::string_view path) {
  VINTREL_TRY_VOID(expect_object(value, path));
  if (value.contains("autoApprove") && value.contains("auto_approve")) {
    return Err(JsonError{"duplicate field `autoApprove` at " + std::string(path)});
  }
  ObjectReader reader(value, std::string(path));
  ServerEntry entry;
  (void)reader.optional<std::string>("type");  // read and not used
  entry.disabled = reader.value_or<bool>("disabled", false);
  entry.command = present_command(reader.optional<std::string>("command"));
  entry.args =
      reader.optional<std::vector<std::string>>("args").value_or(std::vector<std::string>{});
  entry.url = reader.optional<std::string>("url");
  entry.timeout_ms = reader.optional<std::uint64_t>("timeout_ms");
  entry.trust = reader.value_or<bool>("trust", false);
  const std::string_view approve_key =
      value.contains("auto_approve") ? "auto_approve" : "autoApprove";
  entry.auto_approve = reader.value_or<std::vector<std::string>>(approve_key, {});
  VINTREL_TRY_VOID(reader.status());
  VINTREL_TRY(auto env, optional_map(value, "env", path));
  entry.env = std::move(env).value_or(StringMap{});
  VINTREL_TRY(auto headers, optional_map(value, "headers", path));
  entry.headers = std::move(headers).value_or(StringMap{});
  if (const auto auth = value.find("auth"); auth != value.end() && !auth->is_null()) {
    VINTREL_TRY(entry.auth, read_auth(*auth, json::member_path(path, "auth")));
  }
  return entry;
}

// Where a repeated key is an error: in the records (the root, a server entry, its auth block).
// In the server map the later entry wins, and in `env` and `headers` the later value.
std::set<std::string> record_paths(const Json& root, std::string_view servers_key) {
  std::set<std::string> paths{"$"};
  const auto servers = root.find(servers_key);
  if (servers == root.end() || !servers->is_object()) return paths;
  const std::string servers_path = json::member_path("$", servers_key);
  for (const auto& [name, entry] : servers->items()) {
    const std::string entry_path = json::member_path(servers_path, name);
    paths.insert(entry_path);
    paths.insert(json::member_path(entry_path, "auth"));
  }
  return paths;
}

// The file's entries by name (byte-wise order), or the reader's error.
Result<std::map<std::string, ServerEntry>, JsonError> read_config_file(std::string_view raw) {
  const std::string text = capabilities::jsonc::strip_comments(raw);
  Json root = json::parse_or_discarded(text);
  if (root.is_discarded()) {
    auto strict = json::parse_strict(text);
    return Err(strict ? JsonError{"not a JSON document"} : std::move(strict).error());
  }
  VINTREL_TRY_VOID(expect_object(root, "$"));
  if (root.contains("mcpServers") && root.contains("servers")) {
    return Err(JsonError{"duplicate field `mcpServers` at $"});
  }
  const std::string_view servers_key = root.contains("servers") ? "servers" : "mcpServers";
  const std::set<std::string> records = record_paths(root, servers_key);
  for (const json::DuplicateKey& repeated : json::duplicate_keys(text)) {
    if (records.contains(repeated.object_path)) return Err(repeated.error);
  }
  std::map<std::string, ServerEntry> entries;
  const auto servers = root.find(servers_key);
  if (servers == root.end()) return entries;
  const std::string servers_path = json::member_path("$", servers_key);
  VINTREL_TRY_VOID(expect_object(*servers, servers_path));
  for (const auto& [name, value] : servers->items()) {
    VINTREL_TRY(ServerEntry entry, read_entry(value, json::member_path(servers_path, name)));
    entries.insert_or_assign(name, std::move(entry));
  }
  return entries;
}

std::optional<std::string> expanded(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return expand_env_vars(*text);
}

std::string expand_both(std::string_view text) {
  return expand_home(expand_env_vars(text));
}

Result<McpServerConfig, McpError> resolve(const std::string& name, ServerEntry entry,
                                          bool user_level) {
  McpServerConfig server;
  server.name = name;
  server.disabled = entry.disabled;
  server.user_level = user_level;
  // A repository's configuration can neither vouch for its own servers nor approve their tools.
  if (user_level) {
    server.trust = entry.trust;
    server.auto_approve = std::move(entry.auto_approve);
  }
  if (entry.command) {
    StdioTransport stdio;
    stdio.command = expand_both(*entry.command);
    for (const std::string& arg : entry.args) stdio.args.push_back(expand_both(arg));
    for (const auto& [key, value] : entry.env) stdio.env.emplace(key, expand_env_vars(value));
    stdio.timeout_ms = entry.timeout_ms;
    server.transport = std::move(stdio);
    return server;
  }
  if (!entry.url) {
    return Err(
        McpError("MCP server '" + name + "' must have either 'command' (stdio) or 'url' (http)"));
  }
  HttpTransport http;
  StringMap auth_headers;
  if (entry.auth) {
    const AuthEntry& auth = *entry.auth;
    if (auth.header && auth.bearer)
      auth_headers.emplace(*auth.header, expand_env_vars(*auth.bearer));
    if (auth.type && *auth.type != "oauth") {
      return Err(
          McpError("MCP server '" + name + "' has unsupported auth.type '" + *auth.type + "'"));
    }
    if (auth.type) {
      McpOAuthConfig oauth;
      oauth.provider = auth.provider.value_or(name);
      oauth.issuer = expanded(auth.issuer);
      oauth.resource = expanded(auth.resource);
      oauth.client_id = expanded(auth.client_id);
      oauth.client_secret_env = auth.client_secret_env;
      for (const std::string& scope : auth.scopes) oauth.scopes.push_back(expand_env_vars(scope));
      http.oauth = std::move(oauth);
    }
  }
  for (const auto& [key, value] : entry.headers) http.headers.emplace(key, expand_env_vars(value));
  for (auto& [key, value] : auth_headers)
    http.headers.emplace(key, std::move(value));  // headers win
  http.url = expand_both(*entry.url);
  http.timeout_ms = entry.timeout_ms;
  server.transport = std::move(http);
  return server;
}

// The servers of one file and the hash of the bytes they were read from (none without a file).
struct FileServers {
  std::vector<McpServerConfig> servers;
  std::optional<std::string> content_hash;
};

Result<FileServers, McpError> servers_of_file(const stdfs::path& path, bool user_level) {
  auto text = read_if_present(path);
  if (!text) {
    return Err(McpError(std::move(text).error())
                   .context("Failed to read MCP config from " + path.string()));
  }
  if (!*text) return FileServers{};
  if (!utf8::is_valid(**text)) {
    return Err(McpError("stream did not contain valid UTF-8")
                   .context("Failed to read MCP config from " + path.string()));
  }
  VINTREL_TRY(std::vector<McpServerConfig> servers, servers_in(**text, user_level, path));
  return FileServers{std::move(servers), capabilities::sha256_hex(**text)};
}

}  // namespace

std::optional<std::string> environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint64_t> McpServerConfig::timeout_ms() const {
  return std::visit([](const auto& transport) { return transport.timeout_ms; }, transport);
}

Result<std::vector<McpServerConfig>, McpError> servers_in(std::string_view text, bool user_level,
                                                          const stdfs::path& path) {
  auto entries = read_config_file(text);
  if (!entries) {
    return Err(McpError(std::move(entries).error().message)
                   .context("Failed to parse MCP config from " + path.string()));
  }
  std::vector<McpServerConfig> servers;
  for (auto& [name, entry] : *entries) {
    VINTREL_TRY(McpServerConfig server, resolve(name, std::move(entry), user_level));
    servers.push_back(std::move(server));
  }
  return servers;
}

std::optional<stdfs::path> project_config_file(const stdfs::path& project_root) {
  // The project's file comes with its repository: a link out of the project reads as no file.
  stdfs::path file = project_root / kProjectConfigFileName;
  if (!capabilities::confined_path::stays_within("mcp", project_root, file)) return std::nullopt;
  return file;
}

Result<McpServerList, McpError> McpStorage::load_including_disabled() const {
  VINTREL_TRY(FileServers global, servers_of_file(global_dir_ / kGlobalConfigFileName, true));
  std::map<std::string, McpServerConfig> merged;
  for (McpServerConfig& server : global.servers) {
    merged.insert_or_assign(server.name, std::move(server));
  }
  McpServerList list;
  const std::optional<stdfs::path> project_file = project_config_file(project_root_);
  auto project = project_file ? servers_of_file(*project_file, false)
                              : Result<FileServers, McpError>(FileServers{});
  if (project) {
    for (McpServerConfig& server : project->servers) {
      merged.insert_or_assign(server.name, std::move(server));
    }
    list.project_config_hash = std::move(project->content_hash);
  } else {
    list.project_error = std::move(project).error();
  }
  for (auto& [name, server] : merged) list.servers.push_back(std::move(server));
  return list;
}

Result<McpServerList, McpError> McpStorage::load() const {
  VINTREL_TRY(McpServerList list, load_including_disabled());
  std::erase_if(list.servers, [](const McpServerConfig& server) { return server.disabled; });
  return list;
}

McpTokenStore McpStorage::tokens() const {
  return McpTokenStore(global_dir_ / kAuthFileName);
}

std::string expand_env_vars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
      out += text[i++];
      continue;
    }
    const std::size_t body_start = i + 2;
    const std::size_t close = std::min(text.find('}', body_start), text.size());
    const std::string_view body = text.substr(body_start, close - body_start);
    const std::size_t split = body.find(":-");
    const std::string name(body.substr(0, split));
    if (auto value = environment_value(name)) {
      out += *value;
    } else if (split != std::string_view::npos) {
      out += body.substr(split + 2);
    }
    i = close + 1;
  }
  return out;
}

std::string expand_home(std::string_view text) {
  if (text != "~" && !text.starts_with("~/")) return std::string(text);
  const std::optional<stdfs::path> home = capabilities::user_home_dir();
  if (!home || home->empty()) return std::string(text);
  const std::string home_text = utf8::decode_lossy(home->native());
  if (text == "~") return home_text;
  return (stdfs::path(home_text) / std::string(text.substr(2))).string();
}

std::vector<std::string> auto_approved_tools(const McpServerConfig& server) {
  std::vector<std::string> tools;
  if (!server.user_level) return tools;
  const std::string own_prefix =
      std::string(kToolPrefix) + server.name + std::string(kToolSeparator);
  for (const std::string& entry : server.auto_approve) {
    if (entry.starts_with(own_prefix)) {
      if (entry.size() > own_prefix.size()) tools.push_back(entry.substr(own_prefix.size()));
    } else if (!entry.starts_with(kToolPrefix) && !entry.empty()) {
      tools.push_back(entry);
    }
  }
  return tools;
}

}  // namespace vintrel::mcp
