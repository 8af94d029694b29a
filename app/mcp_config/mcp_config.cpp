/*
 * Loads, edits and tests the user's MCP server entries in a JSON file. A change takes the
 * process-wide lock, reads the whole tree, edits it in memory, writes it back and answers with a
 * fresh `load`. Input from the page passes the strict decoder at the end and then `check`, while
 * entries from the file go through the lenient `parse_server`. Secrets leave through `to_json` as
 * a mask, and `upsert` swaps that mask for the stored value before it writes. `test_server` leaves
 * the file alone and talks to the server through the engine's clients.
 */
#include "app/mcp_config/mcp_config.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "app/app_home/app_home.h"
#include "app/desktop_config/desktop_config.h"
#include "app/workspace_launcher/workspace_launcher.h"
#include "engine/capabilities/fs.h"
#include "engine/capabilities/mcp/config.h"
#include "engine/capabilities/mcp/file_text.h"
#include "engine/capabilities/mcp/http_client.h"
#include "engine/capabilities/mcp/stdio_client.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::mcp_config {
namespace {

namespace stdfs = std::filesystem;
namespace fs = vintrel::capabilities::fs;
using vintrel::Err;
using vintrel::Result;
using vintrel::i18n::t;
using vintrel::i18n::t_format;
using vintrel::i18n::TextKey;
using vintrel::json::Json;
using vintrel::json::JsonError;

constexpr std::string_view kServersKey = "mcpServers";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// A file this module creates may come to hold tokens in `env` or `headers`: only its owner reads
// it. An existing file keeps the mode its owner gave it.
constexpr std::uint32_t kNewFileMode = 0600;
// Programs that would run whatever the arguments say instead of being an MCP server.
constexpr std::array<std::string_view, 12> kShells = {
    "sh", "bash", "zsh", "dash", "ash", "fish", "ksh", "csh", "tcsh", "pwsh", "powershell", "cmd"};

// Orders the changes of this process: each reads the file, changes its copy and writes it whole,
// so two windows saving at once would otherwise lose the first save to the second.
std::mutex& change_mutex() {
  // A function-local static is initialised on first use, and thread-safely, so the lock does not
  // depend on the initialisation order of other globals. `std::mutex` is not recursive: `load`
  // runs while the callers hold it and must not take it itself.
  static std::mutex mutex;
  return mutex;
}

bool is_blank(std::string_view text) {
  return vintrel::utf8::trim(text).empty();
}

// An unset optional and a string of white space count the same, so a field cleared on the page is
// treated like one never sent.
bool is_absent_or_blank(const std::optional<std::string>& text) {
  return !text || is_blank(*text);
}

// A path may hold bytes that are not UTF-8, while messages and JSON strings need valid text. The
// result is meant for showing: decoding can replace bytes, so file operations in this module use
// the original path.
std::string lossy_path(const stdfs::path& path) {
  return vintrel::utf8::decode_lossy(path.string());
}

// Shown in the clear: nothing, or a value that only names a variable of the environment.
bool holds_no_secret(std::string_view value) {
  if (value.empty()) return true;
  // The shortest accepted form is four characters, "${A}"; "${}" names nothing and is masked.
  if (!value.starts_with("${") || !value.ends_with("}") || value.size() < 4) return false;
  // Drops the two leading characters and the closing brace: "${TOKEN}" has 8 characters, so 5 are
  // taken from index 2, giving "TOKEN".
  const std::string_view name = value.substr(2, value.size() - 3);
  // Any of these characters means more than one plain name. "${A:-secret}" carries a default that
  // may be a secret, and "${A}${B}" leaves "A}${B" here; both are masked.
  return name.find_first_of("${}:") == std::string_view::npos;
}

// Keys stay readable so the page can list them, and `restore_masked` later finds the stored value
// by the same key.
Json masked(const StringMap& values) {
  Json out = Json::object();
  for (const auto& [key, value] : values) {
    out[key] = holds_no_secret(value) ? value : std::string(kMaskedValue);
  }
  return out;
}

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

Json string_object(const StringMap& values) {
  Json out = Json::object();
  for (const auto& [key, value] : values) out[key] = value;
  return out;
}

// --- Reading and writing the file ---

Result<Json, std::string> read_root(const stdfs::path& path) {
  // There are two layers here: the result tells whether the read worked, the optional inside it
  // whether the file exists. A missing file is an empty configuration, but a failed read must stay
  // an error, or the next save would replace a file whose content was not seen.
  auto bytes = vintrel::mcp::read_if_present(path);
  if (!bytes) return Err(std::move(bytes).error());
  if (!bytes->has_value()) return Json::object();
  const std::string& text = **bytes;
  if (!vintrel::utf8::is_valid(text)) return Err(std::string(kNotUtf8));
  // Blank text is not valid JSON, so it has to be caught before the parser to count as an empty
  // configuration.
  if (is_blank(text)) return Json::object();
  auto parsed = vintrel::json::parse_strict(text);
  if (!parsed) {
    return Err(t_format(TextKey::McpConfigParseFailed, {lossy_path(path), parsed.error().message}));
  }
  // Callers look up and insert members by key, which an array or a plain value at the root cannot
  // offer.
  if (!parsed->is_object()) {
    return Err(t_format(TextKey::McpConfigRootNotObject, {lossy_path(path)}));
  }
  return std::move(parsed).value();
}

// Hands out a reference into `root`, so edits through it are part of what `write_root` saves, and
// `root` must outlive it. `[]` inserts a null when the key is missing, which the next line turns
// into an empty object.
Json& servers_object(Json& root) {
  Json& servers = root[std::string(kServersKey)];
  if (!servers.is_object()) servers = Json::object();
  return servers;
}

// Saves the whole tree with sorted keys and a final newline, so the same content gives the same
// text whatever order the edits came in. The callers hold `change_mutex` from their read until
// this returns.
Result<void, std::string> write_root(const stdfs::path& path, const Json& root) {
  std::error_code ec;
  // On first use the data folder may not exist yet. A folder that is already there is not an error
  // for `create_directories`.
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return Err(ec.message());
  const std::string text = vintrel::json::dump_pretty(vintrel::json::with_sorted_keys(root)) + "\n";
  fs::FileAttributes attributes = fs::existing_attributes(path);
  // The restrictive mode is set just for a file that does not exist yet, so this test has to come
  // before the replacement creates it.
  if (!stdfs::exists(path, ec)) attributes.mode = kNewFileMode;
  auto written = fs::atomic_replace(path, text, attributes);
  if (!written) return Err(written.error().message());
  return {};
}

// --- Reading the servers back ---

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A member of another type counts as false: the string "true" does not switch on `trust` or
// `disabled`.
bool bool_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Lenient on purpose of reading: a value that is not an array gives an empty list, and items that
// are not strings are skipped rather than failing the load.
std::vector<std::string> strings_of(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Skips members that are not strings. `restore_masked` reads the stored secrets through this too,
// so a stored number cannot stand behind a mask.
StringMap string_members(const Json& object, std::string_view key) {
  StringMap out;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return out;
  for (const auto& [name, value] : found->items()) {
    if (value.is_string()) out[name] = value.get<std::string>();
  }
  return out;
}

// None for a member that is not an object, which the screen neither shows nor touches.
Result<std::optional<DesktopMcpServer>, std::string> parse_server(const std::string& name,
                                                                  const Json& value) {
  if (!value.is_object()) return std::optional<DesktopMcpServer>();
  DesktopMcpServer server;
  server.name = name;
  server.command = string_member(value, "command");
  server.url = string_member(value, "url");
  // The file's entry has no type that is read here; the transport follows from which member is
  // filled in. With both `command` and `url` present the command wins and the entry is Stdio.
  if (!is_absent_or_blank(server.command)) {
    server.type = DesktopMcpTransport::Stdio;
  } else if (!is_absent_or_blank(server.url)) {
    server.type = DesktopMcpTransport::Sse;
  } else {
    // This error ends `load` as a whole, so one entry with neither member keeps the list from
    // being shown.
    return Err(t_format(TextKey::McpServerNoCommandOrUrl, {name}));
  }
  if (const auto args = value.find("args"); args != value.end()) server.args = strings_of(*args);
  server.env = string_members(value, "env");
  server.headers = string_members(value, "headers");
  // Only a non-negative whole number is taken. -5, 1.5 or "30" leave the timeout unset instead of
  // failing the entry.
  if (const auto timeout = value.find("timeout_ms");
      timeout != value.end() && timeout->is_number_unsigned()) {
    server.timeout_ms = timeout->get<std::uint64_t>();
  }
  server.disabled = bool_member(value, "disabled");
  server.trust = bool_member(value, "trust");
  // "autoApprove" wins when both spellings are present. `upsert` writes that one and erases the
  // other, so the fallback serves entries it has not rewritten.
  auto approve = value.find("autoApprove");
  if (approve == value.end()) approve = value.find("auto_approve");
  if (approve != value.end()) server.auto_approve = strings_of(*approve);
  return std::optional<DesktopMcpServer>(std::move(server));
}

// --- Checking what the user entered ---

bool is_shell(std::string_view command) {
  std::string_view program = vintrel::utf8::trim(command);
  if (const auto slash = program.find_last_of("/\\"); slash != std::string_view::npos) {
    program = program.substr(slash + 1);
  }
  // Lowering comes first because the suffix test below is case-sensitive. The loop also strips a
  // repeated suffix, as in "cmd.exe.exe".
  std::string lowered = vintrel::text::ascii_lower(program);
  while (lowered.ends_with(".exe")) lowered.resize(lowered.size() - 4);
  return std::any_of(kShells.begin(), kShells.end(), [&](std::string_view shell) {
    return vintrel::text::ascii_iequals(lowered, shell);
  });
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`~").find(static_cast<char>(c)) != std::string_view::npos;
}

// `all_of` is true for an empty name, so `check` has to refuse blank names before it asks here.
bool is_valid_header_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool holds_control_char(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    // `char` may be signed. Without the cast, bytes from 0x80 up would be negative, fall below
    // 0x20 and make every non-ASCII value look like a control character.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Returns the first problem found, as text for the user. It needs neither the file nor the lock,
// so `upsert` runs it before both. Masked values pass through here as ordinary text; whether a
// stored value stands behind them is settled later by `restore_masked`.
Result<void, std::string> check(const DesktopMcpServer& server) {
  if (is_blank(server.name)) return Err(std::string(t(TextKey::McpServerNameBlank)));
  if (server.name.find('.') != std::string::npos) {
    return Err(std::string(t(TextKey::McpServerNameDot)));
  }
  if (server.type == DesktopMcpTransport::Sse && is_absent_or_blank(server.url)) {
    return Err(std::string(t(TextKey::McpHttpNeedsUrl)));
  }
  if (server.type == DesktopMcpTransport::Stdio) {
    if (is_absent_or_blank(server.command))
      return Err(std::string(t(TextKey::McpStdioNeedsCommand)));
    // The command is known to be present here because the test above has returned otherwise; the
    // dereference relies on that order.
    if (is_shell(*server.command)) return Err(std::string(t(TextKey::McpCommandIsShell)));
  }
  for (const auto& [key, value] : server.env) {
    if (is_blank(key)) return Err(std::string(t(TextKey::McpEnvKeyBlank)));
  }
  for (const auto& [name, value] : server.headers) {
    if (is_blank(name)) return Err(std::string(t(TextKey::McpHeaderNameBlank)));
    if (!is_valid_header_name(name)) return Err(t_format(TextKey::McpHeaderNameInvalid, {name}));
    // A carriage return or line feed in a value would end the header line early and let the rest
    // be read as another header. Tabs are refused as well, since 0x09 is below 0x20.
    if (holds_control_char(value)) return Err(t_format(TextKey::McpHeaderValueInvalid, {name}));
  }
  // An unset timeout compares unequal to 0 and passes; just an explicit zero is refused.
  if (server.timeout_ms == 0) return Err(std::string(t(TextKey::McpTimeoutZero)));
  return {};
}

// Puts back the stored value of every masked one: the page only ever saw the mask. A masked value
// without a stored one would save the mask itself as the secret, so it is refused.
Result<void, std::string> restore_masked(StringMap& values, const Json& entry, std::string_view key,
                                         TextKey hidden) {
  const StringMap stored = string_members(entry, key);
  for (auto& [name, value] : values) {
    if (value != kMaskedValue) continue;
    // The match is by exact key. With "TOKEN" stored, a masked "TOKEN" gets its value back, but
    // renaming it to "TOKEN2" while leaving the mask is refused, and the user has to enter the
    // value again.
    const auto kept = stored.find(name);
    if (kept == stored.end()) return Err(t_format(hidden, {name}));
    value = kept->second;
  }
  return {};
}

// Sets `key` to `value` when `present`, else removes it.
void set_or_remove(Json& entry, std::string_view key, bool present, Json value) {
  if (present) {
    entry[std::string(key)] = std::move(value);
  } else {
    entry.erase(std::string(key));
  }
}

// `type` is taken as raw JSON and converted here, so a wrong kind of value is reported under the
// path of that member.
Result<std::string, JsonError> transport_of(const Json& value, std::string_view path) {
  if (!value.is_string()) return Err(vintrel::json::invalid_type(path, "a string", value));
  return value.get<std::string>();
}

// The strict counterpart of `string_members`: a value from the page that is not a string is an
// error with its full path, not skipped. A missing key gives an empty map, but an explicit null is
// refused because it is not an object.
Result<StringMap, JsonError> decode_string_map(const Json& object, std::string_view key,
                                               std::string_view path) {
  StringMap out;
  const auto found = object.find(key);
  if (found == object.end()) return out;
  const std::string member = vintrel::json::member_path(path, key);
  if (!found->is_object()) {
    return Err(vintrel::json::invalid_type(member, "an object of strings", *found));
  }
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) {
      return Err(
          vintrel::json::invalid_type(vintrel::json::member_path(member, name), "a string", value));
    }
    out[name] = value.get<std::string>();
  }
  return out;
}

}  // namespace

// The file name is the engine's own constant, so this screen and the engine's reader agree on the
// name.
stdfs::path config_file_path() {
  return app_home::app_data_dir() / std::string(vintrel::mcp::kGlobalConfigFileName);
}

Result<DesktopMcpConfig, std::string> load() {
  const stdfs::path path = config_file_path();
  VINTREL_TRY(Json root, read_root(path));
  DesktopMcpConfig config{.config_path = lossy_path(path), .servers = {}};
  const auto servers = root.find(kServersKey);
  // A missing `mcpServers`, or one that is not an object, shows as an empty list and not as an
  // error.
  if (servers == root.end() || !servers->is_object()) return config;
  for (const auto& [name, value] : servers->items()) {
    VINTREL_TRY(std::optional<DesktopMcpServer> server, parse_server(name, value));
    if (server) config.servers.push_back(std::move(*server));
  }
  // Makes the order independent of how the JSON tree stores its keys. The comparison is by bytes,
  // so "Zed" comes before "alpha".
  std::stable_sort(
      config.servers.begin(), config.servers.end(),
      [](const DesktopMcpServer& a, const DesktopMcpServer& b) { return a.name < b.name; });
  return config;
}

Result<DesktopMcpConfig, std::string> upsert(DesktopMcpServer server) {
  VINTREL_TRY_VOID(check(server));
  // Held from the read to the final `load`, so no other change of this process can slip in between
  // and the answer shows this save.
  std::lock_guard lock(change_mutex());
  const stdfs::path path = config_file_path();
  VINTREL_TRY(Json root, read_root(path));
  // Trimmed as in `set_enabled`, `delete_server` and `test_server`; otherwise " files " would be
  // saved under a name that those could not find.
  const std::string key(vintrel::utf8::trim(server.name));
  Json& servers = servers_object(root);
  const auto old = servers.find(key);
  // Starts from a copy of the stored entry, which carries over keys the screen does not manage and
  // gives `restore_masked` the old secrets. Those must be restored before the code below removes
  // or overwrites `env` and `headers`.
  Json entry = old != servers.end() && old->is_object() ? *old : Json::object();

  VINTREL_TRY_VOID(restore_masked(server.env, entry, "env", TextKey::McpEnvValueHidden));
  if (server.type == DesktopMcpTransport::Sse) {
    VINTREL_TRY_VOID(
        restore_masked(server.headers, entry, "headers", TextKey::McpHeaderValueHidden));
    // An entry keeps the members of one transport. A leftover `command` would win in
    // `parse_server` and turn the server back into Stdio at the next read.
    entry.erase("command");
    entry.erase("args");
    entry["url"] = *server.url;
    set_or_remove(entry, "headers", !server.headers.empty(), string_object(server.headers));
  } else {
    // Headers belong to the HTTP transport, so they are dropped here without being unmasked.
    entry.erase("url");
    entry.erase("headers");
    entry["command"] = *server.command;
    set_or_remove(entry, "args", !server.args.empty(), string_list(server.args));
  }
  // Arguments are evaluated even when the key is going to be removed, so the conditional is
  // needed: reading an empty optional would be undefined behaviour.
  set_or_remove(entry, "timeout_ms", server.timeout_ms.has_value(),
                server.timeout_ms ? Json(*server.timeout_ms) : Json());
  set_or_remove(entry, "env", !server.env.empty(), string_object(server.env));
  // False is stored as the absence of the key, which `bool_member` reads back as false.
  set_or_remove(entry, "disabled", server.disabled, true);
  set_or_remove(entry, "trust", server.trust, true);
  set_or_remove(entry, "autoApprove", !server.auto_approve.empty(),
                string_list(server.auto_approve));
  // Needed when the list is emptied: "autoApprove" is removed then, and a leftover "auto_approve"
  // would be picked up by `parse_server` and bring the old approvals back.
  entry.erase("auto_approve");
  servers[key] = std::move(entry);

  VINTREL_TRY_VOID(write_root(path, root));
  return load();
}

Result<DesktopMcpConfig, std::string> set_enabled(std::string_view name, bool enabled) {
  std::lock_guard lock(change_mutex());
  const stdfs::path path = config_file_path();
  VINTREL_TRY(Json root, read_root(path));
  const std::string key(vintrel::utf8::trim(name));
  Json& servers = servers_object(root);
  const auto entry = servers.find(key);
  // Returning here discards the local tree, including an `mcpServers` object that `servers_object`
  // may just have added, so the file stays as it was.
  if (entry == servers.end() || !entry->is_object()) {
    return Err(t_format(TextKey::McpServerMissing, {key}));
  }
  set_or_remove(*entry, "disabled", !enabled, true);
  VINTREL_TRY_VOID(write_root(path, root));
  return load();
}

Result<DesktopMcpConfig, std::string> delete_server(std::string_view name) {
  std::lock_guard lock(change_mutex());
  const stdfs::path path = config_file_path();
  VINTREL_TRY(Json root, read_root(path));
  // Erasing by key does nothing when the name is missing. With no file yet, the write below
  // creates one with an empty `mcpServers`.
  servers_object(root).erase(std::string(vintrel::utf8::trim(name)));
  VINTREL_TRY_VOID(write_root(path, root));
  return load();
}

Result<void, std::string> open_file() {
  const stdfs::path path = config_file_path();
  {
    // The lock covers the check and the creation together, so a save from another window cannot
    // land between them and be overwritten by the empty file. The block ends before the
    // application is launched, so saves do not wait for that.
    std::lock_guard lock(change_mutex());
    std::error_code ec;
    (void)stdfs::status(path, ec);
    if (ec) VINTREL_TRY_VOID(write_root(path, Json{{std::string(kServersKey), Json::object()}}));
  }
  auto desktop = desktop_config::load();
  if (!desktop) return Err(desktop.error().display());
  return workspace_launcher::open_path_in_app(stdfs::path(lossy_path(path)), desktop->global);
}

Result<std::vector<std::string>, std::string> test_server(std::string_view name,
                                                          const vintrel::Clock& clock) {
  const std::string key(vintrel::utf8::trim(name));
  const stdfs::path path = config_file_path();
  // Reads without the lock: a save replaces the file atomically, so this sees either the old or
  // the new content in full.
  auto text = vintrel::mcp::read_if_present(path);
  if (!text) return Err(std::move(text).error());
  if (!text->has_value()) return Err(t_format(TextKey::McpServerMissing, {key}));
  auto servers = vintrel::mcp::servers_in(**text, true, path);
  if (!servers) return Err(servers.error().message());
  const auto found =
      std::find_if(servers->begin(), servers->end(),
                   [&](const vintrel::mcp::McpServerConfig& server) { return server.name == key; });
  if (found == servers->end()) return Err(t_format(TextKey::McpServerMissing, {key}));

  std::unique_ptr<vintrel::mcp::McpClient> client;
  if (const auto* stdio = std::get_if<vintrel::mcp::StdioTransport>(&found->transport)) {
    client = std::make_unique<vintrel::mcp::StdioClient>(key, *stdio, clock);
  } else {
    const vintrel::mcp::McpStorage storage(path.parent_path(), path.parent_path());
    // `std::get` throws if the variant holds anything but the HTTP transport, so a third kind of
    // transport would need its own branch before this one.
    client = std::make_unique<vintrel::mcp::HttpClient>(
        key, std::get<vintrel::mcp::HttpTransport>(found->transport), storage.tokens(), clock);
  }
  auto failed = [&](const vintrel::mcp::McpError& error) {
    return t_format(TextKey::McpServerTestFailed, {key, error.message()});
  };
  // MCP requires the initialise exchange before any other request, so listing the tools has to
  // come second.
  if (auto init = client->initialize(); !init) return Err(failed(init.error()));
  auto tools = client->list_tools();
  if (!tools) return Err(failed(tools.error()));
  std::vector<std::string> names;
  for (const vintrel::mcp::McpToolDefinition& tool : *tools) names.push_back(tool.name);
  return names;
}

Json to_json(const DesktopMcpServer& server) {
  Json out = Json::object();
  out["name"] = server.name;
  out["type"] = server.type == DesktopMcpTransport::Sse ? "sse" : "stdio";
  // The row carries `enabled`, the inverse of the stored flag, whereas the decoder below reads
  // `disabled`. The two shapes are not mirror images, so a page that sends a server back has to
  // translate.
  out["enabled"] = !server.disabled;
  out["command"] = vintrel::json::or_null(server.command);
  out["args"] = string_list(server.args);
  out["url"] = vintrel::json::or_null(server.url);
  out["env"] = masked(server.env);
  out["headers"] = masked(server.headers);
  out["timeoutMs"] = vintrel::json::or_null(server.timeout_ms);
  out["trust"] = server.trust;
  out["autoApprove"] = string_list(server.auto_approve);
  return out;
}

Json to_json(const DesktopMcpConfig& config) {
  Json servers = Json::array();
  for (const DesktopMcpServer& server : config.servers) servers.push_back(to_json(server));
  Json out = Json::object();
  out["config_path"] = config.config_path;
  out["servers"] = std::move(servers);
  return out;
}

}  // namespace kelvane::mcp_config

namespace vintrel::json {

Result<kelvane::mcp_config::DesktopMcpServer, JsonError>
Decoder<kelvane::mcp_config::DesktopMcpServer>::decode(const Json& value, std::string_view path) {
  using kelvane::mcp_config::DesktopMcpServer;
  using kelvane::mcp_config::DesktopMcpTransport;
  if (!value.is_object()) return Err(invalid_type(path, "an object", value));
  // Refused up front because the key choice further down would otherwise take "auto_approve" and
  // silently drop the other list.
  if (value.contains("autoApprove") && value.contains("auto_approve")) {
    return Err(JsonError{"duplicate field `autoApprove` at " + std::string(path)});
  }
  ObjectReader object(value, std::string(path));
  DesktopMcpServer server;
  server.name = object.required<std::string>("name");
  const Json type = object.required<Json>("type");
  server.disabled = object.value_or<bool>("disabled", false);
  server.command = object.optional<std::string>("command");
  server.args = object.value_or<std::vector<std::string>>("args", {});
  server.url = object.optional<std::string>("url");
  server.timeout_ms = object.optional<std::uint64_t>("timeoutMs");
  server.trust = object.value_or<bool>("trust", false);
  const char* approve_key = value.contains("auto_approve") ? "auto_approve" : "autoApprove";
  server.auto_approve = object.value_or<std::vector<std::string>>(approve_key, {});
  // Failures of the reads above surface here. It must come before `type` is examined, so that a
  // missing field is reported as such and not as a value of the wrong type.
  VINTREL_TRY_VOID(object.status());

  const std::string type_path = member_path(path, "type");
  VINTREL_TRY(std::string transport, kelvane::mcp_config::transport_of(type, type_path));
  if (transport == "stdio") {
    server.type = DesktopMcpTransport::Stdio;
  } else if (transport == "sse") {
    server.type = DesktopMcpTransport::Sse;
  } else {
    return Err(JsonError{"unknown variant `" + transport + "`, expected `stdio` or `sse` at " +
                         type_path});
  }
  VINTREL_TRY(server.env, kelvane::mcp_config::decode_string_map(value, "env", path));
  VINTREL_TRY(server.headers, kelvane::mcp_config::decode_string_map(value, "headers", path));
  return server;
}

}  // namespace vintrel::json
