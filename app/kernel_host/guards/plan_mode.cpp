/*
 * Refuses tools outside an allow list and adds a reminder to model requests, both only while a
 * shared flag is on. Gate and hook load the flag anew at each call and keep no other state.
 */
#include "app/kernel_host/guards/plan_mode.h"

#include <string>
#include <string_view>

#include "engine/capabilities/reminder.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::plan_mode {

using vintrel::kernel::BeforeOutcome;

std::string normalized_tool_name(std::string_view tool) {
  return vintrel::text::ascii_lower(vintrel::utf8::trim(tool));
}

// Decided by the allow list alone, so an unknown tool is blocked. " Read_File " is normalised to
// "read_file" and passes.
bool plan_mode_blocks(std::string_view tool) {
  const std::string name = normalized_tool_name(tool);
  for (const std::string_view allowed : kPlanAllowedTools) {
    if (allowed == name) return false;
  }
  return true;
}

// The name put into the text is the normalised one, so "MCP__X" is reported as "mcp__x".
std::string plan_mode_block_reason(std::string_view tool) {
  const std::string name = normalized_tool_name(tool);
  if (name == "diagnostics") return std::string(kPlanDeniedDiagnostics);
  if (name == "bash") return std::string(kPlanDeniedBash);
  if (name.starts_with("mcp__")) return vintrel::text::fill_text(kPlanDeniedMcp, {name});
  return vintrel::text::fill_text(kPlanDeniedOther, {name});
}

BeforeOutcome PlanModeGate::before(vintrel::kernel::ToolCall& call,
                                   const vintrel::kernel::Tool& /*tool*/,
                                   const vintrel::kernel::RequestCtx& /*requests*/) {
  if (!plan_.get() || !plan_mode_blocks(call.name)) return BeforeOutcome::Continue{};
  return BeforeOutcome::deny(plan_mode_block_reason(call.name));
}

void PlanModeReminderHook::pre_request(std::vector<vintrel::kernel::Message>& outgoing,
                                       const vintrel::kernel::RoundContext& /*round*/) {
  if (!plan_.get()) return;
  // Added behind the messages already in the request, so it follows the conversation.
  outgoing.push_back(vintrel::capabilities::reminder::synthetic_system_reminder(kPlanModeReminder));
}

}  // namespace kelvane::plan_mode
