#include "app/kernel_host/guards/deletion_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/kernel_host/guards/approval_risk.h"
#include "app/kernel_host/guards/shell_words.h"
#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/capabilities/tools/bash/destructive.h"
#include "engine/capabilities/tools/bash/shell_policy.h"
#include "engine/toolkit/text.h"

namespace kelvane::approval_risk {
namespace {

namespace bash = vintrel::tools::bash;
using shell_words::is_one_of;

constexpr std::string_view kCatastrophicPrograms[] = {"rm", "shred", "rmdir",     "unlink",
                                                      "rd", "del",   "rmdir.exe", "remove-item"};
constexpr std::string_view kRootOrHomeTargets[] = {"~",       "/*",      "~/*",      "$HOME",
                                                   "${HOME}", "$HOME/*", "${HOME}/*"};
// Reserved words that may stand before the first command of a loop's or a condition's body.
constexpr std::string_view kLeadingReservedWords[] = {"!",  "{",    "(",    "do",    "then",
                                                      "if", "elif", "else", "while", "until"};
// Programs that only ever take files away, and those that change the folder a line works in.
constexpr std::string_view kRemovingPrograms[] = {"rm", "rmdir", "unlink", "shred"};
constexpr std::string_view kFolderChangingPrograms[] = {"cd", "pushd", "popd"};
// Bytes the shell would expand or take away in an operand, so that it names something else than
// its text.
constexpr std::string_view kShellExpandedBytes = "$`*?[{~\\";

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One simple command with its wrappers skipped: the program (lower case) and its targets, the
// operands that do not begin with '-', quote characters removed from both ends.
struct SimpleCommand {
  std::string program;
  std::vector<std::string> targets;
};

SimpleCommand simple_command_at(std::span<const std::string> words, std::size_t index) {
  SimpleCommand simple{
      vintrel::text::ascii_lower(strip_quotes(bash::bare_command_word(words[index]))), {}};
  for (std::size_t i = index + 1; i < words.size(); ++i) {
    if (words[i].starts_with('-')) continue;
    simple.targets.emplace_back(strip_quotes(words[i]));
  }
  return simple;
}

// Every reading of one simple command: the engine's wrapper skipping knows the options of sudo,
// nice and the like, the guards' skipping knows `sh -c`, npx and `npm exec`. A segment whose two
// readings name different programs is judged under both, so neither skipping hides a deletion the
// other would see.
std::vector<SimpleCommand> readings_of(std::string_view segment) {
  std::vector<SimpleCommand> readings;
  std::vector<std::string> words = shell_words::split_words(segment);
  // The command of a loop's or a condition's body (`for f in *; do rm "$f"; done`) is a command.
  std::size_t body = 0;
  while (body < words.size() && is_one_of(words[body], kLeadingReservedWords)) ++body;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(body));
  if (!words.empty()) {
    const std::size_t opened = words[0].find_first_not_of("({");
    if (opened != std::string::npos) words[0].erase(0, opened);
  }
  const auto engine_index = bash::command_word_index(words);
  if (engine_index) readings.push_back(simple_command_at(words, *engine_index));
  const std::size_t guard_index = words.size() - shell_words::strip_command_wrappers(words).size();
  if (guard_index < words.size() && guard_index != engine_index) {
    readings.push_back(simple_command_at(words, guard_index));
  }
  return readings;
}

// The simple commands of the line, a command sent to the background ending one as well.
std::vector<std::string> segments_of(std::string_view command) {
  std::vector<std::string> segments;
  for (const std::string& segment : split_segments(command)) {
    for (std::string& piece : bash::split_background(segment)) {
      if (piece.find_first_not_of(" \t") != std::string::npos) segments.push_back(std::move(piece));
    }
  }
  return segments;
}

std::vector<SimpleCommand> simple_commands(std::string_view command) {
  std::vector<SimpleCommand> commands;
  for (const std::string& segment : segments_of(command)) {
    for (SimpleCommand& reading : readings_of(segment)) commands.push_back(std::move(reading));
  }
  return commands;
}

bool is_removing_program(std::string_view program) {
  return is_one_of(program, kRemovingPrograms);
}

// True when no simple command of the line can create, link or move a file, nor change the folder
// the others start from: each only reads and prints, or only removes. Only then does a folder
// that is in place now stay what it is until the line's deletions reach it, wherever they stand
// on the line and however its commands are run (in sequence, in the background, in a loop).
bool line_creates_nothing(std::string_view command) {
  for (const std::string& segment : segments_of(command)) {
    const std::vector<SimpleCommand> readings = readings_of(segment);
    const bool removes = !readings.empty() &&
                         std::all_of(readings.begin(), readings.end(), [](const SimpleCommand& c) {
                           return is_removing_program(c.program);
                         });
    if (removes) continue;
    const bool moves = std::any_of(readings.begin(), readings.end(), [](const SimpleCommand& c) {
      return is_one_of(c.program, kFolderChangingPrograms);
    });
    if (moves || !bash::is_parallel_safe_command(segment)) return false;
  }
  return true;
}

// Where the deletions of a command line are judged on disk.
struct Place {
  std::span<const std::filesystem::path> roots;  // none: the working folder is the workspace
  const std::filesystem::path& working_dir;      // where relative operands start
  bool settled;                                  // `line_creates_nothing`
};

bool is_absolute_form(std::string_view target) {
  if (target.starts_with('/') || target.starts_with('\\') || target.starts_with('~')) return true;
  return target.size() >= 2 && is_ascii_letter(target[0]) && target[1] == ':';
}

bool is_drive_form(std::string_view target) {
  return target.size() >= 2 && is_ascii_letter(target[0]) && target[1] == ':';
}

// True when `path` is `root` or lies below it, compared name by name.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty name after a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The target resolved through the links of its nearest existing parent, the rest of it resolved
// by the text; none when no parent exists.
std::optional<std::filesystem::path> resolve_existing(const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::path existing = target;
  while (!std::filesystem::exists(existing, error)) {
    if (!existing.has_relative_path()) return std::nullopt;
    existing = existing.parent_path();
  }
  std::filesystem::path resolved = std::filesystem::weakly_canonical(target, error);
  if (error) return std::nullopt;
  return resolved;
}

// The canonical folder of each root; the working folder when there are none.
std::vector<std::filesystem::path> canonical_roots(const Place& place) {
  std::vector<std::filesystem::path> out;
  const auto add = [&out](const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(root, error);
    if (!error) out.push_back(std::move(canonical));
  };
  for (const std::filesystem::path& root : place.roots) add(root);
  if (place.roots.empty() && !place.working_dir.empty()) add(place.working_dir);
  return out;
}

// True when a build-folder operand may be deleted unasked: it names a build folder and is one,
// now and when the deletion reaches it. It exists, is a real folder and not a link (rm follows a
// link written with a trailing '/', and empties what it leads to), it resolves to a place inside
// the workspace, and nothing else on the line can put something else there.
bool is_artifact_in_place(std::string_view target, const Place& place) {
  if (!place.settled || !bash::is_artifact_target(target)) return false;
  std::string_view bare = strip_quotes(target);
  while (bare.size() > 1 && bare.ends_with('/')) bare.remove_suffix(1);
  if (bare.empty() || bare.find_first_of(kShellExpandedBytes) != std::string_view::npos) {
    return false;
  }
  std::filesystem::path path(bare);
  if (path.is_relative()) {
    if (place.working_dir.empty()) return false;
    path = place.working_dir / path;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  if (error) return false;
  const std::vector<std::filesystem::path> roots = canonical_roots(place);
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::filesystem::path& root) { return lies_under(real, root); });
}

