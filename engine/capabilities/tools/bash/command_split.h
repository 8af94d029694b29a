// Shell-text helpers for reading a command line without running it: joining continued lines,
// cutting the line into command segments and words, finding the command word behind wrappers
// such as sudo or timeout, and stripping quotes.
//
// Nothing here is a shell parser. The helpers follow the shell's quoting closely enough to tell
// which word is the command and which words are its operands, and they never fail: unbalanced
// quotes simply run to the end of the text.
//
//   for (const std::string& segment : split_segments(join_continuations(command))) {
//     std::vector<std::string> words = shell_words(segment);
//     if (auto index = command_word_index(words)) {
//       if (bare_command_word(words[*index]) == "rm") ...
//     }
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::tools::bash {

// The command with every backslash-newline pair (also backslash, carriage return, line feed)
// removed and surrounding white space trimmed.
[[nodiscard]] std::string join_continuations(std::string_view command);

// Cuts a command line into segments at line feeds, ";", "&&", "||" and "|" outside quotes (the
// separators are dropped; ">|" stays one redirection). Segments keep their white space; the last
// one is returned even when empty.
[[nodiscard]] std::vector<std::string> split_segments(std::string_view command);

// Cuts one segment at each '&' outside quotes that sends the command before it to the
// background, so that the command after it is a command of its own (`sleep 1 & rm -rf src`).
// "&&" and the '&' of a redirection (">&", "<&", "&>", "|&") do not cut. Pieces keep their white
// space; a segment without such an '&' is returned whole.
[[nodiscard]] std::vector<std::string> split_background(std::string_view segment);

// The words of one segment. Quotes stay in the words (see `unquote`); a backslash outside quotes
// is dropped and takes the next character literally; "<", ">" and ">>" are words of their own and
// a descriptor number right before them ("2>") is dropped.
[[nodiscard]] std::vector<std::string> shell_words(std::string_view segment);

// The word without one pair of matching outer quotes; any other word unchanged.
[[nodiscard]] std::string_view unquote(std::string_view word);

// The command name a word runs: unquoted, its last "/" component, without leading backslashes.
[[nodiscard]] std::string_view bare_command_word(std::string_view word);

// True when the text holds a dollar sign or a backtick, i.e. part of it is only known at run time.
[[nodiscard]] bool is_dynamic(std::string_view text);

// The index of the command word of one segment's words: leading options and environment
// assignments are skipped, and so is every wrapper (sudo, env, timeout, nohup, ...) together with
// its own options and arguments, so that `sudo -u root rm f` gives the index of rm. None when the
// words hold no command.
[[nodiscard]] std::optional<std::size_t> command_word_index(std::span<const std::string> words);

// True when `name` (a bare command name) is a wrapper that runs the command after it.
[[nodiscard]] bool is_wrapper_command(std::string_view name);

// `words[wrapper_index]` is a wrapper: the index of the command it runs, after the wrapper's own
// options, option values, environment assignments, fixed arguments (the duration of timeout, the
// new root of chroot) and any further wrappers. `words.size()` when the words run out first.
// Words are compared after `unquote`.
[[nodiscard]] std::size_t wrapped_command_index(std::span<const std::string_view> words,
                                                std::size_t wrapper_index);

// The byte length of the Unicode white-space character at `pos`, or 0 when there is none.
[[nodiscard]] std::size_t white_space_at(std::string_view text, std::size_t pos);

// The maximal runs of non-white-space characters (Unicode white space) of the text.
[[nodiscard]] std::vector<std::string_view> white_space_words(std::string_view text);

}  // namespace vintrel::tools::bash
