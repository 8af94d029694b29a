/*
 * Turns command text into a program name and plain arguments in successive text passes: a line is
 * cut into segments, a segment into words, leading wrappers are dropped, and the first word left
 * is reduced to its program name. No state is kept between calls. Quote stripping, program naming
 * and wrapper skipping return views into what the caller passed in, so that text or word list must
 * outlive them, while segments, words and SimpleCommand own their strings.
 */
#include "app/kernel_host/guards/shell_words.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::shell_words {
namespace {

constexpr std::string_view kSingleWordWrappers[] = {"sudo", "exec",  "time",   "bunx",
                                                    "npx",  "nohup", "command"};
constexpr std::string_view kShells[] = {"sh", "bash", "zsh", "dash"};
constexpr std::string_view kPackageManagers[] = {"npm", "bun", "pnpm", "yarn"};
// These take the next word as their value; a joined form such as "--signal=KILL" is one word and
// is skipped like a plain option.
constexpr std::string_view kTimeoutValueOptions[] = {"-s", "-k", "--signal", "--kill-after"};

bool is_one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// "10", "2.5s", "1m": digits and '.' after one trailing unit letter is removed.
bool is_duration(std::string_view word) {
  // Only one unit letter is dropped, so "10ms" leaves "10m" and fails, and a lone "s" leaves
  // nothing and fails too.
  if (!word.empty() && std::string_view("smhd").find(word.back()) != std::string_view::npos) {
    word.remove_suffix(1);
  }
  return !word.empty() && std::all_of(word.begin(), word.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The number of words the wrapper at the front of `words` takes, or 0 when the front word is
// the program itself.
std::size_t wrapper_width(std::span<const std::string> words) {
  const std::string_view name = command_program_name(words.front());
  // A word made only of quotes, or ending in a path separator, has no name, and skipping stops
  // there.
  if (name.empty()) return 0;
  // The dash test keeps an option such as "--mode=x" from being read as an environment assignment.
  if (name.find('=') != std::string_view::npos && !name.starts_with('-')) return 1;
  if (is_one_of(name, kSingleWordWrappers)) return 1;
  if (name == "env") {
    std::size_t i = 1;
    // For "env -i A=1 node x" the loop passes "-i" and "A=1" and stops at "node", giving a width
    // of 3.
    while (i < words.size() &&
           (words[i].starts_with('-') || words[i].find('=') != std::string::npos)) {
      ++i;
    }
    return i;
  }
  if (name == "timeout") {
    std::size_t i = 1;
    while (i < words.size()) {
      if (is_one_of(words[i], kTimeoutValueOptions)) {
        // For "timeout -s KILL 10 rm x", "-s" moves i from 1 to 3, the duration moves it to 4, and
        // "rm" ends the loop.
        i += 2;
      } else if (words[i].starts_with('-') || is_duration(words[i])) {
        ++i;
      } else {
        break;
      }
    }
    // An option that lacks its value, as in "timeout -k", moves i to 3 with only 2 words; the
    // clamp keeps the caller's subspan within range.
    return std::min(i, words.size());
  }
  // Without "-c" the shell itself is the program, as in "bash run.sh". With it, the script's first
  // word comes next, and its opening quote is removed when it is named.
  if (is_one_of(name, kShells)) return words.size() > 1 && words[1] == "-c" ? 2 : 0;
  if (is_one_of(name, kPackageManagers)) {
    return words.size() > 1 && (words[1] == "exec" || words[1] == "dlx") ? 2 : 0;
  }
  return 0;
}

}  // namespace

bool is_one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::vector<std::string> split_segments(std::string_view command) {
  std::vector<std::string> pieces{std::string(command)};
  // Runs one pass over all pieces: the callback gives the separator's width at the current
  // position, or 0 for ordinary text. "a && b | c; d" becomes "a && b | c" and " d" in the first
  // pass, and a, b, c and d after the later ones.
  const auto cut = [&pieces](auto separator_width_at) {
    std::vector<std::string> next;
    for (const std::string& piece : pieces) {
      std::size_t start = 0;
      std::size_t at = 0;
      while (at < piece.size()) {
        const std::size_t width = separator_width_at(std::string_view(piece).substr(at));
        if (width == 0) {
          ++at;
          continue;
        }
        next.push_back(piece.substr(start, at - start));
        at += width;
        start = at;
      }
      next.push_back(piece.substr(start));
    }
    // The result is swapped in only after the loop, because the loop still reads the old pieces.
    pieces = std::move(next);
  };
  cut([](std::string_view rest) -> std::size_t {
    return rest.front() == '\n' || rest.front() == ';' ? 1 : 0;
  });
  for (std::string_view separator :
       {std::string_view("&&"), std::string_view("||"), std::string_view("|")}) {
    cut([separator](std::string_view rest) -> std::size_t {
      return rest.starts_with(separator) ? separator.size() : 0;
    });
  }
  std::vector<std::string> segments;
  for (const std::string& piece : pieces) {
    const std::string_view trimmed = vintrel::utf8::trim(piece);
    if (!trimmed.empty()) segments.emplace_back(trimmed);
  }
  return segments;
}

std::string_view strip_quotes(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  return word;
}

std::optional<std::string> parse_bash_command(std::string_view arguments) {
  auto value = vintrel::json::parse_strict(arguments);
  if (!value || !value->is_object()) return std::nullopt;
  const auto member = value->find("command");
  // A missing or non-string member ends here, before the typed read below.
  if (member == value->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::string_view command_program_name(std::string_view word) {
  const std::string_view bare = strip_quotes(word);
  const std::size_t separator = bare.find_last_of("/\\");
  return separator == std::string_view::npos ? bare : bare.substr(separator + 1);
}

std::span<const std::string> strip_command_wrappers(std::span<const std::string> words) {
  for (std::size_t round = 0; round < kMaxWrapperRounds && !words.empty(); ++round) {
    const std::size_t width = wrapper_width(words);
    if (width == 0) break;
    // Each width is at most the number of words left, so this stays in range and may leave an
    // empty span. "sudo env A=1 npm exec tsc" loses 1, 2 and 2 words and ends at "tsc".
    words = words.subspan(width);
  }
  return words;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view word : vintrel::tools::bash::white_space_words(text)) {
    words.emplace_back(word);
  }
  return words;
}

SimpleCommand simple_command(std::string_view segment) {
  // The span below points into this vector, so it must stay alive until the program and arguments
  // have been copied out.
  const std::vector<std::string> words = split_words(segment);
  const std::span<const std::string> rest = strip_command_wrappers(words);
  SimpleCommand simple;
  // A blank segment, or one holding nothing but wrappers, gives an empty program and no arguments.
  if (rest.empty()) return simple;
  simple.program = std::string(command_program_name(rest.front()));
  for (const std::string& word : rest.subspan(1)) {
    simple.arguments.emplace_back(strip_quotes(word));
  }
  return simple;
}

}  // namespace kelvane::shell_words
