/*
 * Connects the configured MCP servers in the background and records for each its client, timeout,
 * error, status, instructions and trust. `from_storage_background` loads the configuration on the
 * caller's thread, then starts one task per allowed server; each attempt ends in
 * `record_connected` or `record_failed` and an event, and readiness follows once all have ended.
 * Tasks and registry share one `State`, where each table has its own lock. Later reconnects and
 * tool listings run on the caller's thread and update the same tables. Cancelling the shutdown
 * token aborts handshakes and listings under way, and their results are dropped.
 */
#include "engine/capabilities/mcp/registry.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "engine/capabilities/mcp/http_client.h"
#include "engine/capabilities/mcp/stdio_client.h"
#include "engine/capabilities/mcp/tool_name.h"
#include "engine/capabilities/mcp/trust.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::mcp {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTruncatedMarker = "\n[truncated]";

// Drops the control characters 0x00 to 0x1f, other than tab and newline, and 0x7f to 0x9f; 0xa0
// and above stay.
bool keeps_char(char32_t c) {
  if (c == U'\t' || c == U'\n') return true;
  return c >= 0x20 && (c < 0x7f || c > 0x9f);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `text` is folded to lower case, so `prefix` must already be lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// A tag name must end here to match, so system-reminder followed by a space counts and
// system-reminders does not.
bool ends_tag_name(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// Turns the "<" of every system-reminder or mcp-server-instructions tag into "[".
void neutralise_tags(std::string& text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '<') continue;
    std::size_t name = at + 1;
    if (name < text.size() && text[name] == '/') ++name;
    for (const std::string_view tag : {"system-reminder", "mcp-server-instructions"}) {
      const std::string_view rest = std::string_view(text).substr(name);
      if (starts_with_ci(rest, tag) && rest.size() > tag.size() &&
          ends_tag_name(rest[tag.size()])) {
        text[at] = '[';
        break;
      }
    }
  }
}

// A start later than now gives 0; casting a negative count to unsigned would give a huge duration.
std::uint64_t elapsed_ms(const Clock& clock, TimePoint start) {
  const auto elapsed = clock.now() - start;
  return elapsed.count() < 0
             ? 0
             : static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// The order of the steps matters. Line ends are unified first, because `keeps_char` would drop a
// lone carriage return and join two lines. Tags are looked for once control characters are gone,
// since one inside a tag name would hide it from the scan and its later removal would restore the
// tag. The length is checked last and counts characters, not bytes. Text that is empty after
// trimming gives none.
std::optional<std::string> normalize_server_instructions(std::string_view text) {
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\r') {
      lines.push_back('\n');
      // A carriage return with its line feed yields one newline; a lone carriage return yields one
      // as well.
      if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
    } else {
      lines.push_back(text[at]);
    }
  }
  std::string kept;
  kept.reserve(lines.size());
  for (std::size_t at = 0; at < lines.size();) {
    const utf8::Decoded decoded = utf8::decode_at(lines, at);
    if (!decoded.valid) {
      kept += utf8::kReplacementCharacter;
    } else if (keeps_char(decoded.code_point)) {
      kept.append(lines, at, decoded.length);
    }
    at += decoded.length;
  }
  std::string out(utf8::trim(kept));
  neutralise_tags(out);
  if (out.empty()) return std::nullopt;
  if (utf8::char_count(out) > kMaxInstructionChars) {
    out = std::string(utf8::take_chars(out, kMaxInstructionChars)) + std::string(kTruncatedMarker);
  }
  return out;
}

// Shared by the registry and its connection tasks, so it lasts until the last of them lets go; the
// referenced clock must last as long. Each table is guarded by the mutex declared just before it,
// and methods hold one of these locks at a time. The exception is `server_statuses`, which takes
// clients, errors, known and statuses in that order; code that needs several at once must keep
// that order or it can deadlock.
struct McpRegistry::State {
  State(stdfs::path home, const Clock& clock) : home_dir(std::move(home)), clock(clock) {}

  stdfs::path home_dir;
  const Clock& clock;
  // Set together with `tokens` and `events` before the connection tasks start and read without a
  // lock afterwards, so none of the three may change later.
  McpClientFactory factory;
  std::optional<McpTokenStore> tokens;
  McpEventSender events;

