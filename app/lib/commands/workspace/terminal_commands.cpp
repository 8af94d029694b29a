// Opening a terminal of the terminal panel, only where the user works.

#include <cstdint>
#include <optional>
#include <string>

#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/terminal/terminal_manager.h"

namespace kelvane::workspace_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

Outcome terminal_create(Call& call, WorkspaceState& state) {
  auto* terminals = dynamic_cast<terminal::TerminalManager*>(call.term);
  if (terminals == nullptr) return vintrel::Err(ipc::not_managed_text("term", call.spec.name));
  std::optional<std::string> working_dir;
  if (const auto* given = call.args.find<std::string>("workingDir")) working_dir = *given;
  auto opened = gui::open_terminal_in_scope(
      state.workspace(), *terminals, call.args.get<std::string>("id"), working_dir,
      call.args.get<std::uint16_t>("cols"), call.args.get<std::uint16_t>("rows"));
  if (!opened) return vintrel::Err(std::move(opened).error());
  return Json(nullptr);
}

}  // namespace

void register_terminal_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("terminal_create", with_state(terminal_create));
}

}  // namespace kelvane::workspace_commands
