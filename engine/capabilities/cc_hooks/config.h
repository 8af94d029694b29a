// Command hooks: where they come from and which tool calls they select.
//
// Hooks are read from `hooks.json` in the engine home and `.hooks.json` in the project, both JSON
// with comments of the shape {"hooks": {name: {"event", "matcher", "command", "timeout_ms",
// "disabled"}}}; plugins add theirs after both files. Within a file, entries run in ascending
// byte-wise order of their names. A file that cannot be used costs only its own hooks, with a
// warning under the log component "vintrel::hooks".
//
// A project's `.hooks.json` comes with the repository, so it is read only where it resolves inside
// the project, and its hooks run only once the user has trusted that file as it now reads
// (`trust_project_hooks`, recorded by path and content hash in `hooks_trust.json` in the engine
// home). Until then they are loaded as `untrusted` and skipped.
//
//   HooksConfig hooks = load_hooks_config(project_dir, engine_home);
//   for (const HookConfig& hook : hooks.hooks)
//     if (hook.event == HookEvent::PreToolUse && hook.matches("Bash")) run(hook);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/result.h"

namespace vintrel::cc_hooks {

inline constexpr std::string_view kGlobalHooksFileName = "hooks.json";
inline constexpr std::string_view kProjectHooksFileName = ".hooks.json";
inline constexpr std::string_view kHooksTrustFileName = "hooks_trust.json";
inline constexpr std::uint64_t kDefaultTimeoutMs = 10'000;

enum class HookEvent {
  PreToolUse,
  PostToolUse,
  PostToolUseFailure,
  SessionStart,
  SessionEnd,
  UserPromptSubmit,
  Stop,
  StopFailure,
};

// The PascalCase name or its snake_case spelling, exactly; none for anything else.
[[nodiscard]] std::optional<HookEvent> parse_hook_event(std::string_view text);
// The PascalCase name.
[[nodiscard]] std::string_view hook_event_name(HookEvent event);

// True when `matcher` selects `tool_name`: none, "" and "*" select every name; otherwise one of
// the "|"-separated alternatives (trimmed) must match the whole name, "*" matching any run.
[[nodiscard]] bool matcher_selects(const std::optional<std::string>& matcher,
                                   std::string_view tool_name);
// The post-tool test: as `matcher_selects` when the name is known; otherwise only none and "*".
[[nodiscard]] bool post_tool_matches(const std::optional<std::string>& matcher,
                                     const std::optional<std::string>& tool_name);

struct HookConfig {
  std::string command;
  std::optional<std::string> matcher;
  std::optional<std::filesystem::path> plugin_root;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  HookEvent event = HookEvent::PreToolUse;

  [[nodiscard]] bool matches(std::string_view tool_name) const {
    return matcher_selects(matcher, tool_name);
  }

  // One hook a plugin declares; none when the event name is unknown. A time-out in seconds
  // becomes milliseconds (saturating); none gives the default.
  [[nodiscard]] static std::optional<HookConfig>
  from_plugin_spec(std::string_view event, std::optional<std::string> matcher, std::string command,
                   std::optional<std::uint64_t> timeout_secs, std::filesystem::path plugin_root);

  friend bool operator==(const HookConfig&, const HookConfig&) = default;
};

// The configs of one hooks file; empty when it is missing (silently) or cannot be used (logged).
[[nodiscard]] std::vector<HookConfig> load_hooks_file(const std::filesystem::path& file);

// What kept hooks of a file from loading: the file could not be read (`detail` the system's or
// the decoder's text), it is not a hooks file (`detail` the parser's message), or an entry names
// an event that is not one of the eight (`detail` the event as written; only that entry is lost).
struct HooksFileProblem {
  enum class Kind : std::uint8_t { Unreadable, Malformed, UnknownEvent };
  Kind kind = Kind::Malformed;
  std::string detail;

  friend bool operator==(const HooksFileProblem&, const HooksFileProblem&) = default;
};

struct HooksFileReading {
  std::vector<HookConfig> hooks;
  std::vector<HooksFileProblem> problems;  // in the order they were met
};

// `load_hooks_file` that also says what it logged, for a settings screen to show.
[[nodiscard]] HooksFileReading read_hooks_file(const std::filesystem::path& file);

struct HooksConfig {
  std::vector<HookConfig> hooks;      // global file, then the trusted project file
  std::vector<HookConfig> untrusted;  // the project file's hooks while it is not trusted
  std::filesystem::path project_file;

  friend bool operator==(const HooksConfig&, const HooksConfig&) = default;
};

// Both hooks files, the project's only when `project_hooks_trusted` says so.
[[nodiscard]] HooksConfig load_hooks_config(const std::filesystem::path& project_dir,
                                            const std::filesystem::path& engine_home);

// True when `file` exists and the user trusted exactly its present content.
[[nodiscard]] bool project_hooks_trusted(const std::filesystem::path& file,
                                         const std::filesystem::path& engine_home);
// True when the user trusted `file` as `content` reads (`trust_project_hooks_content`): the test
// for a text put together from several files, such as a project's plugin state.
[[nodiscard]] bool project_hooks_content_trusted(const std::filesystem::path& file,
                                                 std::string_view content,
                                                 const std::filesystem::path& engine_home);
// The project's hooks file; none when it is a link leading out of the project (logged), which
// then counts as no file: its text could be anything of the user's.
[[nodiscard]] std::optional<std::filesystem::path>
project_hooks_file(const std::filesystem::path& project_dir);
// Records trust in `file` as it now reads. The error is the operating system's text.
[[nodiscard]] Result<void, std::string>
trust_project_hooks(const std::filesystem::path& file, const std::filesystem::path& engine_home);
// Records trust in `file` as `content` reads (what the user was shown): its hooks run only while
// the file reads exactly that. The error is the operating system's text.
[[nodiscard]] Result<void, std::string>
trust_project_hooks_content(const std::filesystem::path& file, std::string_view content,
                            const std::filesystem::path& engine_home);

}  // namespace vintrel::cc_hooks
