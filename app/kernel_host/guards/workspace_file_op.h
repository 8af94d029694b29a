// is_workspace_file_operation: whether a shell call only deletes or moves files that stay inside
// the session's workspace, so that a goal run with auto-approval may grant it unseen.
//
// The answer grants without a user, so everything not shown to be harmless counts against it. A
// command line passes only when every simple command in it is one of:
//   - a delete or move ("rm", "shred", "rmdir", "unlink", "mv", "move") whose every operand and
//     option value stays in the workspace;
//   - a run of one of confirm_gate's plainly read-only programs ("ls", "cat", "grep", ...);
//   - a "cd"/"pushd" into a folder inside the workspace;
// and at least one of them is a delete or move. Any other program ("curl", "ln", "sh", ...), a
// wrapper in front of a program (sudo, env, `sh -c`), a program given by its path, redirection,
// background runs, subshells, variables and glob characters end the check with no. An operand
// stays in the workspace when it passes the lexical rules below and, joined to every folder the
// line may be in, it resolves (through the links of its nearest existing parent) under one of the
// canonical roots: `ln -s ~ h && rm h/x` fails on `ln`, and a link `h` made earlier fails on the
// resolution of `h/x`.
//
//   WorkspaceScope scope{.roots = {workspace}, .sensitive = &sensitive};
//   if (is_workspace_file_operation("bash", R"({"command":"rm build/tmp.txt"})", scope)) ...
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/sensitive_paths.h"

namespace kelvane::workspace_file_op {

struct WorkspaceScope {
  // The workspace folders; the first is the folder commands start in. None: every call is no.
  std::vector<std::filesystem::path> roots;
  // The product's sensitive-path rules; a call whose arguments mention such a path is no. Null:
  // every call is no.
  const vintrel::tools::SensitivePaths* sensitive = nullptr;
};

enum class SubcommandClass {
  Approvable,  // a delete or move whose every operand stays in the workspace
  Neutral,     // a read-only program, or a change to a folder inside the workspace
  Unsafe,      // anything else
};

// True only for "bash" calls described above.
[[nodiscard]] bool is_workspace_file_operation(std::string_view tool, std::string_view arguments,
                                               const WorkspaceScope& scope);

// The class of one simple command run in any of `folders` (absolute paths).
[[nodiscard]] SubcommandClass classify_subcommand(std::string_view segment,
                                                  std::span<const std::filesystem::path> folders,
                                                  std::span<const std::filesystem::path> roots);

// True when `operand` (quotes at the ends removed) is relative, not empty, has no "..", ".git",
// '$', '`', '~' at its start or glob character, is not one of ".", "./", "*", "./*", and joined
// to each of `folders` resolves under one of `roots`.
[[nodiscard]] bool operand_stays_in_workspace(std::string_view operand,
                                              std::span<const std::filesystem::path> folders,
                                              std::span<const std::filesystem::path> roots);

}  // namespace kelvane::workspace_file_op
