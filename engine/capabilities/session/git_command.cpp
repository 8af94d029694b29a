/*
 * Builds git child commands and runs them under a time limit. A command starts with its low-speed
 * options and a filtered environment, the caller appends the subcommand, and run_git_child then
 * caps the deadline and starts it.
 */
#include "engine/capabilities/session/git_command.h"

#include <unistd.h>  // environ

#include <string>
#include <string_view>
#include <utility>

#include "engine/capabilities/secret_env.h"

namespace vintrel::session {

world::Command git_command(std::string program) {
  world::Command command(std::move(program));
  command.arg("-c")
      .arg("http.lowSpeedLimit=" + std::to_string(kGitLowSpeedBytesPerSecond))
      .arg("-c")
      .arg("http.lowSpeedTime=" + std::to_string(kGitLowSpeedTime.count()));
  apply_git_environment(command);
  return command;
}

Result<world::CommandOutput, world::ProcessError>
run_git_child(const world::Command& git, world::RunOptions options, const Clock& clock) {
  const Deadline longest = Deadline::after(clock, kGitChildTimeout);
  // Deadlines on two clocks cannot be compared; the caller's own clock then decides.
  if (options.deadline.is_never() || options.deadline.clock() == &clock) {
    options.deadline = options.deadline.earliest(longest);
  }
  return world::run_command(git, options);
}

void apply_git_environment(world::Command& command) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (!variable.starts_with("GIT_")) continue;
    // For "GIT_DIR=/x" the name passed on is "GIT_DIR"; an entry without '=' is passed whole,
    // since substr accepts npos as a length.
    command.remove_env(variable.substr(0, variable.find('=')));
  }
  // Set after the loop, because this name also starts with "GIT_" and an inherited value would
  // otherwise be removed after ours was written.
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  capabilities::secret_env::strip_secret_env(command);
}

}  // namespace vintrel::session
