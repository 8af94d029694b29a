// The deletion tests a shell command line is judged by before its approval card is written: does
// it delete the file-system root or the home folder, and does it delete or move files in a way
// the engine's destructive-command classifier does not flag.
//
// Text tests over the simple commands of the line (`approval_risk::split_segments`), with
// wrappers such as sudo, timeout, `sh -c` or npx skipped; nothing is run. Judged against a
// session's workspace, a move's absolute operand and a build folder are looked up on disk.
//
// clang-format off
//   command_is_catastrophic("sudo rm -rf $HOME");       // true
//   command_has_unguarded_deletion("rm notes.txt");     // true
//   command_has_unguarded_deletion("rm -rf dist/");     // false: a build folder's name
//   command_has_unguarded_deletion_with_roots("ln -s ~ dist && rm -rf dist/", roots, cwd);  // true
// clang-format on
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
// outside the workspace (mv, move with an absolute, "~" or ".." operand). Build folders are told
// by their names alone and no workspace roots are known here, so every absolute operand of a move
// counts as outside: this is the reading of the text for an approval card's note, not the
// question whether to ask (`command_has_unguarded_deletion_with_roots`).
[[nodiscard]] bool command_has_unguarded_deletion(std::string_view command);

// The same, judged on disk for a line that runs in `working_dir` of a session with these
// workspace roots (none: the working folder is the workspace). A move's absolute operand counts
// as outside unless it resolves (through the links of its nearest existing parent) to a place
// under a root. A build-folder operand goes unasked only while it is one: it exists now as a real
// folder, not a link (`rm -rf build/` through a link empties the folder the link leads to), it
// resolves to a place inside the workspace, it has none of the shell's expansions, and no simple
// command of the line can create, link or move a file or change the folder (each only reads and
// prints, or only removes), so that it is still that folder when rm reaches it.
[[nodiscard]] bool
command_has_unguarded_deletion_with_roots(std::string_view command,
                                          std::span<const std::filesystem::path> roots,
                                          const std::filesystem::path& working_dir);

// The single-target tests behind the two above.
[[nodiscard]] bool target_is_root_or_home(std::string_view target);
[[nodiscard]] bool dest_escapes_lexically(std::string_view target);
// True when a move operand may leave the workspace: a relative operand with a ".." component; a
// "~" operand; an absolute one that does not resolve under a root (every one, without roots).
[[nodiscard]] bool dest_escapes_workspace_with_roots(std::string_view target,
                                                     std::span<const std::filesystem::path> roots);

}  // namespace kelvane::approval_risk
