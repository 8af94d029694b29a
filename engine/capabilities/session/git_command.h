// A `git` command whose environment holds only what the caller means git to see.
//
// The engine may itself run inside a git hook or under a wrapper that exports `GIT_DIR`,
// `GIT_INDEX_FILE`, `GIT_WORK_TREE`, `GIT_CONFIG_*` and the like; a child inheriting them would
// read or write another repository than the one it names. Every git child therefore starts with
// all inherited `GIT_*` variables removed, `GIT_TERMINAL_PROMPT` set to "0" (git must never wait
// for a password on a terminal nobody watches) and the product's secrets stripped. The caller then
// sets the few variables it means.
//
// A git child must also end: a remote that accepts the connection and then sends nothing would
// otherwise hold the caller (and whatever lock it holds) for ever. Every git child therefore runs
// through `run_git_child`, under a deadline (the caller's, or `kGitChildTimeout` on the caller's
// clock) after which its whole process group is killed, with its output bounded; and every git
// command gives up by itself on an HTTP transfer that stalls (`http.lowSpeedLimit`, set on the
// command line so that no repository's configuration can lift it).
//
//   world::Command git = git_command();
//   git.arg("-C").arg(workspace.native()).arg("rev-parse").arg("--is-inside-work-tree");
//   auto out = run_git_child(git, {.cancel = stop}, clock);  // TimedOut after 10 minutes
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "engine/capabilities/world/process.h"
#include "engine/toolkit/clock.h"

namespace vintrel::session {

// The longest any git child runs, when its caller sets no earlier deadline.
inline constexpr std::chrono::minutes kGitChildTimeout{10};
// git abandons an HTTP transfer that moves fewer than this many bytes a second...
inline constexpr int kGitLowSpeedBytesPerSecond = 1000;
// ...for this long.
inline constexpr std::chrono::seconds kGitLowSpeedTime{60};

// `program` ("git" looked up on PATH, or a path to a git executable) with the clean environment
// described above and the low-speed limits on its command line; the caller appends the rest.
[[nodiscard]] world::Command git_command(std::string program = "git");

// Runs the git command `git` as `world::run_command` does, under the earlier of the caller's
// deadline and `kGitChildTimeout` read from `clock`, each output stream kept to the caller's
// limit (`world::RunOptions`'s default unless it chose a larger one, as the checkpoint store's
// listings of a whole tree need). At the deadline or on the caller's cancellation the group is
// killed and the answer is `TimedOut` or `Cancelled`.
[[nodiscard]] Result<world::CommandOutput, world::ProcessError>
run_git_child(const world::Command& git, world::RunOptions options,
              const Clock& clock = Clock::real());

// Gives `command` that environment: for programs that run git themselves (gh, for one).
void apply_git_environment(world::Command& command);

}  // namespace vintrel::session
