// The user's standing shell permissions and the approval history the settings screen shows.
//
// `permission_rules.json` in the application data directory keeps a list of safe commands (which
// can be switched off as a whole) and a list of always-allowed command prefixes. Every read and
// every write cleans the rules: texts are normalised (blanks collapsed, ASCII lower case),
// repeats dropped, and no rule may name a shell, an interpreter, a deleting, privileged, disk,
// package or network program, except a prefix that runs one named script with an interpreter
// ("python3 manage.py"). The host keeps and cleans the rules; it does not compare tool calls with
// them.
//
//   permission_rules::PermissionRules rules = permission_rules::load();  // defaults when
//   unreadable rules.prefix_rules.push_back({"npm test", now_ms}); auto stored =
//   permission_rules::save(rules);  // the cleaned rules, or the error's text auto recent =
//   permission_rules::approval_history(50);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::permission_rules {

using vintrel::Result;

inline constexpr std::string_view kFileName = "permission_rules.json";
// The file holds the user's allow-list: readable by the user alone.
inline constexpr std::uint32_t kFileMode = 0600;
inline constexpr std::uint32_t kMaxHistoryRows = 200;

inline constexpr std::string_view kDefaultSafeCommands[] = {
    "ls",    "cat",        "pwd",     "echo",     "head",     "tail",      "wc",   "grep",
    "which", "type",       "du",      "df",       "file",     "stat",      "date", "whoami",
    "uname", "git status", "git log", "git diff", "git show", "git branch"};

inline constexpr std::string_view kForbiddenPrograms[] = {
    "bash",        "sh",      "zsh",        "fish",     "dash",     "ksh",      "csh",
    "tcsh",        "cmd",     "powershell", "pwsh",     "python",   "python2",  "python3",
    "pythonw",     "node",    "deno",       "perl",     "ruby",     "php",      "lua",
    "osascript",   "expect",  "tclsh",      "awk",      "env",      "find",     "xargs",
    "rm",          "rmdir",   "shred",      "unlink",   "del",      "rd",       "erase",
    "remove-item", "ri",      "dd",         "fdisk",    "sfdisk",   "gdisk",    "parted",
    "diskpart",    "format",  "wipefs",     "tee",      "truncate", "sudo",     "su",
    "doas",        "runas",   "pkexec",     "gksu",     "chmod",    "chown",    "chgrp",
    "chflags",     "chattr",  "setfacl",    "icacls",   "cacls",    "attrib",   "takeown",
    "shutdown",    "reboot",  "halt",       "poweroff", "logout",   "restart",  "reg",
    "regedit",     "bcdedit", "sc",         "net",      "netsh",    "services", "apt",
    "apt-get",     "yum",     "dnf",        "brew",     "pacman",   "choco",    "winget",
    "scoop",       "msiexec", "curl",       "wget",     "nc",       "ncat",     "netcat",
    "ssh",         "scp",     "sftp",       "ftp",      "telnet"};

inline constexpr std::string_view kInterpreters[] = {
    "python", "python2",   "python3", "pythonw", "node", "deno", "perl", "ruby", "php",
    "lua",    "osascript", "bash",    "sh",      "zsh",  "fish", "dash", "ksh"};

inline constexpr std::string_view kScriptExtensions[] = {
    ".py", ".js", ".mjs", ".cjs", ".ts", ".tsx", ".sh", ".rb", ".pl", ".lua", ".php"};

struct PrefixRule {
  std::string prefix;
  std::uint64_t created_at = 0;  // as the front end gave it; kept unchanged

  friend bool operator==(const PrefixRule&, const PrefixRule&) = default;
};

struct PermissionRules {
  bool safe_commands_enabled = true;
  std::vector<std::string> safe_commands;
  std::vector<PrefixRule> prefix_rules;

  // Enabled, the 22 default safe commands, no prefixes.
  [[nodiscard]] static PermissionRules defaults();

  friend bool operator==(const PermissionRules&, const PermissionRules&) = default;
};

// One row of the approval audit, newest first in `approval_history`.
struct ApprovalHistoryItem {
  std::string session_id;
  std::optional<std::string> tool;
  std::optional<std::string> command_name;
  std::string state;
  std::optional<std::string> resolved_by;
  std::optional<std::int64_t> wait_ms;
  std::int64_t ts = 0;

  friend bool operator==(const ApprovalHistoryItem&, const ApprovalHistoryItem&) = default;
};

// {"prefix","created_at"}.
[[nodiscard]] vintrel::json::Json to_json(const PrefixRule& rule);
// {"safe_commands_enabled","safe_commands","prefix_rules"}.
[[nodiscard]] vintrel::json::Json to_json(const PermissionRules& rules);
// Every key always present, absent values null.
[[nodiscard]] vintrel::json::Json to_json(const ApprovalHistoryItem& item);

// The file directly in `app_home::app_data_dir` (the engine-home override does not move it).
[[nodiscard]] std::filesystem::path permission_rules_path();

// The cleaned rules of the file; the defaults when it is missing, unreadable or malformed in any
// part. Never fails and never rewrites the file.
[[nodiscard]] PermissionRules load();

// Cleans `rules` and replaces the file with them (atomically, mode 0600, two-space indentation,
// no final line feed). Answers the rules as stored, or the failure's text.
[[nodiscard]] Result<PermissionRules, std::string> save(const PermissionRules& rules);

[[nodiscard]] PermissionRules sanitize(const PermissionRules& rules);

// The newest rows of `approval_audit`, at most `limit` (0 counts as 1, at most 200), or the
// database error's text.
[[nodiscard]] Result<std::vector<ApprovalHistoryItem>, std::string>
approval_history(std::uint32_t limit);

// The words of `text` (split at white space) joined by single blanks, in ASCII lower case.
[[nodiscard]] std::string normalize_rule(std::string_view text);
// True when the program of the normalised rule (its first word, after the last '/') is one of
// `kForbiddenPrograms` or begins with "mkfs.".
[[nodiscard]] bool is_forbidden_rule_command(std::string_view normalized);
// True for an interpreter (as written, no folder) running one named script: "python3 manage.py".
[[nodiscard]] bool is_interpreter_script_rule(std::string_view normalized);

}  // namespace kelvane::permission_rules

namespace vintrel::json {

// Missing keys take the defaults; a value of the wrong type, a rule without one of its two keys
// is an error. Unknown keys are ignored.
template <>
struct Decoder<kelvane::permission_rules::PrefixRule> {
  static Result<kelvane::permission_rules::PrefixRule, JsonError> decode(const Json& value,
                                                                         std::string_view path);
};

template <>
struct Decoder<kelvane::permission_rules::PermissionRules> {
  static Result<kelvane::permission_rules::PermissionRules, JsonError>
  decode(const Json& value, std::string_view path);
};

}  // namespace vintrel::json