  mutable std::shared_mutex clients_mutex;
  std::map<std::string, std::shared_ptr<McpClient>, std::less<>> clients;
  mutable std::shared_mutex timeouts_mutex;
  std::map<std::string, std::uint64_t, std::less<>> timeouts;
  mutable std::shared_mutex errors_mutex;
  std::map<std::string, std::string, std::less<>> errors;
  mutable std::shared_mutex statuses_mutex;
  std::map<std::string, ServerStatus, std::less<>> statuses;
  mutable std::shared_mutex known_mutex;
  std::set<std::string, std::less<>> known_servers;
  mutable std::shared_mutex configs_mutex;
  std::map<std::string, McpServerConfig, std::less<>> configs;
  mutable std::shared_mutex trusted_mutex;
  std::set<std::string, std::less<>> trusted_servers;
  mutable std::shared_mutex approved_mutex;
  std::set<std::string, std::less<>> auto_approved_tools;
  mutable std::shared_mutex aliases_mutex;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> tool_aliases;
  mutable std::shared_mutex instructions_mutex;
  std::map<std::string, std::string, std::less<>> instructions;

  mutable std::mutex ready_mutex;
  mutable std::condition_variable ready_changed;
  bool ready = false;
  CancellationToken shutdown;

  Task background;

  // Connection attempts may call this at the same time, so the receiver must cope with concurrent
  // calls. Callers hold none of the table locks, which lets a receiver query the registry.
  void send(McpConnectEvent event) const {
    if (events) events(std::move(event));
  }

  void set_ready() {
    {
      // `ready` changes under the mutex so that a waiter between its check and its sleep cannot
      // miss the notification.
      std::lock_guard lock(ready_mutex);
      ready = true;
    }
    ready_changed.notify_all();
  }

  McpTokenStore token_store() const {
    return tokens ? *tokens : McpTokenStore(home_dir / "mcp_auth.toml");
  }

  std::shared_ptr<McpClient> make_client(const McpServerConfig& config) const {
    if (factory) return factory(config, token_store());
    if (const auto* stdio = std::get_if<StdioTransport>(&config.transport)) {
      return std::make_shared<StdioClient>(config.name, *stdio, clock);
    }
    // Whatever is not stdio is taken as HTTP; `std::get` throws for another alternative, so a new
    // transport needs its own branch above.
    return std::make_shared<HttpClient>(config.name, std::get<HttpTransport>(config.transport),
                                        token_store(), clock);
  }

  // Normalises before taking the lock. Missing text, or text that normalises to nothing, erases
  // the entry, so no instructions of an earlier connection linger.
  void record_instructions(const std::string& server, const std::optional<std::string>& text) {
    std::optional<std::string> normalised;
    if (text) normalised = normalize_server_instructions(*text);
    std::unique_lock lock(instructions_mutex);
    if (normalised) {
      instructions.insert_or_assign(server, std::move(*normalised));
    } else {
      instructions.erase(server);
    }
  }

  void record_connected(const std::string& server, std::shared_ptr<McpClient> client,
                        const McpServerConfig& config, const InitializeResult& init) {
    // Recorded before the client, so whoever finds the client also finds the instructions of this
    // connection.
    record_instructions(server, init.instructions);
    {
      std::unique_lock lock(clients_mutex);
      clients.insert_or_assign(server, std::move(client));
    }
    {
      std::unique_lock lock(timeouts_mutex);
      timeouts.insert_or_assign(server, config.timeout_ms().value_or(kDefaultTimeoutMs));
    }
    {
      std::unique_lock lock(errors_mutex);
      errors.erase(server);
    }
    // Entries here override all else in `server_statuses`, so an old failure must go or the
    // connected server would still show it.
    std::unique_lock lock(statuses_mutex);
    statuses.erase(server);
  }

  void record_failed(const std::string& server, const std::string& text) {
    record_instructions(server, std::nullopt);
    std::unique_lock lock(errors_mutex);
    errors.insert_or_assign(server, text);
  }

  // The client's handshake, given up at once when the shutdown comes before or during it: a
  // server that never answers must not hold the registry's release for its whole time limit.
  Result<InitializeResult, McpError> handshake(McpClient& client) const {
    const CancelRegistration abandon = shutdown.on_cancel([&client] { client.abort(); });
    return client.initialize();
  }

  // The same for a listing, which may restart the server and so run a handshake of its own.
  Result<std::vector<McpToolDefinition>, McpError> listing(McpClient& client) const {
    const CancelRegistration abandon = shutdown.on_cancel([&client] { client.abort(); });
    return client.list_tools();
  }

