#include "engine/capabilities/session/git_command.h"

#include <unistd.h>  // environ

#include <string>
#include <string_view>
#include <utility>

#include "engine/capabilities/secret_env.h"

namespace vintrel::session {

world::Command git_command(std::string program) {
  world::Command command(std::move(program));
  apply_git_environment(command);
  return command;
}

void apply_git_environment(world::Command& command) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (!variable.starts_with("GIT_")) continue;
    command.remove_env(variable.substr(0, variable.find('=')));
  }
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  capabilities::secret_env::strip_secret_env(command);
}

}  // namespace vintrel::session
