// The terminal panel's commands: open a terminal only where the user works, type into it, resize
// it, close it. The output comes back as events of the terminal manager.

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

vintrel::Result<terminal::TerminalManager*, std::string> terminals_of(const Call& call) {
  auto* terminals = dynamic_cast<terminal::TerminalManager*>(call.term);
  if (terminals == nullptr) return vintrel::Err(ipc::not_managed_text("term", call.spec.name));
  return terminals;
}

Outcome terminal_create(Call& call, WorkspaceState& state) {
  auto terminals = terminals_of(call);
  if (!terminals) return vintrel::Err(std::move(terminals).error());
  std::optional<std::string> working_dir;
  if (const auto* given = call.args.find<std::string>("workingDir")) working_dir = *given;
  return null_or_text(gui::open_terminal_in_scope(
      state.workspace(), **terminals, call.args.get<std::string>("id"), working_dir,
      call.args.get<std::uint16_t>("cols"), call.args.get<std::uint16_t>("rows")));
}

Outcome terminal_write(Call& call) {
  auto terminals = terminals_of(call);
  if (!terminals) return vintrel::Err(std::move(terminals).error());
  return null_or_text(
      (*terminals)->write(call.args.get<std::string>("id"), call.args.get<std::string>("data")));
}

Outcome terminal_resize(Call& call) {
  auto terminals = terminals_of(call);
  if (!terminals) return vintrel::Err(std::move(terminals).error());
  return null_or_text((*terminals)
                          ->resize(call.args.get<std::string>("id"),
                                   call.args.get<std::uint16_t>("cols"),
                                   call.args.get<std::uint16_t>("rows")));
}

Outcome terminal_close(Call& call) {
  auto terminals = terminals_of(call);
  if (!terminals) return vintrel::Err(std::move(terminals).error());
  return null_or_text((*terminals)->close(call.args.get<std::string>("id")));
}

}  // namespace

void register_terminal_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("terminal_create", with_state(terminal_create));
  (void)handlers.add("terminal_write", terminal_write);
  (void)handlers.add("terminal_resize", terminal_resize);
  (void)handlers.add("terminal_close", terminal_close);
}

}  // namespace kelvane::workspace_commands
