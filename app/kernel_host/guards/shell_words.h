// Reading a shell command line the way the host's guards do: cut it into simple commands, cut a
// simple command into words, skip the wrappers in front of the real program (env assignments,
// sudo, env, timeout, `sh -c`, `npx`, `npm exec`, ...) and name the program.
//
// Plain text work: quoting is not taken into account when cutting, so a separator inside quotes
// cuts too. That errs towards seeing more commands, never fewer, which is the safe side for every
// guard built on it.
//
//   for (const std::string& segment : split_segments("cd web && npx open index.html")) {
//     SimpleCommand simple = simple_command(segment);
//     simple.program;    // "cd", then "open"
//     simple.arguments;  // {"web"}, then {"index.html"}
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::shell_words {

// Rounds of wrapper skipping before the remaining words are taken as they stand.
inline constexpr std::size_t kMaxWrapperRounds = 8;

// The simple commands of a command line: cut at line feeds and ';', then "&&", "||" and '|',
// each trimmed, empty ones dropped.
[[nodiscard]] std::vector<std::string> split_segments(std::string_view command);

// The word without the quote characters (" and ') at either end, however many.
[[nodiscard]] std::string_view strip_quotes(std::string_view word);

// The `command` string of a shell call's arguments, or none when they do not read as a JSON
// object (strictly: a repeated key counts as unreadable, as for the shell tool itself) holding a
// string there.
[[nodiscard]] std::optional<std::string> parse_bash_command(std::string_view arguments);

// Whether `word` is one of the words in `list` (compared exactly).
[[nodiscard]] bool is_one_of(std::string_view word, std::span<const std::string_view> list);

// The name a word runs, compared against program lists: quote characters removed from both ends,
// then the part after the last '/' or '\'. Case is kept.
[[nodiscard]] std::string_view command_program_name(std::string_view word);

// The words of a simple command after its leading wrappers: environment assignments, "sudo",
// "exec", "time", "bunx", "npx", "nohup", "command", "env" with its options and assignments,
// "timeout" with its options and duration, "sh"/"bash"/"zsh"/"dash" followed by "-c", and
// "npm"/"bun"/"pnpm"/"yarn" followed by "exec" or "dlx". At most `kMaxWrapperRounds` rounds.
[[nodiscard]] std::span<const std::string>
strip_command_wrappers(std::span<const std::string> words);

// The white-space separated words of a text (Unicode white space).
[[nodiscard]] std::vector<std::string> split_words(std::string_view text);

// One simple command with its wrappers skipped.
struct SimpleCommand {
  std::string program;                 // `command_program_name` of the first word; empty: none
  std::vector<std::string> arguments;  // the following words, quotes stripped from both ends
};

// `split_words`, `strip_command_wrappers`, then the program and arguments of what remains.
[[nodiscard]] SimpleCommand simple_command(std::string_view segment);

}  // namespace kelvane::shell_words
