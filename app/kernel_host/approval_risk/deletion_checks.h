// The deletion tests a shell command line is judged by before its approval card is written: does
// it delete the file-system root or the home folder, and does it delete or move files in a way
// the engine's destructive-command classifier does not flag.
//
// Text tests over the simple commands of the line (`approval_risk::split_segments`), with
// wrappers such as sudo, timeout, `sh -c` or npx skipped; nothing is run. Only a move's absolute
// operand, judged against workspace roots, is resolved on disk.
//
//   command_is_catastrophic("sudo rm -rf $HOME");       // true
//   command_has_unguarded_deletion("rm notes.txt");     // true
//   command_has_unguarded_deletion("rm -rf dist/");     // false: a build folder
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace kelvane::approval_risk {

// True when a simple command of the line runs a deleting program (rm, shred, rmdir, unlink, rd,
// del, rmdir.exe, remove-item) on the root, the home folder or a drive root.
[[nodiscard]] bool command_is_catastrophic(std::string_view command);

// True when a simple command deletes something other than a build folder (rm, shred, unlink;
// the engine's `is_artifact_target` names the build folders),
// removes a folder (rmdir with an operand), or moves a file to or from a place that may lie
// outside the workspace (mv, move with an absolute, "~" or ".." operand). No workspace roots are
// known here, so every absolute operand of a move counts as outside.
[[nodiscard]] bool command_has_unguarded_deletion(std::string_view command);

// The same with the session's workspace roots: a move's absolute operand counts as outside unless
// it resolves (through the links of its nearest existing parent) to a place under one of them.
// Without roots this is `command_has_unguarded_deletion`.
[[nodiscard]] bool
command_has_unguarded_deletion_with_roots(std::string_view command,
                                          std::span<const std::filesystem::path> roots);

// The single-target tests behind the two above.
[[nodiscard]] bool target_is_root_or_home(std::string_view target);
[[nodiscard]] bool dest_escapes_lexically(std::string_view target);
// True when a move operand may leave the workspace: a relative operand with a ".." component; a
// "~" operand; an absolute one that does not resolve under a root (every one, without roots).
[[nodiscard]] bool dest_escapes_workspace_with_roots(std::string_view target,
                                                     std::span<const std::filesystem::path> roots);

}  // namespace kelvane::approval_risk
