/*
 * Judges whether a shell command line may delete files and builds a running agent's permission
 * tests on that judgement. A call's JSON gives the command, which is split into segments; in each
 * segment the substitutions are judged first, then its own words. `deletes` and `words_delete`
 * call each other for scripts inside scripts and pass on a depth that ends the recursion. Doubt
 * leans towards deleting, as with unreadable arguments or a command word known only at run time.
 */
#include "app/agent_runtime/run_predicates.h"

#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/capabilities/tools/bash/destructive.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace kelvane::agent_runtime {
namespace {

namespace bash = vintrel::tools::bash;
using session_settings::PermissionMode;

// Past this depth of nested scripts the text is treated as deleting: it is not read further.
constexpr int kMaxNesting = 8;

// Entries stay in lower case, because `command_name` lower-cases the word before the exact
// comparison; one with a capital would never match.
constexpr std::array<std::string_view, 14> kDeletingPrograms = {
    "rm",  "rd",    "rmdir", "shred", "unlink",    "remove-item", "ri",
    "del", "erase", "srm",   "trash", "trash-put", "rimraf",      "wipe"};
constexpr std::array<std::string_view, 7> kShells = {"sh",  "bash", "zsh", "dash",
                                                     "ksh", "ash",  "fish"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

std::string command_name(std::string_view word) {
  return vintrel::text::ascii_lower(bash::bare_command_word(word));
}

// Declared ahead because `words_delete` hands nested scripts back to it.
bool deletes(std::string_view command, int depth);

// True when the words run a deleting program, or a git clean that deletes.
bool runs_deletion(std::span<const std::string> words) {
  if (words.empty()) return false;
  const std::string name = command_name(words[0]);
  if (is_one_of(name, kDeletingPrograms)) return true;
  if (name != "git") return false;
  const std::vector<std::string_view> args(words.begin() + 1, words.end());
  return bash::git_command_cleans(args);
}

// The texts of "$(...)" and "`...`" in a segment: what they run counts as much as the segment.
std::vector<std::string> substitutions(std::string_view segment) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '`') {
      const std::size_t end = segment.find('`', i + 1);
      // An unclosed backtick yields everything up to the end, so that text is judged too. In "echo
      // `rm a`" the ticks stand at 5 and 10, and the piece is the 4 characters from 6.
      found.emplace_back(segment.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
      if (end == std::string_view::npos) break;
      i = end;
    } else if (segment[i] == '$' && i + 1 < segment.size() && segment[i + 1] == '(') {
      int open = 1;
      std::size_t j = i + 2;
      for (; j < segment.size() && open > 0; ++j) {
        if (segment[j] == '(') ++open;
        if (segment[j] == ')') --open;
      }
      // The loop ends one past the closing parenthesis, hence the 3: for "$(rm a)" i is 0 and j
      // ends at 7, which gives 4 characters from position 2. Inner substitutions stay inside the
      // text and are opened when `deletes` reads it.
      found.emplace_back(segment.substr(i + 2, open == 0 ? j - i - 3 : std::string_view::npos));
      i = j == 0 ? i : j - 1;
    }
  }
  return found;
}

bool words_delete(const std::vector<std::string>& words, int depth) {
  const auto index = bash::command_word_index(words);
  if (!index) return false;
  const std::string& word = words[*index];
  // A command word known only when the line runs may be anything, a deleting program included.
  if (bash::is_dynamic(word)) return true;
  const std::string name = command_name(word);
  const std::span<const std::string> from_program(
      words.begin() + static_cast<std::ptrdiff_t>(*index), words.end());
  if (runs_deletion(from_program)) return true;
  const std::span<const std::string> rest = from_program.subspan(1);
  if (is_one_of(name, kShells)) {
    // Options may be bundled, so `bash -lc "rm a"` is recognised by the c in "-lc". The word after
    // that option is the script and alone decides the answer; with no word after it there is
    // nothing to run.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const std::string_view option = bash::unquote(rest[i]);
      if (option.size() < 2 || option[0] != '-' || option.find('c') == std::string_view::npos) {
        continue;
      }
      return i + 1 < rest.size() && deletes(bash::unquote(rest[i + 1]), depth + 1);
    }
    return false;
  }
  if (name == "eval") {
    std::string script;
    // eval joins its arguments with spaces before running them, so they are judged as one script:
    // `eval rm "-r x"` becomes "rm -r x ".
    for (const std::string& part : rest) script += std::string(bash::unquote(part)) + " ";
    return deletes(script, depth + 1);
  }
  if (name == "xargs" || name == "parallel") {
    // Options and their values may stand before the program, so every tail of the words is tried
    // instead of parsing them: for `xargs -n 1 rm` the third tail starts at rm. An argument that
    // merely equals a listed name matches too.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (runs_deletion(rest.subspan(i))) return true;
    }
    return false;
  }
  if (name == "find") {
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const std::string_view action = bash::unquote(rest[i]);
      if (action == "-delete") return true;
      if ((action == "-exec" || action == "-execdir" || action == "-ok" || action == "-okdir") &&
          runs_deletion(rest.subspan(i + 1))) {
        return true;
      }
    }
  }
  return false;
}

bool deletes(std::string_view command, int depth) {
  if (depth > kMaxNesting) return true;
  for (const std::string& line_segment : bash::split_segments(bash::join_continuations(command))) {
    for (const std::string& segment : bash::split_background(line_segment)) {
      // The outer program does not matter here: `echo $(rm a)` counts as deleting although echo
      // does not.
      for (const std::string& inner : substitutions(segment)) {
        if (deletes(inner, depth + 1)) return true;
      }
      if (words_delete(bash::shell_words(segment), depth)) return true;
    }
  }
  return false;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool is_delete_command(std::string_view command) {
  return deletes(command, 0);
}

bool is_delete_call(std::string_view tool, std::string_view arguments) {
  const std::string name = vintrel::text::ascii_lower(trimmed(tool));
  if (!vintrel::tools::is_command_shell_tool(name)) return false;
  auto parsed = vintrel::json::parse_strict(arguments);
  if (!parsed || !parsed->is_object()) return true;
  const auto command = parsed->find("command");
  if (command == parsed->end() || !command->is_string()) return true;
  return is_delete_command(command->get<std::string>());
}

RunPredicates run_predicates(std::shared_ptr<const SharedPermission> permission) {
  RunPredicates predicates;
  // Both closures share ownership of the permission object and read the mode at each call, so a
  // mode set later applies to the next tool call without new predicates. The mode is tested first,
  // so arguments are parsed only in the auto mode.
  predicates.auto_approve_allows = [permission](std::string_view tool, std::string_view arguments) {
    return permission->get() == PermissionMode::Auto && !is_delete_call(tool, arguments);
  };
  predicates.confirm_required = [permission] {
    return permission->get() == PermissionMode::Manual;
  };
  return predicates;
}

}  // namespace kelvane::agent_runtime