  // One connection attempt; an attempt overtaken by the shutdown leaves no trace.
  void connect(const McpServerConfig& config) {
    const TimePoint start = clock.now();
    std::shared_ptr<McpClient> client = make_client(config);
    if (shutdown.is_cancelled()) return;
    auto init = handshake(*client);
    // Tested before the result is used: the shutdown aborts the handshake, and that error would
    // otherwise be recorded and reported as a failure of the server.
    if (shutdown.is_cancelled()) return;
    const McpConnectDetails details{elapsed_ms(clock, start), config.user_level, config.is_http()};
    if (init) {
      // The tables are updated before the event goes out, so a receiver that asks for the client
      // at once finds it.
      record_connected(config.name, std::move(client), config, *init);
      send({McpConnectEvent::Kind::Connected, config.name, "", details});
    } else {
      const std::string text = init.error().outermost();
      record_failed(config.name, text);
      send({McpConnectEvent::Kind::Failed, config.name, text, details});
    }
  }
};

McpRegistry::McpRegistry(stdfs::path home_dir, const Clock& clock)
    : state_(std::make_shared<State>(std::move(home_dir), clock)) {}

// Cancelling first makes pending handshakes give up; the join alone would wait for each of them to
// finish or time out.
McpRegistry::~McpRegistry() {
  state_->shutdown.cancel();
  state_->background.join();
}

// Returns while servers may still be connecting. Configuration failures and blocked servers are
// reported before it returns. Each path leads to `set_ready`: at once when loading failed or
// nothing is allowed, otherwise from the background task when the last attempt is over.
std::shared_ptr<McpRegistry>
McpRegistry::from_storage_background(const McpStorage& storage, McpEventSender events,
                                     std::vector<McpServerConfig> extra, const Clock& clock,
                                     McpClientFactory factory) {
  auto registry = std::make_shared<McpRegistry>(storage.global_dir(), clock);
  State& state = *registry->state_;
  state.factory = std::move(factory);
  state.events = std::move(events);
  state.tokens = storage.tokens();

  auto loaded = storage.load();
  const auto fail_config = [&](const McpError& error) {
    const std::string message = "Failed to load config: " + error.outermost();
    state.send({McpConnectEvent::Kind::Failed, std::string(kConfigServerName), message, {}});
    std::unique_lock lock(state.statuses_mutex);
    state.statuses.insert_or_assign(std::string(kConfigServerName), ServerStatus::failed(message));
  };
  if (!loaded) {
    fail_config(loaded.error());
    state.set_ready();
    return registry;
  }
  // The user-level servers still connect when only the project's file is broken.
  if (loaded->project_error) fail_config(*loaded->project_error);

  std::vector<McpServerConfig> servers = std::move(loaded->servers);
  for (McpServerConfig& server : extra) servers.push_back(std::move(server));
  TrustSplit split = partition_by_trust(std::move(servers), storage.project_root(),
                                        storage.global_dir(), loaded->project_config_hash);
  // A blocked server gets a status and an event but no entry in `configs`, so `reconnect_server`
  // answers NotConfigured for it.
  for (const McpServerConfig& blocked : split.blocked) {
    {
      std::unique_lock lock(state.statuses_mutex);
      state.statuses.insert_or_assign(blocked.name, ServerStatus{ServerStatus::State::Blocked, ""});
    }
    state.send({McpConnectEvent::Kind::Blocked, blocked.name, "", {}});
  }
  {
    std::unique_lock lock(state.configs_mutex);
    for (const McpServerConfig& server : split.allowed) {
      state.configs.insert_or_assign(server.name, server);
    }
  }
  // Trust is in place before the first attempt starts, so a server's approvals already hold when
  // it connects.
  for (const McpServerConfig& server : split.allowed) registry->apply_trust_from_config(server);
  {
    // Makes `server_statuses` show these servers as Connecting until their attempts end.
    std::unique_lock lock(state.known_mutex);
    for (const McpServerConfig& server : split.allowed) state.known_servers.insert(server.name);
  }
  if (split.allowed.empty()) {
    state.set_ready();
    return registry;
  }
  // The task captures the state, not the registry: a reference to the registry would keep its
  // destructor, which cancels and joins this task, from running until the task had ended.
  state.background =
      Task::spawn("mcp-connect", [shared = registry->state_,
                                  allowed = std::move(split.allowed)](const CancellationToken&) {
        std::vector<Task> attempts;
        attempts.reserve(allowed.size());
        for (const McpServerConfig& server : allowed) {
          attempts.push_back(Task::spawn("mcp-attempt", [shared, server](const CancellationToken&) {
            shared->connect(server);
          }));
        }
        // Ready means that every attempt has ended, not that every server is connected.
        for (Task& attempt : attempts) attempt.join();
        shared->set_ready();
      });
  return registry;
}

std::shared_ptr<McpRegistry> McpRegistry::from_config_background(const stdfs::path& project_root,
                                                                 const stdfs::path& home_dir,
                                                                 McpEventSender events,
                                                                 const Clock& clock,
                                                                 McpClientFactory factory) {
  return from_storage_background(McpStorage(project_root, home_dir), std::move(events), {}, clock,
                                 std::move(factory));
}

