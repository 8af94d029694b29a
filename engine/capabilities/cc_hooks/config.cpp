#include "engine/capabilities/cc_hooks/config.h"

#include <array>
#include <limits>
#include <map>
#include <utility>

#include "engine/capabilities/confined_path.h"
#include "engine/capabilities/digest.h"
#include "engine/capabilities/jsonc.h"
#include "engine/capabilities/mcp/file_text.h"
#include "engine/capabilities/mcp/trust.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_duplicates.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::cc_hooks {
namespace {

using json::Json;
using json::JsonError;

constexpr std::string_view kLogComponent = "vintrel::hooks";

struct EventName {
  HookEvent event;
  std::string_view pascal;
  std::string_view snake;
};

constexpr std::array<EventName, 8> kEvents = {{
    {HookEvent::PreToolUse, "PreToolUse", "pre_tool_use"},
    {HookEvent::PostToolUse, "PostToolUse", "post_tool_use"},
    {HookEvent::PostToolUseFailure, "PostToolUseFailure", "post_tool_use_failure"},
    {HookEvent::SessionStart, "SessionStart", "session_start"},
    {HookEvent::SessionEnd, "SessionEnd", "session_end"},
    {HookEvent::UserPromptSubmit, "UserPromptSubmit", "user_prompt_submit"},
    {HookEvent::Stop, "Stop", "stop"},
    {HookEvent::StopFailure, "StopFailure", "stop_failure"},
}};

void warn(std::string_view message, const std::filesystem::path& file, std::string_view field,
          std::string_view value) {
  log::line(kLogComponent, std::string(message) + " path=" + utf8::decode_lossy(file.native()) +
                               " " + std::string(field) + "=" + std::string(value));
}

// The wildcard match of one alternative: "*" is any run, every other byte itself.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::optional<std::size_t> star;
  std::size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_name = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star) {
      p = *star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct Entry {
  std::string event;
  std::optional<std::string> matcher;
  std::string command;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  bool disabled = false;
};

// Repeated keys are refused at the top level and within an entry; a repeated entry name keeps the
// later entry.
bool is_record_path(std::string_view object_path) {
  if (object_path == "$") return true;
  constexpr std::string_view kHooks = "$.hooks.";
  return object_path.starts_with(kHooks) &&
         object_path.find('.', kHooks.size()) == std::string_view::npos;
}

Result<std::map<std::string, Entry>, JsonError> parse_hooks_file(std::string_view raw) {
  const std::string text = capabilities::jsonc::strip_comments(raw);
  Json root = json::parse_or_discarded(text);
  if (root.is_discarded()) {
    auto strict = json::parse_strict(text);
    return Err(strict ? JsonError{"not a JSON document"} : std::move(strict).error());
  }
  for (const json::DuplicateKey& repeated : json::duplicate_keys(text)) {
    if (is_record_path(repeated.object_path)) return Err(repeated.error);
  }
  if (!root.is_object()) return Err(json::invalid_type("$", "an object", root));
  std::map<std::string, Entry> entries;
  const auto hooks = root.find("hooks");
  if (hooks == root.end()) return entries;
  if (!hooks->is_object()) return Err(json::invalid_type("$.hooks", "an object", *hooks));
  for (const auto& [name, value] : hooks->items()) {
    const std::string path = json::member_path("$.hooks", name);
    if (!value.is_object()) return Err(json::invalid_type(path, "an object", value));
    json::ObjectReader reader(value, path);
    Entry entry;
    entry.event = reader.required<std::string>("event");
    entry.matcher = reader.optional<std::string>("matcher");
    entry.command = reader.required<std::string>("command");
    entry.timeout_ms = reader.value_or<std::uint64_t>("timeout_ms", kDefaultTimeoutMs);
    entry.disabled = reader.value_or<bool>("disabled", false);
    VINTREL_TRY_VOID(reader.status());
    entries.insert_or_assign(name, std::move(entry));
  }
  return entries;
}

using Problems = std::vector<HooksFileProblem>;

// The file's bytes; none when it is missing (silently) or unreadable (logged and noted).
std::optional<std::string> read_hooks_bytes(const std::filesystem::path& file, Problems& problems) {
  auto bytes = mcp::read_if_present(file);
  if (bytes && !*bytes) return std::nullopt;
  if (bytes && !utf8::is_valid(**bytes)) {
    bytes = Err(std::string("stream did not contain valid UTF-8"));
  }
  if (!bytes) {
    warn("cannot read hooks file \u2014 no hooks from it will run", file, "error", bytes.error());
    problems.push_back({HooksFileProblem::Kind::Unreadable, bytes.error()});
    return std::nullopt;
  }
  return std::move(**bytes);
}

std::vector<HookConfig> configs_of(const std::filesystem::path& file, std::string_view bytes,
                                   Problems& problems) {
  auto entries = parse_hooks_file(bytes);
  if (!entries) {
    warn("ignoring malformed hooks file \u2014 no hooks from it will run", file, "error",
         entries.error().message);
    problems.push_back({HooksFileProblem::Kind::Malformed, entries.error().message});
    return {};
  }
  std::vector<HookConfig> configs;
  std::vector<std::string> unknown;
  for (auto& [name, entry] : *entries) {
    if (entry.disabled) continue;
    const std::optional<HookEvent> event = parse_hook_event(entry.event);
    if (!event) {
      unknown.push_back(entry.event);
      continue;
    }
    configs.push_back(HookConfig{std::move(entry.command), std::move(entry.matcher), std::nullopt,
                                 entry.timeout_ms, *event});
  }
  for (std::string& event : unknown) {
    warn("skipping hook with unknown event \u2014 it will not run", file, "event", event);
    problems.push_back({HooksFileProblem::Kind::UnknownEvent, std::move(event)});
  }
  return configs;
}

// The file's key in the trust store and the hash of `bytes`; none when either is unavailable
// (no SipHash, no SHA-256).
std::optional<std::pair<std::string, std::string>> trust_identity(const std::filesystem::path& file,
                                                                  std::string_view bytes) {
  std::string key = mcp::project_trust_key(file);
  std::string hash = capabilities::sha256_hex(bytes);
  if (key.empty() || hash.empty()) return std::nullopt;
  return std::pair{std::move(key), std::move(hash)};
}

bool trusted_bytes(const std::filesystem::path& file, std::string_view bytes,
                   const std::filesystem::path& engine_home) {
  const auto identity = trust_identity(file, bytes);
  if (!identity) return false;
  const mcp::TrustStore store = mcp::load_trust_store(engine_home, kHooksTrustFileName);
  const auto found = store.projects.find(identity->first);
  return found != store.projects.end() && found->second.content_hash == identity->second;
}

}  // namespace

