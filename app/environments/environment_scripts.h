// Running an environment's setup and cleanup scripts for a worktree session.
//
// A script is one shell command line, run as `sh -c <script>` in its own process group with
// standard input closed, the worktree and project folders in `KELVANE_WORKTREE_PATH`,
// `KELVANE_PROJECT_PATH`, `RUROZ_WORKTREE_PATH` and `RUROZ_PROJECT_PATH`, then the environment's
// own variables (which may override those four). A run never fails its caller: what happened is
// written into the returned log, and a script that could not start, exited with a non-zero status,
// was ended by a signal or ran past `kScriptTimeout` (its whole group is then killed) always ends
// the log with a "[warn]" line, never with the "finished" line. Each output stream is kept up to
// `kMaxScriptOutputBytes`; the rest is read and dropped, and the log says so.
//
// clang-format off
//   if (auto script = environments::choose_script(env.setup)) {
//     log += environments::run_script("setup", *script, project, env, project, worktree, clock);
//   }
// clang-format on
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/environments/project_environment.h"

namespace vintrel {
class Clock;
}  // namespace vintrel

namespace kelvane::environments {

// How long a script may run before its process group is killed.
inline constexpr std::chrono::minutes kScriptTimeout{10};
// The bytes kept of each of a script's standard output and standard error.
inline constexpr std::size_t kMaxScriptOutputBytes = 1024 * 1024;

// The text to run of `scripts` on this platform: its own entry ("linux" here, "macos" on macOS)
// when that is not blank, else "default"; none when that is blank as well. The text is not
// trimmed.
[[nodiscard]] std::optional<std::string> choose_script(const OsScripts& scripts);

// Runs `script` in `working_dir` and returns its log: "[info] Running {kind} script ({name})",
// the trimmed standard output and standard error (each left out when empty), then the outcome.
// `clock` times the run.
[[nodiscard]] std::string run_script(std::string_view kind, std::string_view script,
                                     std::string_view working_dir,
                                     const ProjectEnvironment& environment,
                                     std::string_view project_path, std::string_view worktree_path,
                                     const vintrel::Clock& clock);

// Runs the cleanup script of the environment stored under `environment_key`, if there is one and
// its script is not blank, in `project_path`. The log is not returned; when the script failed its
// last lines go to standard error, tagged "[environments]", so the failure is not lost.
void run_environment_cleanup(std::string_view environment_key, std::string_view project_path,
                             std::string_view worktree_path, const vintrel::Clock& clock);

}  // namespace kelvane::environments
