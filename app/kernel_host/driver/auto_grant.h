// The checks that stand before every automatic grant of an approval request.
//
// A session's permission mode ("auto", "accept_edits") and a goal run's whitelist let the driver
// answer approval requests without asking. Those rules look at tool names and argument shapes;
// they do not see what a call touches. So before any of them may grant, the call is checked again
// here, and a call that reads or writes a credential or protected path, or a shell command that the
// shell analysis keeps out of every broad grant (a catastrophic delete of the root, the home or
// the whole workspace, a sensitive or unknown target), always reaches the user.
//
//   if (!must_ask_user(guard, "bash", R"({"command":"rm -rf ~"})")) grant_automatically();
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/sensitive_paths.h"

namespace kelvane::driver {

struct AutoGrantGuard {
  vintrel::tools::SensitivePaths sensitive;
  // The session's folder: shell deletions outside it count as unknown ground.
  std::optional<std::filesystem::path> workspace;
};

// True when no automatic rule may grant this call. Fails closed: shell arguments without a
// readable command are judged by the sensitive-path test on their text alone.
[[nodiscard]] bool must_ask_user(const AutoGrantGuard& guard, std::string_view tool,
                                 std::string_view arguments);

// The "command" string of a shell tool's JSON arguments; none when there is none.
[[nodiscard]] std::optional<std::string> shell_command_of(std::string_view arguments);

// The program name of a shell call ("git" for `GIT_PAGER=cat git log`), for the audit; none for
// other tools or when the arguments name no command.
[[nodiscard]] std::optional<std::string> shell_command_name(std::string_view tool,
                                                            std::string_view arguments);

}  // namespace kelvane::driver
