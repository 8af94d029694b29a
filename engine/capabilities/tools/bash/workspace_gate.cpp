/*
 * Works out from a command line's text which paths it would overwrite or remove, without running
 * or expanding anything. `destructive_targets_sensitive` chains the steps: `bash_command` takes
 * the command out of the JSON arguments, `scan_destructive_bash` collects its targets, and each
 * target is put to `SensitivePaths`. The scan passes over the segments twice, once for
 * redirections and once for destructive commands, and merges both finds. Doubt travels upwards:
 * one path known only at run time makes the whole scan `Unresolved`, which counts as sensitive.
 */
#include "engine/capabilities/tools/bash/workspace_gate.h"

#include <algorithm>
#include <array>

#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools::bash {
namespace {

constexpr std::array<std::string_view, 8> kDestructiveCommands = {"rm", "rmdir", "unlink",   "mv",
                                                                  "cp", "shred", "truncate", "dd"};

// Matched exactly against the unquoted target; writing to one of these replaces no file.
constexpr std::array<std::string_view, 3> kHarmlessRedirectTargets = {"/dev/null", "/dev/stdout",
                                                                      "/dev/stderr"};

constexpr std::string_view kTargetDirectoryOption = "--target-directory";

bool is_destructive_command(std::string_view name) {
  return std::find(kDestructiveCommands.begin(), kDestructiveCommands.end(), name) !=
         kDestructiveCommands.end();
}

// Tested on the word before unquoting, so a quoted ">" still counts as an operand.
bool is_redirect_word(std::string_view word) {
  return word == "<" || word == ">" || word == ">>";
}

// A form such as "~name/x" is not recognised here and counts as relative, so together with a cd it
// makes the scan `Unresolved`.
bool is_absolute_as_written(std::string_view path) {
  return path.starts_with('/') || path == "~" || path.starts_with("~/");
}

// The paths one destructive command (its words from the command word on) destroys.
struct SegmentTargets {
  std::vector<std::string> paths{};
  // When set, `paths` is left empty even if some operands were readable, so callers test this flag
  // before the paths.
  bool dynamic = false;
};

// dd names its output in an operand, not by position: in "dd if=a of=b" the word "of=b" loses its
// three leading characters and gives "b". Without an of= operand dd writes to standard output, so
// the result is empty.
SegmentTargets dd_targets(std::span<const std::string> words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = unquote(words[i]);
    if (!word.starts_with("of=")) continue;
    const std::string_view target = word.substr(3);
    if (is_dynamic(target)) return {.paths = {}, .dynamic = true};
    if (target.empty()) return {};
    return {.paths = {std::string(target)}};
  }
  return {};
}

// Sorts the words after the command name into operands and an optional target directory, then
// decides which of them are destroyed. "mv a b" gives a and b, since the source vanishes too; "cp
// a b c" gives only c; "cp -t out a b" gives only out.
SegmentTargets operand_targets(std::string_view command, std::span<const std::string> words) {
  std::vector<std::string> operands;
  std::optional<std::string> target_directory;
  bool options_ended = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    // The file after a redirection is no operand; `redirect_write_targets` reports it.
    if (is_redirect_word(words[i])) break;
    const std::string_view word = unquote(words[i]);
    std::optional<std::string_view> directory;
    if (!options_ended && word == "--") {
      // Everything after "--" is an operand, even a name starting with "-".
      options_ended = true;
      continue;
    }
    // The separate form takes the next word as its value and steps over it, so the directory is
    // not read again as an operand. Matching the exact spelling here also guarantees that the next
    // branch finds a character after the long option to compare with "=".
    if (!options_ended && (word == kTargetDirectoryOption || word == "-t")) {
      if (i + 1 < words.size()) directory = unquote(words[++i]);
    } else if (!options_ended && word.starts_with(kTargetDirectoryOption) &&
               word[kTargetDirectoryOption.size()] == '=') {
      directory = word.substr(kTargetDirectoryOption.size() + 1);
    } else if (!options_ended && word.starts_with("-t") && word.size() > 2) {
      directory = word.substr(2);
    } else if (!options_ended && word.starts_with('-')) {
      continue;
    } else {
      // This runs before the command is looked at, so a computed source makes cp dynamic as well:
      // "cp $src out" does not yield out.
      if (is_dynamic(word)) return {.paths = {}, .dynamic = true};
      if (!word.empty()) operands.emplace_back(word);
      continue;
    }
    if (directory) {
      if (is_dynamic(*directory)) return {.paths = {}, .dynamic = true};
      if (!directory->empty()) target_directory = std::string(*directory);
    }
  }

  SegmentTargets targets;
  // cp leaves its sources alone, so only the destination counts: the target directory if one was
  // given, otherwise the last operand.
  if (command == "cp") {
    if (target_directory) {
      targets.paths.push_back(std::move(*target_directory));
    } else if (!operands.empty()) {
      targets.paths.push_back(std::move(operands.back()));
    }
    return targets;
  }
  targets.paths = std::move(operands);
  if (target_directory) targets.paths.push_back(std::move(*target_directory));
  return targets;
}

}  // namespace

