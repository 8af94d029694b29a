// A `git` command whose environment holds only what the caller means git to see.
//
// The engine may itself run inside a git hook or under a wrapper that exports `GIT_DIR`,
// `GIT_INDEX_FILE`, `GIT_WORK_TREE`, `GIT_CONFIG_*` and the like; a child inheriting them would
// read or write another repository than the one it names. Every git child therefore starts with
// all inherited `GIT_*` variables removed, `GIT_TERMINAL_PROMPT` set to "0" (git must never wait
// for a password on a terminal nobody watches) and the product's secrets stripped. The caller then
// sets the few variables it means.
//
//   world::Command git = git_command();
//   git.arg("-C").arg(workspace.native()).arg("rev-parse").arg("--is-inside-work-tree");
#pragma once

#include <string>

#include "engine/capabilities/world/process.h"

namespace vintrel::session {

// `program` ("git" looked up on PATH, or a path to a git executable) with the clean environment
// described above.
[[nodiscard]] world::Command git_command(std::string program = "git");

// Gives `command` that environment: for programs that run git themselves (gh, for one).
void apply_git_environment(world::Command& command);

}  // namespace vintrel::session
