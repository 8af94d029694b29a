// The hook audit: what the user's command hooks did to each tool call, as `hook_audit` rows.
//
// Command hooks may block a call, allow it outright, send it to approval, rewrite its arguments
// or rewrite its output. `HookAuditPre` (the middleware right before the command hooks) and
// `HookAuditPost` (right after them) compare a call as it was before the hooks with what came out
// of them and derive one decision per call: "block", "force_allow", "ask_approved", "mutate" or
// "post_rewrite". `HookAuditTurnGuard` drops the snapshots of calls that never completed at every
// turn start. The engine runs the after steps in the order of the before steps, so
// `HookAuditPre::after` sees the output before the hooks' after step and `HookAuditPost::after`
// after it.
//
//   auto audit = std::make_shared<HookAuditState>(session_id, emit_decision);
//   builder.middleware(std::make_shared<HookAuditPre>(audit));
//   builder.middleware(command_hooks);
//   builder.middleware(std::make_shared<HookAuditPost>(audit));
//   hooks.push_back(std::make_shared<HookAuditTurnGuard>(audit));
//
// A missing snapshot only skips the audit of that call; storage errors are the telemetry
// store's (printed and dropped); the tool call is never affected.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/toolkit/clock.h"
#include "engine/kernel/hook.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/middleware.h"

namespace kelvane::hook_audit {

// Emits one front-end event of the session (its name and payload).
using EventSink = std::function<void(std::string_view name, vintrel::json::Json payload)>;

// Whether the approval audit holds an approved row for (session id, call id).
using ApprovalLookup = std::function<bool(std::string_view session_id, std::string_view call_id)>;

struct CallSnapshot {
  std::string tool;
  std::string arguments;  // as seen before the command hooks
  bool reached_post = false;
  bool args_mutated = false;
  std::size_t output_len = 0;  // bytes, before the command hooks' after step
  bool output_error = false;
};

// The state the three parts share, one per assembled agent.
class HookAuditState {
 public:
  // `sink` may be empty (no event); `approved` defaults to `telemetry::has_approved_approval`.
  HookAuditState(std::string session_id, EventSink sink, ApprovalLookup approved = {},
                 const vintrel::Clock& clock = vintrel::Clock::real());

  void snapshot(std::string call_id, std::string tool, std::string arguments);
  void mark_reached_post(std::string_view call_id, std::string_view arguments);
  void note_output(std::string_view call_id, std::size_t output_len, bool is_error);
  // Derives, records and (for the allow decisions) emits the call's decision.
  void finish(const vintrel::kernel::ToolResult& result);
  void clear();

 private:
  const std::string session_id_;
  const EventSink sink_;
  const ApprovalLookup approved_;
  const vintrel::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, CallSnapshot, std::less<>> calls_;
};

class HookAuditPre final : public vintrel::kernel::ToolMiddleware {
 public:
  explicit HookAuditPre(std::shared_ptr<HookAuditState> state) : state_(std::move(state)) {}
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
  std::optional<std::string> after(vintrel::kernel::ToolResult& result,
                                   const vintrel::kernel::Tool* tool) override;

 private:
  const std::shared_ptr<HookAuditState> state_;
};

class HookAuditPost final : public vintrel::kernel::ToolMiddleware {
 public:
  explicit HookAuditPost(std::shared_ptr<HookAuditState> state) : state_(std::move(state)) {}
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
  std::optional<std::string> after(vintrel::kernel::ToolResult& result,
                                   const vintrel::kernel::Tool* tool) override;

 private:
  const std::shared_ptr<HookAuditState> state_;
};

class HookAuditTurnGuard final : public vintrel::kernel::LifecycleHooks {
 public:
  explicit HookAuditTurnGuard(std::shared_ptr<HookAuditState> state) : state_(std::move(state)) {}
  // Drops the snapshots of calls that never completed.
  void turn_start(vintrel::kernel::Conversation& conversation) override;

 private:
  const std::shared_ptr<HookAuditState> state_;
};

}  // namespace kelvane::hook_audit