McpTokenStore McpRegistry::token_store() const {
  return state_->token_store();
}

bool McpRegistry::is_server_trusted(std::string_view server) const {
  std::shared_lock lock(state_->trusted_mutex);
  return state_->trusted_servers.find(server) != state_->trusted_servers.end();
}

bool McpRegistry::is_tool_auto_approved(std::string_view full_name) const {
  std::shared_lock lock(state_->approved_mutex);
  return state_->auto_approved_tools.find(full_name) != state_->auto_approved_tools.end();
}

// Only adds. A config without trust leaves an earlier entry in place, and applying the same config
// again on a reconnect changes nothing. Approvals are stored under the full tool name, the key
// that `is_tool_auto_approved` looks up.
void McpRegistry::apply_trust_from_config(const McpServerConfig& config) {
  if (config.trust) {
    std::unique_lock lock(state_->trusted_mutex);
    state_->trusted_servers.insert(config.name);
  }
  for (const std::string& tool : auto_approved_tools(config)) {
    mark_tool_auto_approved(mcp_tool_full_name(config.name, tool));
  }
}

void McpRegistry::mark_tool_auto_approved(std::string full_name) {
  std::unique_lock lock(state_->approved_mutex);
  state_->auto_approved_tools.insert(std::move(full_name));
}

void McpRegistry::record_server_instructions(const std::string& server,
                                             const std::optional<std::string>& text) {
  state_->record_instructions(server, text);
}

std::map<std::string, std::string> McpRegistry::server_instructions() const {
  std::shared_lock lock(state_->instructions_mutex);
  return {state_->instructions.begin(), state_->instructions.end()};
}

// The first pair to claim a full name keeps it. If n belongs to (a, b), registering (a, b) again
// succeeds, so repeating a registration is no conflict, while (c, d) gets an error naming both
// pairs and changes nothing.
Result<void, std::string> McpRegistry::register_tool_alias(const std::string& full_name,
                                                           const std::string& server,
                                                           const std::string& tool) {
  std::unique_lock lock(state_->aliases_mutex);
  const auto [it, inserted] = state_->tool_aliases.try_emplace(full_name, server, tool);
  if (inserted || it->second == std::pair(server, tool)) return {};
  const auto pair = [](const std::string& s, const std::string& t) {
    return "(\"" + s + "\", \"" + t + "\")";
  };
  return Err("MCP tool alias collision for \"" + full_name + "\": " +
             pair(it->second.first, it->second.second) + " conflicts with " + pair(server, tool));
}

std::optional<std::pair<std::string, std::string>>
McpRegistry::tool_alias(std::string_view full_name) const {
  std::shared_lock lock(state_->aliases_mutex);
  const auto it = state_->tool_aliases.find(full_name);
  if (it == state_->tool_aliases.end()) return std::nullopt;
  return it->second;
}

// The caller gets its own reference, so the client stays alive after the lock is released, even if
// the table entry is replaced.
std::shared_ptr<McpClient> McpRegistry::client(std::string_view server) const {
  std::shared_lock lock(state_->clients_mutex);
  const auto it = state_->clients.find(server);
  return it == state_->clients.end() ? nullptr : it->second;
}

// None until the server has connected once; a config without a timeout is stored as
// `kDefaultTimeoutMs`.
std::optional<std::uint64_t> McpRegistry::timeout_ms(std::string_view server) const {
  std::shared_lock lock(state_->timeouts_mutex);
  const auto it = state_->timeouts.find(server);
  if (it == state_->timeouts.end()) return std::nullopt;
  return it->second;
}

// Builds the result in layers: client statuses, then Connecting for known servers without a
// client, then errors unless the client is Connected, then `statuses` over everything. A server
// whose client is Connected but whose last listing failed therefore shows as failed, until a
// listing succeeds.
std::vector<std::pair<std::string, ServerStatus>> McpRegistry::server_statuses() const {
  std::map<std::string, ServerStatus> result;
  std::shared_lock clients(state_->clients_mutex);
  // Held together with the clients lock: if a server connected between the two reads, neither its
  // client nor its old error would be seen and it would show as Connecting.
  std::shared_lock errors(state_->errors_mutex);
  for (const auto& [name, client] : state_->clients)
    result.insert_or_assign(name, client->status());
  std::shared_lock known(state_->known_mutex);
  for (const std::string& name : state_->known_servers) {
    result.try_emplace(name, ServerStatus{ServerStatus::State::Connecting, ""});
  }
  for (const auto& [name, error] : state_->errors) {
    auto& status = result[name];
    if (status.state != ServerStatus::State::Connected) status = ServerStatus::failed(error);
  }
  std::shared_lock statuses(state_->statuses_mutex);
  for (const auto& [name, status] : state_->statuses) result.insert_or_assign(name, status);
  return {result.begin(), result.end()};
}

