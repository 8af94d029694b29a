// The destructive-command classifier: whether a shell command line the agent wants to run is
// destructive or dangerous, and why, in one short English phrase.
//
// A pure text classifier over the lower-cased command: it never runs the command, never parses it
// with a shell grammar and never looks at the file system. A fixed, ordered list of rules is
// tried and the first that fires gives the reason. Commands inside other commands (behind
// wrappers such as sudo or timeout, in `bash -c` scripts, after eval, in compound commands and
// pipes into a shell) are classified again on the inner text. Nesting deeper than
// `kMaxNestingDepth`, or a command that would take more analysis than its length warrants, is not
// analysed further and gets a reason of its own, so it still needs approval.
//
//   if (auto reason = check_destructive_command("cd x && rm -rf y")) {
//     ask_for_approval(*reason);  // "recursive force delete"
//   }
//
// The same text always gives the same answer.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vintrel::tools::bash {

// Levels of nested commands that are still analysed.
inline constexpr std::size_t kMaxNestingDepth = 16;

// The reasons for commands that were not analysed to the end.
inline constexpr std::string_view kNestingTooDeepReason = "command nested too deeply to analyse";
inline constexpr std::string_view kTooComplexReason = "command too complex to analyse";

// The reason a command is destructive, or none for a harmless one. Total: any text gives an
// answer.
[[nodiscard]] std::optional<std::string> check_destructive_command(std::string_view command);

namespace detail {
// `check_destructive_command` with a work limit of `work_bytes` bytes of command text read in all,
// instead of the limit that grows with the command's length.
[[nodiscard]] std::optional<std::string> check_destructive_command_within(std::string_view command,
                                                                          std::size_t work_bytes);
}  // namespace detail

// The reason of a git clean that may delete untracked files.
inline constexpr std::string_view kGitCleanReason = "git clean -f (deletes untracked files)";

// The working-tree rules for git (reset --hard, clean -f, checkout/switch over changed files,
// restore of the working tree) on a lower-case command text.
[[nodiscard]] std::optional<std::string_view> git_destructive_reason(std::string_view lower);

// True when a git command may delete untracked files. `args` are the words after the program
// name, as written or with their quotes removed (quote characters and backslashes are dropped
// before comparing; a word with '$' or '`' is only known at run time). The subcommand, after the
// global options, is clean, an alias made on the line (`-c alias.x=...`) that runs clean or a
// shell, or a word known only at run time; and no dry run is certain: -n or --dry-run, not undone
// by a later --no-dry-run, with no option the reading does not know in front of it. Whether a
// clean without -f goes ahead depends on clean.requireForce in configuration the text does not
// show (the repository's, the user's, the environment's), so it counts as well; so does -i.
[[nodiscard]] bool git_command_cleans(std::span<const std::string_view> args);

// True when a git argument looks like a file path rather than a branch or commit name.
[[nodiscard]] bool git_operand_looks_like_pathspec(std::string_view word);

// True when a deletion operand names a build or cache directory (node_modules, dist/, ...).
[[nodiscard]] bool is_artifact_target(std::string_view operand);

struct RmFlags {
  bool recursive = false;
  bool force = false;

  friend bool operator==(const RmFlags&, const RmFlags&) = default;
};

// The recursive and force flags of an rm-like command (its first word is the command). Options
// count wherever they stand in the command, as GNU tools permute them, up to "--"; the command
// ends at the first line feed, ";", "&&", "||" or "|" outside quotes. Long options count by their
// letters, so --force also reads as recursive.
[[nodiscard]] RmFlags rm_flags(std::string_view command);

// The command without its shell comments; everything else, line feeds included, unchanged.
[[nodiscard]] std::string strip_bash_comments(std::string_view command);

}  // namespace vintrel::tools::bash