bool has_unguarded_deletion(std::string_view command, std::optional<Place> place) {
  for (const SimpleCommand& simple : simple_commands(command)) {
    const auto& targets = simple.targets;
    if (simple.program == "rm" || simple.program == "shred" || simple.program == "unlink") {
      if (std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
            return place ? !is_artifact_in_place(target, *place)
                         : !bash::is_artifact_target(target);
          })) {
        return true;
      }
    } else if (simple.program == "rmdir") {
      if (!targets.empty()) return true;
    } else if (simple.program == "mv" || simple.program == "move") {
      const std::span<const std::filesystem::path> roots =
          place ? place->roots : std::span<const std::filesystem::path>();
      if (std::any_of(targets.begin(), targets.end(), [roots](const std::string& target) {
            return dest_escapes_workspace_with_roots(target, roots);
          })) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool target_is_root_or_home(std::string_view target) {
  std::string_view bare = strip_quotes(target);
  while (bare.ends_with('/')) bare.remove_suffix(1);
  if (bare.empty() || is_one_of(bare, kRootOrHomeTargets)) return true;
  if (vintrel::text::ascii_iequals(bare, "%USERPROFILE%")) return true;
  // A drive root: "C:", "C:\" or "C:/" (the last already trimmed).
  return bare.size() >= 2 && bare.size() <= 3 && is_ascii_letter(bare[0]) && bare[1] == ':';
}

bool dest_escapes_lexically(std::string_view target) {
  std::size_t start = 0;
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
    if (std::any_of(simple.targets.begin(), simple.targets.end(),
                    [](const std::string& target) { return target_is_root_or_home(target); })) {
      return true;
    }
  }
  return false;
}

bool dest_escapes_workspace_with_roots(std::string_view target,
                                       std::span<const std::filesystem::path> roots) {
  const std::string_view bare = strip_quotes(target);
  if (bare.empty()) return false;
  const bool absolute = is_absolute_form(bare);
  if (!absolute) return dest_escapes_lexically(bare);
  if (roots.empty() || bare.starts_with('~')) return true;
  // A drive path names nothing this host can resolve, so it cannot be shown to stay inside.
  if (is_drive_form(bare) || !std::filesystem::path(bare).is_absolute()) return true;
  const auto resolved = resolve_existing(std::filesystem::path(bare));
  if (!resolved) return true;
  return std::none_of(roots.begin(), roots.end(), [&](const std::filesystem::path& root) {
    std::error_code error;
    const std::filesystem::path canonical_root = std::filesystem::weakly_canonical(root, error);
    return lies_under(*resolved, error ? root.lexically_normal() : canonical_root);
  });
}

bool command_has_unguarded_deletion(std::string_view command) {
  return has_unguarded_deletion(command, std::nullopt);
}

bool command_has_unguarded_deletion_with_roots(std::string_view command,
                                               std::span<const std::filesystem::path> roots,
                                               const std::filesystem::path& working_dir) {
  return has_unguarded_deletion(command, Place{roots, working_dir, line_creates_nothing(command)});
}

}  // namespace kelvane::approval_risk
