/*
 * Decides whether a shell call consists of plain file operations inside the workspace roots. The
 * whole command is screened first, then cut into segments that are classified one by one against
 * the set of folders the shell might be in at that point. A single Unsafe segment refuses the
 * line, and at least one Approvable segment is needed to accept it. Folder changes widen the set
 * for the segments after them, so segments must be handled in order. Whatever is not recognised
 * counts as a refusal.
 */
#include "app/kernel_host/guards/workspace_file_op.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/guards/deletion_checks.h"
#include "app/kernel_host/guards/confirm_gate.h"
#include "app/kernel_host/guards/shell_words.h"
#include "engine/capabilities/tools/bash/destructive.h"

namespace kelvane::workspace_file_op {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileOperations[] = {"rm", "shred", "rmdir", "unlink", "mv", "move"};
constexpr std::string_view kFolderChanges[] = {"cd", "pushd"};

// More folders than this after a run of "cd"s: the line is too involved to grant unseen.
constexpr std::size_t kMaxFolders = 16;

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Shell syntax that this check does not follow: redirection, command substitution, variables,
// subshells and groups, background runs, escapes. ("&&" is cut by `split_segments`.)
bool has_unfollowed_syntax(std::string_view command) {
  // Each "&&" is blanked in a copy so that any '&' still left is a lone one: "cd a && rm b"
  // passes, while "rm a & rm b" is refused.
  std::string rest(command);
  for (std::size_t at = rest.find("&&"); at != std::string::npos; at = rest.find("&&", at)) {
    rest.replace(at, 2, "  ");
  }
  return rest.find_first_of("<>$`&(){}\\") != std::string::npos;
}

bool has_glob(std::string_view text) {
  return text.find_first_of("*?[]") != std::string::npos;
}

// A value after '=' is checked like an operand, so "--target-directory=out" depends on "out".
// Without '=', a path separator refuses the option, as in "-t/tmp", while "-rf" passes.
bool option_acceptable(std::string_view option, std::span<const fs::path> folders,
                       std::span<const fs::path> roots) {
  const std::size_t eq = option.find('=');
  if (eq != std::string_view::npos) {
    return operand_stays_in_workspace(option.substr(eq + 1), folders, roots);
  }
  return option.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

bool operand_stays_in_workspace(std::string_view operand, std::span<const fs::path> folders,
                                std::span<const fs::path> roots) {
  const std::string_view bare = shell_words::strip_quotes(operand);
  // The all_of below is true for an empty folder list, so that case has to be refused here.
  if (bare.empty() || folders.empty() || roots.empty()) return false;
  if (approval_risk::dest_escapes_workspace_with_roots(bare, {})) return false;  // /, ~, ..
  // Joining a folder with an absolute path discards the folder, so such operands must not reach
  // the join below.
  if (bare.front() == '/' || bare.front() == '\\' || bare.front() == '~') return false;
  // These spellings name the current folder as a whole or everything in it, not a particular
  // entry.
  if (bare == "./*" || bare == "./" || bare == "*" || bare == ".") return false;
  if (bare.find_first_of("$`") != std::string_view::npos || has_glob(bare)) return false;
  for (const auto& part : fs::path(std::string(bare))) {
    // Whole path components are compared: "sub/.git/config" is refused and ".gitignore" is not.
    // "a/../b" is refused even though it would end up inside.
    if (part == ".git" || part == "..") return false;
  }
  // The operand has to stay inside from every possible folder, not just one of them.
  return std::all_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
    const fs::path joined = folder / std::string(bare);
    return !approval_risk::dest_escapes_workspace_with_roots(joined.string(), roots);
  });
}

