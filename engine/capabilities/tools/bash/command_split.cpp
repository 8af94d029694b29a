#include "engine/capabilities/tools/bash/command_split.h"

#include <algorithm>

#include "engine/capabilities/tools/bash/word_match.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools::bash {
namespace {

enum class Quote { None, Single, Double };

// How a wrapper's own arguments look, so that the command it runs can be found behind them.
struct WrapperSyntax {
  std::string_view name;
  // Short options that take their value from the next word when it is not attached ("-u root").
  std::string_view short_value_options;
  // Long options, each followed by a blank, that take their value from the next word when
  // written without "=".
  std::string_view long_value_options;
  // Plain arguments the wrapper reads before the command (the duration of timeout).
  std::size_t fixed_arguments;
};

constexpr std::string_view kSudoShortValues = "CDghpRrtTUu";
constexpr std::string_view kSudoLongValues =
    "--user --group --host --prompt --role --type --close-from --chdir --chroot --other-user "
    "--login-class --command-timeout ";

// env -S is not listed as taking a value: its value is itself the command line to run, so it is
// where the wrapped command starts.
constexpr WrapperSyntax kWrappers[] = {
    {"env", "uCP", "--unset --chdir ", 0},
    {"nice", "n", "--adjustment ", 0},
    {"nohup", "", "", 0},
    {"timeout", "sk", "--signal --kill-after ", 1},
    {"strace", "abeEIoOpPsSuUX", "--output --user --attach --string-limit ", 0},
    {"ionice", "cnpPu", "--class --classdata --pid --pgid --uid ", 0},
    {"taskset", "", "", 1},
    {"setsid", "", "", 0},
    {"screen", "cehpsStTX", "", 0},
    {"tmux", "cfLST", "", 0},
    {"script", "BcEIOT", "--command --log-io --log-in --log-out --log-timing ", 0},
    {"unshare", "GRSw", "--setuid --setgid --root --wd ", 0},
    {"nsenter", "GSt", "--target --setuid --setgid ", 0},
    {"chroot", "", "--userspec --groups ", 1},
    {"setarch", "", "", 1},
    {"linux32", "", "", 0},
    {"linux64", "", "", 0},
    {"command", "", "", 0},
    {"builtin", "", "", 0},
    {"exec", "a", "", 0},
    {"time", "fo", "--format --output ", 0},
    {"stdbuf", "ioe", "--input --output --error ", 0},
    {"chrt", "DPT", "--sched-runtime --sched-period --sched-deadline ", 1},
    {"sudo", kSudoShortValues, kSudoLongValues, 0},
    {"dzdo", kSudoShortValues, kSudoLongValues, 0},
    {"doas", "Cu", "", 0},
    {"pkexec", "", "--user ", 0},
    {"run0", "uDg",
     "--user --group --chdir --unit --property --description --slice --nice --setenv ", 0},
    {"pfexec", "", "", 0},
};

const WrapperSyntax* find_wrapper(std::string_view name) {
  for (const WrapperSyntax& wrapper : kWrappers) {
    if (wrapper.name == name) return &wrapper;
  }
  return nullptr;
}

// How many words an option word takes together with its value.
std::size_t option_width(const WrapperSyntax& wrapper, std::string_view option) {
  if (option.starts_with("--")) {
    if (option.find('=') != std::string_view::npos) return 1;
    const std::string_view list = wrapper.long_value_options;
    for (std::size_t at = list.find(option); at != std::string_view::npos;
         at = list.find(option, at + 1)) {
      const bool starts_entry = at == 0 || list[at - 1] == ' ';
      if (starts_entry && list.substr(at + option.size()).starts_with(' ')) return 2;
    }
    return 1;
  }
  for (std::size_t i = 1; i < option.size(); ++i) {
    if (wrapper.short_value_options.find(option[i]) == std::string_view::npos) continue;
    // The rest of the word is the value when there is a rest; else the next word is.
    return i + 1 == option.size() ? 2 : 1;
  }
  return 1;
}

bool is_decimal(std::string_view word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t offset) -> unsigned char {
    return pos + offset < text.size() ? static_cast<unsigned char>(text[pos + offset]) : 0;
  };
  const unsigned char lead = byte(0);
  if (lead == ' ' || (lead >= '\t' && lead <= '\r')) return 1;
  if (lead < 0x80) return 0;
  if (lead == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (lead == 0xE1) return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;  // U+1680
  if (lead == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;  // U+3000
  if (lead != 0xE2) return 0;
  const unsigned char second = byte(1);
  const unsigned char third = byte(2);
  if (second == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
    return (third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF ? 3
                                                                                               : 0;
  }
  return second == 0x81 && third == 0x9F ? 3 : 0;  // U+205F
}

std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t blank = white_space_at(text, pos);
    if (blank == 0) {
      if (start == std::string_view::npos) start = pos;
      ++pos;
      continue;
    }
    if (start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    }
    pos += blank;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::vector<std::string> split_background(std::string_view segment) {
  std::vector<std::string> pieces;
  std::string current;
  Quote quote = Quote::None;
  char previous = '\0';  // the previous character that was not white space
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    const char next = i + 1 < segment.size() ? segment[i + 1] : '\0';
    if (quote == Quote::None && c == '&' && next != '&' && next != '>' && previous != '&' &&
        previous != '>' && previous != '<' && previous != '|') {
      pieces.push_back(std::move(current));
      current.clear();
      previous = '\0';
      continue;
    }
    current.push_back(c);
    if (quote == Quote::None && c == '\\' && next != '\0') {
      current.push_back(next);
      previous = next;
      ++i;
      continue;
    }
    if (quote == Quote::Double && c == '\\' && next != '\0') {
      current.push_back(next);
      ++i;
      continue;
    }
    if (quote == Quote::None && (c == '\'' || c == '"')) {
      quote = c == '\'' ? Quote::Single : Quote::Double;
    } else if ((quote == Quote::Single && c == '\'') || (quote == Quote::Double && c == '"')) {
      quote = Quote::None;
    }
    if (white_space_at(segment, i) == 0) previous = c;
  }
  pieces.push_back(std::move(current));
  return pieces;
}

std::string join_continuations(std::string_view command) {
  std::string joined;
  joined.reserve(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\\') {
      if (command.substr(i + 1).starts_with("\r\n")) {
        i += 2;
        continue;
      }
      if (command.substr(i + 1).starts_with('\n')) {
        i += 1;
        continue;
      }
    }
    joined.push_back(command[i]);
  }
  return std::string(utf8::trim(joined));
}

std::vector<std::string> split_segments(std::string_view command) {
  std::vector<std::string> segments;
  std::string current;
  Quote quote = Quote::None;
  char previous = '\0';  // the previous character that was not white space
  const auto finish = [&] {
    segments.push_back(std::move(current));
    current.clear();
    previous = '\0';
  };
  for (std::size_t i = 0; i < command.size();) {
    const char c = command[i];
    if (quote != Quote::None) {
      current.push_back(c);
      if (quote == Quote::Double && c == '\\' && i + 1 < command.size()) {
        current.push_back(command[i + 1]);
        previous = command[i + 1];
        i += 2;
        continue;
      }
      if ((quote == Quote::Single && c == '\'') || (quote == Quote::Double && c == '"')) {
        quote = Quote::None;
      }
      previous = c;
      ++i;
      continue;
    }
    if (const std::size_t blank = white_space_at(command, i); blank > 0 && c != '\n') {
      current.append(command.substr(i, blank));
      i += blank;
      continue;
    }
    switch (c) {
    case '\n':
    case ';':
      finish();
      ++i;
      continue;
    case '&':
      if (i + 1 < command.size() && command[i + 1] == '&') {
        finish();
        i += 2;
        continue;
      }
      break;
    case '|':
      if (i + 1 < command.size() && command[i + 1] == '|') {
        finish();
        i += 2;
        continue;
      }
      if (previous == '>') {  // ">|" overwrites even with noclobber set: still a redirection
        previous = c;
        ++i;
        continue;
      }
      finish();
      ++i;
      continue;
    case '\\':
      current.push_back(c);
      if (i + 1 < command.size()) {
        current.push_back(command[i + 1]);
        previous = command[i + 1];
        i += 2;
      } else {
        previous = c;
        ++i;
      }
      continue;
    case '\'': quote = Quote::Single; break;
    case '"': quote = Quote::Double; break;
    default: break;
    }
    current.push_back(c);
    previous = c;
    ++i;
  }
  segments.push_back(std::move(current));
  return segments;
}

std::vector<std::string> shell_words(std::string_view segment) {
  std::vector<std::string> words;
  std::string current;
  Quote quote = Quote::None;
  const auto end_word = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < segment.size();) {
    const char c = segment[i];
    if (quote != Quote::None) {
      current.push_back(c);
      if (quote == Quote::Double && c == '\\' && i + 1 < segment.size()) {
        current.push_back(segment[i + 1]);
        i += 2;
        continue;
      }
      if ((quote == Quote::Single && c == '\'') || (quote == Quote::Double && c == '"')) {
        quote = Quote::None;
      }
      ++i;
      continue;
    }
    if (const std::size_t blank = white_space_at(segment, i); blank > 0) {
      end_word();
      i += blank;
      continue;
    }
    switch (c) {
    case '\'':
      quote = Quote::Single;
      current.push_back(c);
      ++i;
      continue;
    case '"':
      quote = Quote::Double;
      current.push_back(c);
      ++i;
      continue;
    case '\\':
      if (i + 1 < segment.size()) {
        current.push_back(segment[i + 1]);
        i += 2;
      } else {
        current.push_back(c);
        ++i;
      }
      continue;
    case '<':
    case '>': {
      // "2>" names a descriptor, not a word of the command.
      if (is_decimal(current)) current.clear();
      end_word();
      if (c == '>' && i + 1 < segment.size() && segment[i + 1] == '>') {
        words.emplace_back(">>");
        i += 2;
      } else {
        words.emplace_back(1, c);
        ++i;
      }
      continue;
    }
    default:
      current.push_back(c);
      ++i;
      continue;
    }
  }
  end_word();
  return words;
}

