/*
 * Works out what other hooks did to a tool call by comparing what two observers see of it.
 * `HookAuditPre` stores the call as it came in and later notes the output's length;
 * `HookAuditPost` notes whether the call got as far as itself and with which arguments, then
 * closes the entry. For a rewrite to show, the first observer's `after` has to run before the
 * second's. Both share one `HookAuditState`, a mutex-guarded map keyed by call id.
 */
#include "app/kernel_host/telemetry/hook_audit.h"

#include <string>
#include <string_view>

#include "app/frontend_events/event_names.h"
#include "app/kernel_host/telemetry/records.h"
#include "engine/toolkit/json.h"

namespace kelvane::hook_audit {

using vintrel::json::Json;
using vintrel::kernel::BeforeOutcome;

HookAuditState::HookAuditState(std::string session_id, EventSink sink, ApprovalLookup approved,
                               const vintrel::Clock& clock)
    : session_id_(std::move(session_id)), sink_(std::move(sink)),
      approved_(approved ? std::move(approved) : ApprovalLookup(&telemetry::has_approved_approval)),
      clock_(clock) {}

void HookAuditState::snapshot(std::string call_id, std::string tool, std::string arguments) {
  const std::lock_guard lock(mutex_);
  // A repeated call id replaces the entire entry, so marks from an earlier call do not carry over.
  calls_.insert_or_assign(std::move(call_id),
                          CallSnapshot{.tool = std::move(tool), .arguments = std::move(arguments)});
}

void HookAuditState::mark_reached_post(std::string_view call_id, std::string_view arguments) {
  const std::lock_guard lock(mutex_);
  const auto found = calls_.find(call_id);
  // An id without a snapshot is ignored, as in `note_output` and `finish`.
  if (found == calls_.end()) return;
  found->second.reached_post = true;
  found->second.args_mutated = found->second.arguments != arguments;
}

void HookAuditState::note_output(std::string_view call_id, std::size_t output_len, bool is_error) {
  const std::lock_guard lock(mutex_);
  const auto found = calls_.find(call_id);
  if (found == calls_.end()) return;
  found->second.output_len = output_len;
  found->second.output_error = is_error;
}

void HookAuditState::finish(const vintrel::kernel::ToolResult& result) {
  CallSnapshot call;
  {
    // The entry is moved out and erased under the lock, which is released before the approval
    // look-up, the record and the sink run. A second `finish` for the same id finds nothing and
    // records nothing.
    const std::lock_guard lock(mutex_);
    const auto found = calls_.find(result.call_id);
    if (found == calls_.end()) return;
    call = std::move(found->second);
    calls_.erase(found);
  }
  std::string_view decision;
  // The order of the tests matters, as one call gets one decision: with changed arguments and a
  // changed output it is a "mutate". A call that never reached the second observer was either
  // stopped with an error or let through early, and the approval look-up tells the two early cases
  // apart.
  if (!call.reached_post) {
    if (result.is_error) {
      decision = "block";
    } else {
      decision = approved_(session_id_, result.call_id) ? "ask_approved" : "force_allow";
    }
  } else if (call.args_mutated) {
    // Lengths are in bytes: 120 noted earlier and 95 now gives "post_rewrite".
    decision = "mutate";
  } else if (result.output.size() != call.output_len) {
    decision = "post_rewrite";
  } else {
    // Nothing noticeable happened to the call, so no row is written.
    return;
  }
  telemetry::record_hook_audit({.session_id = session_id_,
                                .call_id = result.call_id,
                                .decision = std::string(decision),
                                .tool = call.tool},
                               clock_);
  // Only the two early-allow decisions are announced to the frontend, and only when a sink was
  // given; the others are just recorded.
  if ((decision == "force_allow" || decision == "ask_approved") && sink_) {
    sink_(frontend_events::kAgentHookDecision,
          Json{{"call_id", result.call_id}, {"decision", decision}, {"tool_name", call.tool}});
  }
}

void HookAuditState::clear() {
  const std::lock_guard lock(mutex_);
  calls_.clear();
}

BeforeOutcome HookAuditPre::before(vintrel::kernel::ToolCall& call,
                                   const vintrel::kernel::Tool& /*tool*/,
                                   const vintrel::kernel::RequestCtx& /*requests*/) {
  // Copies the call's fields, since later hooks may change `call` in place.
  state_->snapshot(call.id, call.name, call.arguments);
  return BeforeOutcome::Continue{};
}

std::optional<std::string> HookAuditPre::after(vintrel::kernel::ToolResult& result,
                                               const vintrel::kernel::Tool* /*tool*/) {
  state_->note_output(result.call_id, result.output.size(), result.is_error);
  return std::nullopt;
}

BeforeOutcome HookAuditPost::before(vintrel::kernel::ToolCall& call,
                                    const vintrel::kernel::Tool& /*tool*/,
                                    const vintrel::kernel::RequestCtx& /*requests*/) {
  state_->mark_reached_post(call.id, call.arguments);
  return BeforeOutcome::Continue{};
}

std::optional<std::string> HookAuditPost::after(vintrel::kernel::ToolResult& result,
                                                const vintrel::kernel::Tool* /*tool*/) {
  state_->finish(result);
  return std::nullopt;
}

void HookAuditTurnGuard::turn_start(vintrel::kernel::Conversation& /*conversation*/) {
  // Drops entries of calls that never came to `finish`, which would otherwise pile up from turn to
  // turn.
  state_->clear();
}

}  // namespace kelvane::hook_audit
