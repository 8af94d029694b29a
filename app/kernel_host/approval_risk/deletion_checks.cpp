/*
 * Cuts the line into simple commands, reduces each to a lower-case program and its unquoted
 * operands, and lets the program choose the test for those operands. The checks keep no state and
 * judge the text alone: variables and wildcards are compared as written, not expanded. One
 * matching command is enough for a true answer, whatever the rest of the line does.
 */
#include "app/kernel_host/approval_risk/deletion_checks.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/approval_risk/approval_risk.h"
#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/capabilities/tools/bash/destructive.h"
#include "engine/kernel/text.h"

namespace kelvane::approval_risk {
namespace {

namespace bash = vintrel::tools::bash;

constexpr std::string_view kCatastrophicPrograms[] = {"rm", "shred", "rmdir",     "unlink",
                                                      "rd", "del",   "rmdir.exe", "remove-item"};
// Compared after trailing slashes are trimmed, so "~/" and "$HOME/" need no entry; "/" is absent
// because it trims to nothing.
constexpr std::string_view kRootOrHomeTargets[] = {"~",       "/*",      "~/*",      "$HOME",
                                                   "${HOME}", "$HOME/*", "${HOME}/*"};

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// One simple command with its wrappers skipped: the program (lower case) and its targets, the
// operands that do not begin with '-', quote characters removed from both ends.
struct SimpleCommand {
  std::string program;
  std::vector<std::string> targets;
};

// For "sudo rm -rf $HOME" the index passes over "sudo", "rm" becomes the program, "-rf" is dropped
// and "$HOME" is the one target. A segment without a command word adds no entry.
std::vector<SimpleCommand> simple_commands(std::string_view command) {
  std::vector<SimpleCommand> commands;
  for (const std::string& segment : split_segments(command)) {
    std::vector<std::string> words;
    for (std::string_view word : bash::white_space_words(segment)) words.emplace_back(word);
    const auto index = bash::command_word_index(words);
    if (!index) continue;
    SimpleCommand simple{
        vintrel::text::ascii_lower(strip_quotes(bash::bare_command_word(words[*index]))), {}};
    for (std::size_t i = *index + 1; i < words.size(); ++i) {
      if (words[i].starts_with('-')) continue;
      simple.targets.emplace_back(strip_quotes(words[i]));
    }
    commands.push_back(std::move(simple));
  }
  return commands;
}

// A text test for "/tmp", "\share", "~/x" and "C:\x"; the disk is not asked, and a letter followed
// by a colon is enough.
bool is_absolute_form(std::string_view target) {
  if (target.starts_with('/') || target.starts_with('\\') || target.starts_with('~')) return true;
  return target.size() >= 2 && is_ascii_letter(target[0]) && target[1] == ':';
}

// Without workspace roots every target that may leave the working folder escapes.
bool dest_escapes_without_roots(std::string_view target) {
  const std::string_view bare = strip_quotes(target);
  if (bare.empty()) return false;
  return is_absolute_form(bare) || dest_escapes_lexically(bare);
}

}  // namespace

bool target_is_root_or_home(std::string_view target) {
  std::string_view bare = strip_quotes(target);
  while (bare.ends_with('/')) bare.remove_suffix(1);
  // "/" and "//" have lost all their characters by now, so an empty rest stands for the root.
  if (bare.empty() || is_one_of(bare, kRootOrHomeTargets)) return true;
  // Windows variable names ignore case, hence the separate comparison; the list above is matched
  // exactly.
  if (vintrel::text::ascii_iequals(bare, "%USERPROFILE%")) return true;
  // A drive root: "C:", "C:\" or "C:/" (the last already trimmed).
  return bare.size() >= 2 && bare.size() <= 3 && is_ascii_letter(bare[0]) && bare[1] == ':';
}

bool dest_escapes_lexically(std::string_view target) {
  std::size_t start = 0;
  // Whole components are compared: "a/../b" gives "a", then "..", and is true, while "a..b" is one
  // component and false. Both slash kinds separate, and the last component ends at the text's end.
  while (start <= target.size()) {
    std::size_t end = target.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = target.size();
    if (target.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool command_is_catastrophic(std::string_view command) {
  for (const SimpleCommand& simple : simple_commands(command)) {
    if (!is_one_of(simple.program, kCatastrophicPrograms)) continue;
    // Without operands this is false, so a bare "rm" is not catastrophic.
    if (std::any_of(simple.targets.begin(), simple.targets.end(),
                    [](const std::string& target) { return target_is_root_or_home(target); })) {
      return true;
    }
  }
  return false;
}

bool command_has_unguarded_deletion(std::string_view command) {
  for (const SimpleCommand& simple : simple_commands(command)) {
    const auto& targets = simple.targets;
    if (simple.program == "rm" || simple.program == "shred" || simple.program == "unlink") {
      // One operand outside the build folders decides: "rm -rf dist notes.txt" is true because of
      // "notes.txt".
      if (std::any_of(targets.begin(), targets.end(), [](const std::string& target) {
            return !bash::is_artifact_target(target);
          })) {
        return true;
      }
    } else if (simple.program == "rmdir") {
      if (!targets.empty()) return true;
    } else if (simple.program == "mv" || simple.program == "move") {
      // Sources count as well as the destination: "mv a.txt ../b" and "mv ../b a.txt" are both
      // true.
      if (std::any_of(targets.begin(), targets.end(), [](const std::string& target) {
            return dest_escapes_without_roots(target);
          })) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace kelvane::approval_risk
