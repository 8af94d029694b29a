/*
 * Judges a tool call from its name and raw JSON arguments, without keeping any state.
 * `must_ask_user` runs its tests from general to specific: the whole argument text, then each
 * target path, then the shell analysis for shell tools. One hit is enough to send the call to the
 * user. `shell_command_name` plays no part in that decision; the event loop stores its result with
 * the approval record.
 */
#include "app/kernel_host/driver/auto_grant.h"

#include "engine/capabilities/tools/approval/write_gate.h"
#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/capabilities/tools/bash/shell_policy.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/toolkit/json.h"

namespace kelvane::driver {

namespace bash = vintrel::tools::bash;

// Arguments that do not parse, are not an object, or hold a non-string such as {"command":["ls"]}
// all give none.
std::optional<std::string> shell_command_of(std::string_view arguments) {
  auto parsed = vintrel::json::parse_strict(arguments);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto found = parsed->find("command");
  if (found == parsed->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> shell_command_name(std::string_view tool, std::string_view arguments) {
  if (!vintrel::tools::is_command_shell_tool(tool)) return std::nullopt;
  const std::optional<std::string> command = shell_command_of(arguments);
  if (!command) return std::nullopt;
  // Continued lines are joined before splitting, so a command broken over two lines is not cut in
  // half. The first segment with a command word gives the name, and programs in later segments go
  // unnamed.
  for (const std::string& segment : bash::split_segments(bash::join_continuations(*command))) {
    const std::vector<std::string> words = bash::shell_words(segment);
    if (auto index = bash::command_word_index(words)) {
      return std::string(bash::bare_command_word(words[*index]));
    }
  }
  return std::nullopt;
}

bool must_ask_user(const AutoGrantGuard& guard, std::string_view tool, std::string_view arguments) {
  // Works on the raw text, so it applies even when the arguments are not valid JSON.
  if (guard.sensitive.references(arguments)) return true;
  for (const std::string& target : vintrel::tools::target_arg_values(arguments)) {
    if (guard.sensitive.path_is_sensitive(target) || guard.sensitive.path_holds_secrets(target)) {
      return true;
    }
    // Where the target really leads: a link in the project may point at a credential file.
    if (guard.workspace && !target.empty() &&
        vintrel::tools::target_canonically_holds_secrets(target, *guard.workspace,
                                                         guard.sensitive)) {
      return true;
    }
  }
  // Other tools are judged by the path tests alone; the rest needs a shell command.
  if (!vintrel::tools::is_command_shell_tool(tool)) return false;
  const std::optional<std::string> command = shell_command_of(arguments);
  const bash::ShellWorkspace workspace =
      guard.workspace ? bash::ShellWorkspace::at(*guard.workspace) : bash::ShellWorkspace{};
  // The broad-grant group is what an "allow every shell command" answer covers; a call the
  // analysis keeps out of it (catastrophic, sensitive or unknown targets) is never granted unseen.
  return !bash::shell_allow_all_group(guard.sensitive, workspace, arguments,
                                      command ? std::optional<std::string_view>(*command)
                                              : std::nullopt)
              .has_value();
}

}  // namespace kelvane::driver
