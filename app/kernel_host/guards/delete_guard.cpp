#include "app/kernel_host/guards/delete_guard.h"

#include <string>
#include <utility>

#include "app/kernel_host/guards/deletion_checks.h"
#include "app/kernel_host/guards/shell_words.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/bash/destructive.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"

namespace kelvane::delete_guard {

using vintrel::kernel::BeforeOutcome;

DeleteApprovalGuard::DeleteApprovalGuard(std::vector<std::filesystem::path> roots,
                                         std::filesystem::path working_dir)
    : roots_(std::move(roots)), working_dir_(std::move(working_dir)) {}

BeforeOutcome DeleteApprovalGuard::before(vintrel::kernel::ToolCall& call,
                                          const vintrel::kernel::Tool& tool,
                                          const vintrel::kernel::RequestCtx& requests) {
  // The background shell deletes just as well as the foreground one.
  if (!vintrel::tools::is_command_shell_tool(call.name)) return BeforeOutcome::Continue{};
  const auto command = shell_words::parse_bash_command(call.arguments);
  if (!command) return BeforeOutcome::Continue{};

  const bool catastrophic = approval_risk::command_is_catastrophic(*command);
  if (!catastrophic) {
    // The engine's approval middleware asks about what its own check flags; asking here too would
    // show the user two cards for one call.
    if (vintrel::tools::bash::check_destructive_command(*command)) return BeforeOutcome::Continue{};
    if (!approval_risk::command_has_unguarded_deletion_with_roots(*command, roots_, working_dir_)) {
      return BeforeOutcome::Continue{};
    }
  }

  const vintrel::json::Json answer = vintrel::tools::request_approval(requests, call, tool);
  if (answer.is_null()) return BeforeOutcome::deny(std::string(kDeleteNotDelivered));
  if (!vintrel::tools::PermissionDecision::from_value(answer).allows()) {
    return BeforeOutcome::deny(std::string(kDeleteRefusedByUser));
  }
  if (catastrophic) {
    vintrel::log::line("kernel_host", std::string(kCatastrophicApprovedNote) + ": call " + call.id);
  }
  // Allow, not Continue: the user has just approved this very call, and the approval middleware
  // that follows would otherwise show a second card for it.
  return BeforeOutcome::Allow{};
}

}  // namespace kelvane::delete_guard