SubcommandClass classify_subcommand(std::string_view segment, std::span<const fs::path> folders,
                                    std::span<const fs::path> roots) {
  const std::vector<std::string> words = shell_words::split_words(segment);
  if (words.empty()) return SubcommandClass::Neutral;
  // A wrapper (sudo, env, `sh -c`, ...) or a program given by path runs something other than
  // what its name promises.
  if (shell_words::strip_command_wrappers(words).size() != words.size()) {
    return SubcommandClass::Unsafe;
  }
  const std::string_view program = shell_words::command_program_name(words.front());
  // The name has quotes and path removed, so any difference means the word was written as "./rm"
  // or quoted.
  if (program != words.front()) return SubcommandClass::Unsafe;

  std::vector<std::string_view> operands;
  bool options_ok = true;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.starts_with('-')) {
      options_ok = options_ok && option_acceptable(word, folders, roots);
    } else {
      // The separate value of an option lands here as well, so in "mv -t out a.txt" both "out" and
      // "a.txt" are checked.
      operands.push_back(word);
    }
  }
  const auto all_stay = [&] {
    return std::all_of(operands.begin(), operands.end(), [&](std::string_view operand) {
      return operand_stays_in_workspace(operand, folders, roots);
    });
  };

  if (listed(kFileOperations, program)) {
    if (!options_ok) return SubcommandClass::Unsafe;
    // With no operand there is nothing to grant, so a bare "rm" cannot make a line approvable.
    if (operands.empty()) return SubcommandClass::Neutral;
    return all_stay() ? SubcommandClass::Approvable : SubcommandClass::Unsafe;
  }
  if (listed(kFolderChanges, program)) {
    // A plain "cd" goes to the home folder and "cd -" to the previous one; both have no operand by
    // the count above and are therefore Unsafe.
    return options_ok && !operands.empty() && all_stay() ? SubcommandClass::Neutral
                                                         : SubcommandClass::Unsafe;
  }
  // Neutral lets a reading command accompany a file operation: "ls && rm a.txt" can be accepted,
  // but "ls" alone cannot.
  if (listed(confirm_gate::kReadOnlyPrograms, program)) return SubcommandClass::Neutral;
  return SubcommandClass::Unsafe;
}

bool is_workspace_file_operation(std::string_view tool, std::string_view arguments,
                                 const WorkspaceScope& scope) {
  // The null test has to come before the sensitive check is called through the pointer below.
  if (tool != "bash" || scope.roots.empty() || scope.sensitive == nullptr) return false;
  if (scope.sensitive->references(arguments)) return false;
  const auto command = shell_words::parse_bash_command(arguments);
  if (!command) return false;
  if (vintrel::tools::bash::check_destructive_command(*command)) return false;
  if (has_unfollowed_syntax(*command)) return false;

  // Relative operands are resolved from the first root. With root /w, "cd web && rm a.txt" makes
  // the set /w and /w/web, so both /w/a.txt and /w/web/a.txt are checked.
  std::vector<fs::path> folders{scope.roots.front()};
  bool approvable = false;
  for (const std::string& segment : shell_words::split_segments(*command)) {
    switch (classify_subcommand(segment, folders, scope.roots)) {
    case SubcommandClass::Unsafe: return false;
    case SubcommandClass::Approvable: approvable = true; break;
    case SubcommandClass::Neutral: {
      // After a folder change the line may be in the new folder, or (in a pipeline, where the
      // change stays in its subshell) still in the old one: later operands must hold in both.
      const std::vector<std::string> words = shell_words::split_words(segment);
      if (words.empty() || !listed(kFolderChanges, words.front())) break;
      // A copy is extended because the inner loop still walks the old set; starting from it also
      // keeps the old folders as candidates.
      std::vector<fs::path> next = folders;
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with('-')) continue;
        for (const fs::path& folder : folders) {
          next.push_back(folder / std::string(shell_words::strip_quotes(words[i])));
        }
      }
      // A "cd" with one operand doubles the set: four in a row reach 16 and pass, a fifth gives 32
      // and refuses the line.
      if (next.size() > kMaxFolders) return false;
      folders = std::move(next);
      break;
    }
    }
  }
  // False for a line without segments or with only neutral ones, as nothing in it asks for a
  // grant.
  return approvable;
}

}  // namespace kelvane::workspace_file_op
