// The shell tools' safety analysis of one command line, read from its bash syntax tree.
//
// Every simple command of the line (in lists, pipelines, subshells, groups, background jobs,
// if/while/case bodies, function bodies and command substitutions) is looked at on its own, with
// quote removal on its words. The analysis answers two questions:
// - `reason`: why the call needs the user's approval, or none. The text classifier
//   (`check_destructive_command`) is asked first, on the whole line and on every simple command;
//   then the rules that need the tree: a shell or interpreter running a text the analysis cannot
//   read (`sh -ec`, `eval`, `python -c`, a pipe into a shell), a command word known only at run
//   time, the destroyers besides rm, and every destroyed or read path that is outside the
//   workspace, sensitive, critical, catastrophic or not known before the command runs;
// - `pinned`: the call is kept out of every broad grant. A pinned call is never covered by an
//   "allow all shell commands" answer nor by an "always" answer given to another command, because
//   what it touches is dangerous or unknown.
//
// Paths are compared after quote removal, "~" and $HOME expansion, brace expansion, "." and ".."
// resolution and, where the path exists, symlink resolution (/proc/<pid>/root included); glob
// patterns are matched against the file system, and their fixed folder counts as touched as well.
// Relative paths follow the `cd` commands of the line when their folder is written out; any other
// `cd` makes them unknown. A command that shows or copies file contents (cat, head, cp, tar,
// grep, ...) and is given a path known only at run time (a command substitution, a variable, a
// name in an unknown folder, names from standard input) needs approval when that path may be a
// credential file; a command that reads whole folders (grep -r, rg, cp -r, tar) needs it for a
// folder that holds one. `for` loops are read where they stand, so their variable stands for
// checked words.
//
//   ShellAnalysis seen = analyse_shell_command("rm -rf ~/x", sensitive, workspace);
//   seen.reason;  // "target outside the workspace: /home/u/x"
//   seen.pinned;  // true
//
// Reads the file system (lstat, realpath, glob); never runs anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/sensitive_paths.h"

namespace vintrel::tools::bash {

// Reasons of the rules that need the syntax tree.
inline constexpr std::string_view kShellScriptReason = "shell started with a script text";
inline constexpr std::string_view kEvalReason = "eval of a command text";
inline constexpr std::string_view kPipedIntoShellReason = "text fed into a shell or interpreter";
inline constexpr std::string_view kSourcedTextReason =
    "script sourced from a text known at run time";
inline constexpr std::string_view kOneLinerReason = "interpreter one-liner";
inline constexpr std::string_view kAwkCommandReason =
    "awk program that runs commands or writes files";
inline constexpr std::string_view kDynamicCommandWordReason = "command word known only at run time";
inline constexpr std::string_view kUnparsedReason = "command the shell grammar cannot read";
inline constexpr std::string_view kShredReason = "shred (overwrites file contents)";
inline constexpr std::string_view kRsyncDeleteReason =
    "rsync --delete (deletes files at the destination)";
inline constexpr std::string_view kXargsReason = "destructive command via xargs/parallel";
inline constexpr std::string_view kUnknownTargetReason = "target not known before it runs";

// Prefixes of the reasons for a path, followed by the path.
inline constexpr std::string_view kOutsideTargetPrefix = "target outside the workspace: ";
inline constexpr std::string_view kSensitiveTargetPrefix = "sensitive target: ";
inline constexpr std::string_view kCriticalTargetPrefix = "critical system file: ";
inline constexpr std::string_view kCatastrophicTargetPrefix = "catastrophic target: ";
inline constexpr std::string_view kCredentialReadPrefix = "reads a credential or key file: ";
inline constexpr std::string_view kUnknownReadPrefix =
    "reads a path known only at run time, possibly a credential file: ";

struct ShellAnalysis {
  std::optional<std::string> reason;
  bool pinned = false;

  friend bool operator==(const ShellAnalysis&, const ShellAnalysis&) = default;
};

// The analysis of `command` for a call in `workspace` (a canonical folder; none when the session
// names none: then only relative paths that stay below the working folder count as inside).
[[nodiscard]] ShellAnalysis
analyse_shell_command(std::string_view command, const SensitivePaths& sensitive,
                      const std::optional<std::filesystem::path>& workspace);

}  // namespace vintrel::tools::bash