std::optional<McpServerConfig> McpRegistry::server_config(std::string_view server) const {
  std::shared_lock lock(state_->configs_mutex);
  const auto it = state_->configs.find(server);
  if (it == state_->configs.end()) return std::nullopt;
  return it->second;
}

// Runs the handshake on the caller's thread, so it blocks until that ends or the shutdown aborts
// it. A server with a recorded client returns Connected with no new handshake and no event.
McpRegistry::Reconnect McpRegistry::reconnect_server(const std::string& server) {
  const std::optional<McpServerConfig> config = server_config(server);
  if (!config) return {ReconnectOutcome::NotConfigured, ""};
  if (client(server)) return {ReconnectOutcome::Connected, ""};
  State& state = *state_;
  const TimePoint start = state.clock.now();
  {
    std::unique_lock lock(state.known_mutex);
    state.known_servers.insert(server);
  }
  apply_trust_from_config(*config);
  std::shared_ptr<McpClient> made = state.make_client(*config);
  auto init = state.handshake(*made);
  // Leaves the tables untouched and sends no event, as `connect` does after a shutdown.
  if (state.shutdown.is_cancelled()) return {ReconnectOutcome::Failed, "MCP registry shut down"};
  const McpConnectDetails details{elapsed_ms(state.clock, start), config->user_level,
                                  config->is_http()};
  if (init) {
    state.record_connected(server, std::move(made), *config, *init);
    state.send({McpConnectEvent::Kind::Connected, server, "", details});
    return {ReconnectOutcome::Connected, ""};
  }
  const std::string text = init.error().outermost();
  state.record_failed(server, text);
  state.send({McpConnectEvent::Kind::Failed, server, text, details});
  return {ReconnectOutcome::Failed, text};
}

Result<std::vector<McpToolInfo>, std::string>
McpRegistry::try_list_tools_for_server(const std::string& server) {
  State& state = *state_;
  const std::shared_ptr<McpClient> connected = client(server);
  if (!connected) {
    std::string text = "tools/list skipped: server not found";
    state.send({McpConnectEvent::Kind::ToolsFailed, server, text, {}});
    return Err(std::move(text));
  }
  auto listed = state.listing(*connected);
  // Comes before the error test, so a listing aborted by the shutdown is not stored as the
  // server's failure.
  if (state.shutdown.is_cancelled()) return Err(std::string("MCP registry shut down"));
  if (!listed) {
    std::string text = "tools/list failed: " + listed.error().outermost();
    {
      std::unique_lock lock(state.statuses_mutex);
      state.statuses.insert_or_assign(server, ServerStatus::failed(text));
    }
    // The log is the fallback when no receiver for events is set.
    if (state.events) {
      state.send({McpConnectEvent::Kind::ToolsFailed, server, text, {}});
    } else {
      log::line(kLogTag, "Failed to list tools from " + server + ": " + listed.error().outermost());
    }
    return Err(std::move(text));
  }
  {
    std::unique_lock lock(state.statuses_mutex);
    state.statuses.erase(server);
  }
  std::vector<McpToolInfo> tools;
  tools.reserve(listed->size());
  for (McpToolDefinition& tool : *listed) {
    // Read before the moves below take parts of `tool` away.
    const bool read_only = tool.read_only();
    tools.push_back({server, std::move(tool.name), std::move(tool.description),
                     std::move(tool.input_schema), read_only});
  }
  return tools;
}

bool McpRegistry::is_ready() const {
  std::lock_guard lock(state_->ready_mutex);
  return state_->ready;
}

// A registry that is already ready meets the predicate at once. The wait goes through the
// registry's clock, so `deadline` must be a time point of that clock.
bool McpRegistry::wait_ready(TimePoint deadline) const {
  std::unique_lock lock(state_->ready_mutex);
  return state_->clock.wait_until(lock, state_->ready_changed, deadline,
                                  [this] { return state_->ready; });
}

// Only signals: handshakes and listings under way are aborted, on other threads too, but nothing
// is joined here. The destructor waits for the background task.
void McpRegistry::shutdown() {
  state_->shutdown.cancel();
}

bool McpRegistry::is_shut_down() const {
  return state_->shutdown.is_cancelled();
}

}  // namespace vintrel::mcp
