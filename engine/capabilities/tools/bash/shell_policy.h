// The shell tools' policy helpers: which command lines may run alongside other calls of their
// batch, and under which key a standing permission for a command is remembered.
//
// A command is parallel-safe only when its syntax tree shows it can do nothing but read and
// print: programs of a short read-only list, plain words and quotes, pipes and lists, input
// redirections and output thrown into /dev/null. Anything the tree does not prove harmless
// (variables, substitutions, subshells, here-documents, other programs) is not.
//
//   is_parallel_safe_command("grep -rn foo src 2>/dev/null");  // true
//   is_parallel_safe_command("cat a > b");                     // false
//   normalize_command_for_grant("git  push\t# later");        // "git push"
//   shell_always_grant_scope(sensitive, arguments, command);   // "" unless it touches a secret
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/sensitive_paths.h"

namespace vintrel::tools::bash {

// The program names whose commands only read and print.
inline constexpr std::string_view kReadOnlyCommands[] = {
    "grep", "rg",     "cat",  "head",  "tail", "ls",     "find", "wc",       "echo",
    "pwd",  "which",  "stat", "cut",   "tr",   "nl",     "rev",  "basename", "dirname",
    "file", "printf", "true", "false", "seq",  "column", "cd",
};

// The named syntax-node kinds a parallel-safe command may consist of.
inline constexpr std::string_view kParallelSafeNodeKinds[] = {
    "program",        "list",
    "pipeline",       "command",
    "command_name",   "word",
    "raw_string",     "string",
    "string_content", "concatenation",
    "number",         "redirected_statement",
    "file_redirect",  "file_descriptor",
};

// find options that make find write, delete or run programs (their longer forms contain them).
inline constexpr std::string_view kUnsafeFindOptions[] = {"-delete", "-exec", "-ok", "-fprint",
                                                          "-fls"};

// True when the command line provably only reads and prints (see the header comment). False for a
// blank command, one the grammar cannot parse cleanly, or when no parser is available.
[[nodiscard]] bool is_parallel_safe_command(std::string_view command);

// The command without comments, its words (split at Unicode white space) joined by single blanks.
// Quotes are not interpreted, so blanks inside them collapse too.
[[nodiscard]] std::string normalize_command_for_grant(std::string_view command);

// The grant scope of a shell call: the normalised command when `arguments` (the call's JSON
// arguments text) mentions a sensitive path, so that a standing permission covers only that exact
// command; otherwise the empty text, which all ordinary shell calls share.
[[nodiscard]] std::string shell_always_grant_scope(const SensitivePaths& sensitive,
                                                   std::string_view arguments,
                                                   std::string_view command);

// The folder a shell tool's commands are judged against: paths they destroy outside it need the
// user's approval every time. None when the session names no folder; then only relative paths
// that stay below the working folder count as inside.
struct ShellWorkspace {
  std::optional<std::filesystem::path> root;

  // `folder` with its links resolved (as far as it exists), so that comparisons see through them.
  static ShellWorkspace at(const std::filesystem::path& folder);

  friend bool operator==(const ShellWorkspace&, const ShellWorkspace&) = default;
};

// The policy answers bash and bash_start share for one readable command.
// Approval is needed when the command's analysis (`analyse_shell_command`) gives a reason.
[[nodiscard]] bool shell_command_needs_approval(const SensitivePaths& sensitive,
                                                const ShellWorkspace& workspace,
                                                std::string_view command);

// `shell_always_grant_scope`, and the normalised command as well when the analysis keeps the call
// out of broad grants (a dangerous or unknown target): an "always" answer given to one such
// command then covers only that command.
[[nodiscard]] std::string shell_always_grant_scope(const SensitivePaths& sensitive,
                                                   const ShellWorkspace& workspace,
                                                   std::string_view arguments,
                                                   std::string_view command);

// "bash" unless the arguments mention a sensitive path, the command destroys one (or a path the
// text does not tell), or the analysis keeps the call out of broad grants. Arguments without a
// readable command (`command` none) are judged by the two text tests only: the tool runs nothing
// for them.
[[nodiscard]] std::optional<std::string>
shell_allow_all_group(const SensitivePaths& sensitive, const ShellWorkspace& workspace,
                      std::string_view arguments, std::optional<std::string_view> command);

}  // namespace vintrel::tools::bash