std::optional<HookEvent> parse_hook_event(std::string_view text) {
  for (const EventName& name : kEvents) {
    if (text == name.pascal || text == name.snake) return name.event;
  }
  return std::nullopt;
}

std::string_view hook_event_name(HookEvent event) {
  for (const EventName& name : kEvents) {
    if (name.event == event) return name.pascal;
  }
  return {};
}

bool matcher_selects(const std::optional<std::string>& matcher, std::string_view tool_name) {
  if (!matcher || matcher->empty() || *matcher == "*") return true;
  std::string_view rest = *matcher;
  for (;;) {
    const std::size_t bar = rest.find('|');
    if (wildcard_match(utf8::trim(rest.substr(0, bar)), tool_name)) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

bool post_tool_matches(const std::optional<std::string>& matcher,
                       const std::optional<std::string>& tool_name) {
  if (tool_name) return matcher_selects(matcher, *tool_name);
  return !matcher || *matcher == "*";
}

std::optional<HookConfig> HookConfig::from_plugin_spec(std::string_view event,
                                                       std::optional<std::string> matcher,
                                                       std::string command,
                                                       std::optional<std::uint64_t> timeout_secs,
                                                       std::filesystem::path plugin_root) {
  const std::optional<HookEvent> parsed = parse_hook_event(event);
  if (!parsed) return std::nullopt;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  if (timeout_secs) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    timeout_ms = *timeout_secs > kMax / 1000 ? kMax : *timeout_secs * 1000;
  }
  return HookConfig{std::move(command), std::move(matcher), std::move(plugin_root), timeout_ms,
                    *parsed};
}

std::vector<HookConfig> load_hooks_file(const std::filesystem::path& file) {
  return read_hooks_file(file).hooks;
}

HooksFileReading read_hooks_file(const std::filesystem::path& file) {
  HooksFileReading reading;
  const std::optional<std::string> bytes = read_hooks_bytes(file, reading.problems);
  if (bytes) reading.hooks = configs_of(file, *bytes, reading.problems);
  return reading;
}

HooksConfig load_hooks_config(const std::filesystem::path& project_dir,
                              const std::filesystem::path& engine_home) {
  HooksConfig config;
  config.hooks = load_hooks_file(engine_home / kGlobalHooksFileName);
  config.project_file = project_dir / kProjectHooksFileName;
  if (!project_hooks_file(project_dir)) return config;
  // The bytes whose hooks run are the bytes whose hash is checked, read once.
  Problems logged_only;
  const std::optional<std::string> bytes = read_hooks_bytes(config.project_file, logged_only);
  if (!bytes) return config;
  std::vector<HookConfig> project = configs_of(config.project_file, *bytes, logged_only);
  if (project.empty()) return config;
  if (!trusted_bytes(config.project_file, *bytes, engine_home)) {
    config.untrusted = std::move(project);
    return config;
  }
  for (HookConfig& hook : project) config.hooks.push_back(std::move(hook));
  return config;
}

bool project_hooks_trusted(const std::filesystem::path& file,
                           const std::filesystem::path& engine_home) {
  auto bytes = mcp::read_if_present(file);
  return bytes && *bytes && trusted_bytes(file, **bytes, engine_home);
}

bool project_hooks_content_trusted(const std::filesystem::path& file, std::string_view content,
                                   const std::filesystem::path& engine_home) {
  return trusted_bytes(file, content, engine_home);
}

std::optional<std::filesystem::path> project_hooks_file(const std::filesystem::path& project_dir) {
  std::filesystem::path file = project_dir / kProjectHooksFileName;
  if (!capabilities::confined_path::stays_within(kLogComponent, project_dir, file)) {
    return std::nullopt;
  }
  return file;
}

Result<void, std::string> trust_project_hooks(const std::filesystem::path& file,
                                              const std::filesystem::path& engine_home) {
  auto bytes = mcp::read_if_present(file);
  if (!bytes) return Err(std::move(bytes).error());
  if (!*bytes) return Err(std::string("no such file"));
  return trust_project_hooks_content(file, **bytes, engine_home);
}

Result<void, std::string> trust_project_hooks_content(const std::filesystem::path& file,
                                                      std::string_view content,
                                                      const std::filesystem::path& engine_home) {
  auto identity = trust_identity(file, content);
  if (!identity) return Err(std::string("cannot compute the file's trust key"));
  return mcp::record_trust_entry(
      engine_home, kHooksTrustFileName, identity->first,
      mcp::TrustEntry{utf8::decode_lossy(file.native()), std::move(identity->second)});
}

}  // namespace vintrel::cc_hooks