// Counts the "command" keys while parsing, because the finished object holds just one entry per
// key and would hide a repetition. {"command":"ls","command":"rm x"} counts two and gives none, so
// the scan never judges one of two competing commands.
std::optional<std::string> bash_command(std::string_view arguments) {
  std::size_t command_keys = 0;
  bool too_deep = false;
  // Read into the library's sorted type: the ordered one inserts each key by a linear search,
  // which makes one object of many members quadratic to read. Only the command is kept.
  using SortedJson = nlohmann::json;
  const auto count_command_keys = [&](int depth, SortedJson::parse_event_t event,
                                      SortedJson& parsed) {
    // Depth 1 means a key of the outermost object; a "command" inside a nested value is not
    // counted.
    if (event == SortedJson::parse_event_t::key && depth == 1 && parsed == "command") {
      ++command_keys;
    }
    const bool opens = event == SortedJson::parse_event_t::object_start ||
                       event == SortedJson::parse_event_t::array_start;
    // Deeper values are not built (the library would recurse through them), and the call is not
    // read.
    if (opens && static_cast<std::size_t>(depth) >= json::kMaxDepth) {
      // Returning false only drops this value and parsing goes on, so the flag is what makes the
      // whole call unreadable afterwards.
      too_deep = true;
      return false;
    }
    return true;
  };
  SortedJson value;
  try {
    // With exceptions turned off, a syntax error comes back as a discarded value, tested below.
    value = SortedJson::parse(arguments, count_command_keys, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (too_deep || value.is_discarded()) return std::nullopt;
  if (value.is_array()) {
    if (value.size() == 1 && value[0].is_string()) return value[0].get<std::string>();
    return std::nullopt;
  }
  if (!value.is_object() || command_keys != 1) return std::nullopt;
  const auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return std::nullopt;
  return command->get<std::string>();
}

// Gives up on the whole list at the first computed target, even if earlier ones were readable, so
// a caller never takes a partial list for a complete one.
std::optional<std::vector<std::string>> redirect_write_targets(std::string_view command) {
  std::vector<std::string> targets;
  for (const std::string& segment : split_segments(join_continuations(command))) {
    const std::vector<std::string> words = shell_words(utf8::trim(segment));
    if (words.empty()) continue;

    std::size_t start = 0;
    if (const auto index = command_word_index(words)) {
      const std::string_view name = bare_command_word(words[*index]);
      // Inside [[ ]] and (( )) a ">" compares; it redirects nothing.
      if (name == "[[" || name == "((") {
        const std::string_view closing = name == "[[" ? "]]" : "))";
        // In "[[ a > b ]] > log" the closing word has index 4, so reading starts at 5 and only log
        // is reported. A segment without the closing word is treated as comparison throughout and
        // skipped.
        const auto close =
            std::find_if(words.begin() + static_cast<std::ptrdiff_t>(*index) + 1, words.end(),
                         [&](const std::string& w) { return unquote(w) == closing; });
        if (close == words.end()) continue;
        start = static_cast<std::size_t>(close - words.begin()) + 1;
      }
    }

    for (std::size_t i = start; i < words.size(); ++i) {
      // A redirection sign at the very end has no target and is passed over. Otherwise the index
      // moves onto the target, so that word is not tested as a sign itself.
      if ((words[i] != ">" && words[i] != ">>") || i + 1 >= words.size()) continue;
      const std::string_view target = unquote(words[++i]);
      if (is_dynamic(target)) return std::nullopt;
      // A target beginning with "&" names a descriptor, as in ">&2", not a file.
      if (target.empty() || target.starts_with('&') ||
          std::find(kHarmlessRedirectTargets.begin(), kHarmlessRedirectTargets.end(), target) !=
              kHarmlessRedirectTargets.end()) {
        continue;
      }
      targets.emplace_back(target);
    }
  }
  return targets;
}

// `touched` records that something is destroyed, `dynamic` that some path is unknown, and
// `changes_directory` that relative paths may have lost their base. The three together choose the
// form of the answer at the end.
DestructiveScan scan_destructive_bash(std::string_view command) {
  const std::string joined = join_continuations(command);
  if (joined.empty()) return DestructiveScan::NoTargets{};

  bool dynamic = false;
  bool touched = false;
  bool changes_directory = false;
  std::vector<std::string> targets;
  if (auto redirects = redirect_write_targets(joined)) {
    if (!redirects->empty()) {
      targets = std::move(*redirects);
      touched = true;
    }
  } else {
    // No list means a computed target, so something is destroyed but its path is unknown.
    dynamic = true;
    touched = true;
  }

  for (const std::string& segment : split_segments(joined)) {
    const std::vector<std::string> words = shell_words(utf8::trim(segment));
    const auto index = command_word_index(words);
    if (!index) continue;
    const std::string_view name = bare_command_word(words[*index]);
    if (name == "cd") {
      // The position of the cd does not matter: "rm a && cd b" is `Unresolved` too, because a is
      // relative and the line holds a cd.
      changes_directory = true;
      continue;
    }
    if (!is_destructive_command(name)) continue;

    // Starts at the command word, so element 0 is the name and the target readers begin at 1. The
    // span and `name` refer into `words`, while the paths found are copies that outlive this pass.
    const std::span<const std::string> command_words =
        std::span<const std::string>(words).subspan(*index);
    SegmentTargets found =
        name == "dd" ? dd_targets(command_words) : operand_targets(name, command_words);
    if (found.dynamic) {
      dynamic = true;
      touched = true;
    } else if (!found.paths.empty()) {
      targets.insert(targets.end(), std::make_move_iterator(found.paths.begin()),
                     std::make_move_iterator(found.paths.end()));
      touched = true;
    }
  }

  if (!touched) return DestructiveScan::NoTargets{};
  // Absolute and home paths mean the same after a cd: "cd x && rm /tmp/a" still gives /tmp/a,
  // whereas "cd x && rm a" gives `Unresolved` with `dynamic` false.
  if (changes_directory &&
      std::any_of(targets.begin(), targets.end(), [](const std::string& target) {
        return !is_absolute_as_written(unquote(utf8::trim(target)));
      })) {
    return DestructiveScan::Unresolved{.dynamic = dynamic};
  }
  // One unknown path outweighs the known ones: "rm a; rm $b" drops a and answers `Unresolved`. The
  // `Targets` form therefore always holds at least one path, and a complete list.
  if (dynamic || targets.empty()) return DestructiveScan::Unresolved{.dynamic = dynamic};
  return DestructiveScan::Targets{std::move(targets)};
}

bool destructive_targets_sensitive(const SensitivePaths& sensitive, std::string_view arguments) {
  const std::optional<std::string> command = bash_command(arguments);
  if (!command) return false;
  const DestructiveScan scan = scan_destructive_bash(*command);
  // A path the text does not tell may be any path, a sensitive one included.
  if (scan.is<DestructiveScan::Unresolved>()) return true;
  const auto* targets = scan.get_if<DestructiveScan::Targets>();
  if (targets == nullptr) return false;
  return std::any_of(targets->paths.begin(), targets->paths.end(),
                     [&](const std::string& path) { return sensitive.path_is_sensitive(path); });
}

}  // namespace vintrel::tools::bash
