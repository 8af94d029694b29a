/*
 * Refuses a shell tool call when its command line would start a dev server. `before` lets calls to
 * other tools and unreadable arguments through, then has the line split into segments. Each
 * segment is judged alone by its program and at most its first two arguments, and one match is
 * enough to refuse the whole call.
 */
#include "app/kernel_host/guards/dev_guard.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "app/session_display/guard_notice.h"
#include "app/kernel_host/guards/shell_words.h"
#include "engine/capabilities/tools/tool_paths.h"

namespace kelvane::dev_guard {
namespace {

bool is_one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

bool bash_starts_dev_server(std::string_view command) {
  const auto segments = shell_words::split_segments(command);
  return std::any_of(segments.begin(), segments.end(), [](const std::string& segment) {
    return subcommand_starts_dev_server(segment);
  });
}

bool subcommand_starts_dev_server(std::string_view segment) {
  const shell_words::SimpleCommand simple = shell_words::simple_command(segment);
  const auto& arguments = simple.arguments;
  if (is_one_of(simple.program, kPackageManagers)) {
    if (arguments.empty()) return false;
    std::string_view script = arguments[0];
    // `npm run dev` and `npm dev` both end up testing "dev"; a bare `npm run` names no script and
    // passes.
    if (script == "run") {
      if (arguments.size() < 2) return false;
      script = arguments[1];
    }
    return is_one_of(script, kDevScripts);
  }
  if (is_one_of(simple.program, kDevServerPrograms)) {
    // With no arguments these programs count as serving. Only the first argument is compared, so
    // "build" in a later place does not exempt the command.
    return arguments.empty() || arguments[0] != "build";
  }
  // Unlike the programs above, a bare `webpack` passes; it needs the word "serve" first.
  if (simple.program == "webpack") return !arguments.empty() && arguments[0] == "serve";
  return false;
}

vintrel::kernel::BeforeOutcome
DevServerBashGuard::before(vintrel::kernel::ToolCall& call, const vintrel::kernel::Tool& /*tool*/,
                           const vintrel::kernel::RequestCtx& /*requests*/) {
  // The background shell is the likelier way to start a server, so it is read the same way.
  if (!vintrel::tools::is_command_shell_tool(call.name)) {
    return vintrel::kernel::BeforeOutcome::Continue{};
  }
  const auto command = shell_words::parse_bash_command(call.arguments);
  // The emptiness test must stay first, since the second operand dereferences `command`.
  if (!command || !bash_starts_dev_server(*command)) {
    return vintrel::kernel::BeforeOutcome::Continue{};
  }
  return vintrel::kernel::BeforeOutcome::deny(std::string(guard_notice::kDevServerGuardRefusal));
}

}  // namespace kelvane::dev_guard