std::string_view unquote(std::string_view word) {
  if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"') &&
      word.back() == word.front()) {
    return word.substr(1, word.size() - 2);
  }
  return word;
}

std::string_view bare_command_word(std::string_view word) {
  std::string_view name = unquote(word);
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  while (name.starts_with('\\')) name.remove_prefix(1);
  return name;
}

bool is_dynamic(std::string_view text) {
  return text.find_first_of("$`") != std::string_view::npos;
}

bool is_wrapper_command(std::string_view name) {
  return find_wrapper(name) != nullptr;
}

std::size_t wrapped_command_index(std::span<const std::string_view> words,
                                  std::size_t wrapper_index) {
  const WrapperSyntax* wrapper = find_wrapper(bare_command_word(words[wrapper_index]));
  if (wrapper == nullptr) return wrapper_index;
  std::size_t arguments_left = wrapper->fixed_arguments;
  bool options_ended = false;
  std::size_t i = wrapper_index + 1;
  while (i < words.size()) {
    const std::string_view word = unquote(words[i]);
    if (!options_ended && word == "--") {
      options_ended = true;
      ++i;
      continue;
    }
    if (!options_ended && is_option(word)) {
      i += option_width(*wrapper, word);
      continue;
    }
    if (arguments_left > 0) {
      --arguments_left;
      ++i;
      continue;
    }
    if (const WrapperSyntax* inner = find_wrapper(bare_command_word(word))) {
      wrapper = inner;
      arguments_left = inner->fixed_arguments;
      options_ended = false;
      ++i;
      continue;
    }
    // Environment assignments given to env, sudo and the like.
    if (word.find('=') != std::string_view::npos) {
      ++i;
      continue;
    }
    return i;
  }
  return words.size();
}

std::optional<std::size_t> command_word_index(std::span<const std::string> words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  for (std::size_t i = 0; i < views.size(); ++i) {
    const std::string_view word = views[i];
    if (word.starts_with('-') || word.find('=') != std::string_view::npos) continue;
    if (is_wrapper_command(bare_command_word(word))) {
      const std::size_t index = wrapped_command_index(views, i);
      if (index >= views.size()) return std::nullopt;
      return index;
    }
    return i;
  }
  return std::nullopt;
}

}  // namespace vintrel::tools::bash
