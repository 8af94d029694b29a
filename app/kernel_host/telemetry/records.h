// The chat, goal and audit records: one appended row per chat opened or message sent
// (`chat_event_telemetry`), per goal event (`goal_telemetry`), per decision of a user command hook
// on a tool call (`hook_audit`) and per state change of a tool approval (`approval_audit`); and
// the question whether a tool call was ever approved.
//
// Each call opens its own connection and never fails its caller: a failure is one
// "[telemetry] ..." line on standard error and the row is dropped. Time stamps come from the
// given clock (the real one by default).
//
//   telemetry::record_approval_audit({.session_id = id, .call_id = call, .state = "pending",
//                                     .tool = "bash", .command_name = "git"});
//   if (telemetry::has_approved_approval(id, call)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"

namespace kelvane::telemetry {

// One state change of a tool approval, as the approval store reports it. `state` is one of
// "pending", "approved_once", "approved_always", "denied", "timed_out" or a further state of the
// store; `resolved_by` one of "user", "permission_mode", "goal_whitelist", "runtime_cancel",
// "delivery_timeout". `command_name` is the program name of a shell call, never its arguments.
struct ApprovalAuditRow {
  std::string session_id;
  std::string call_id;
  std::string state;
  std::optional<std::int64_t> request_id;
  std::optional<std::int64_t> wait_ms;
  std::optional<std::string> tool;
  std::optional<std::string> command_name;
  std::optional<std::string> resolved_by;
};

// One decision of a user command hook: "mutate", "block", "force_allow", "ask_approved" or
// "post_rewrite".
struct HookAuditRow {
  std::string session_id;
  std::string call_id;
  std::string decision;
  std::optional<std::string> tool;
};

// What a goal event takes from the goal controller that reports it.
struct GoalControllerFacts {
  std::string session_id;
  std::int64_t generation = 0;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> account_id;
};

// What a goal event takes from the goal itself.
struct GoalCounters {
  std::uint32_t budget_window = 0;
  std::uint32_t iteration = 0;
  std::uint32_t window_iteration = 0;
  std::uint64_t active_elapsed_ms = 0;
  std::uint64_t main_tokens = 0;
};

// A chat opened ("chat_open"). An absent repo host is stored as the empty text.
void record_chat_open(std::string_view session_id, bool is_project, bool is_new, bool is_empty,
                      const std::optional<std::string>& repo_host,
                      const std::optional<std::string>& open_from,
                      const std::optional<std::string>& account_id,
                      const vintrel::Clock& clock = vintrel::Clock::real());

// A message sent ("chat_send"). An absent or empty open-from, model or provider is stored as NULL.
void record_chat_send(std::string_view session_id, bool is_project, bool is_new,
                      bool has_attachment, std::string_view repo_host,
                      const std::optional<std::string>& open_from,
                      const std::optional<std::string>& model,
                      const std::optional<std::string>& provider,
                      const std::optional<std::string>& account_id,
                      const vintrel::Clock& clock = vintrel::Clock::real());

// A goal event of `kind` ("goal_set", "goal_iteration", "goal_complete", ...).
void record_goal_telemetry(const GoalControllerFacts& controller, std::string_view kind,
                           const GoalCounters& goal, const std::optional<std::string>& status,
                           const std::optional<std::string>& reason_code,
                           const std::optional<std::string>& stop_reason,
                           std::uint64_t evaluator_tokens, bool estimated,
                           const vintrel::Clock& clock = vintrel::Clock::real());

void record_hook_audit(const HookAuditRow& row,
                       const vintrel::Clock& clock = vintrel::Clock::real());

void record_approval_audit(const ApprovalAuditRow& row,
                           const vintrel::Clock& clock = vintrel::Clock::real());

// True when the audit holds a row of this session and call whose state begins with "approved_".
// False whenever the audit cannot be read: a read failure counts as no approval on record.
[[nodiscard]] bool has_approved_approval(std::string_view session_id, std::string_view call_id);

}  // namespace kelvane::telemetry
