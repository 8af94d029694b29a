// Plan mode: while the session's permission mode is `plan`, the agent may only investigate and
// propose a plan.
//
// Two parts read one shared flag. `PlanModeGate` (tool middleware) refuses every tool outside a
// fixed read-only list, with a Chinese explanation that points at the read-only tools and at the
// start button; `PlanModeReminderHook` (lifecycle hook) ends every model request with an English
// reminder while the mode is on. The flag is read at every call and every request, so leaving the
// mode takes effect at the next call or round of a running turn.
//
//   PlanModeShared plan(mode == PermissionMode::Plan);
//   builder.middleware(std::make_shared<PlanModeGate>(plan));
//   hooks.push_back(std::make_shared<PlanModeReminderHook>(plan));
//   plan.set(false);  // the user pressed the start button
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/i18n/texts.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/middleware.h"

namespace kelvane::plan_mode {

// The tools that stay usable in plan mode, by normalised name.
inline constexpr std::string_view kPlanAllowedTools[] = {
    "read_file",          "list_directory", "grep",        "glob",
    "ast_grep",           "list_symbols",   "read_symbol", "find_references",
    "trace_callers",      "trace_callees",  "trace_chain", "blast_radius",
    "file_dependencies",  "web_search",     "web_fetch",   "todowrite",
    "request_user_input", "present_files",  "list_skills", "use_skill",
    "fetch_output"};

// The tools plan mode refuses on purpose: each writes files or starts processes. A tool in
// neither list is refused too, but the agent assembly warns about it, so that every new tool is
// classified.
inline constexpr std::string_view kPlanDeniedTools[] = {
    "write_file", "edit_file",  "search_replace", "parallel_edit_files", "memory",
    "bash",       "dev_server", "diagnostics",    "open_file",           "install_skill"};

inline constexpr vintrel::i18n::UiText kPlanDeniedDiagnostics{
    vintrel::i18n::TextKey::PlanDeniedDiagnostics};
inline constexpr vintrel::i18n::UiText kPlanDeniedBash{vintrel::i18n::TextKey::PlanDeniedBash};
// With the tool name in place of {}.
inline constexpr vintrel::i18n::UiText kPlanDeniedMcp{vintrel::i18n::TextKey::PlanDeniedMcp};
// With the tool name in place of {}.
inline constexpr vintrel::i18n::UiText kPlanDeniedOther{vintrel::i18n::TextKey::PlanDeniedOther};

inline constexpr std::string_view kPlanModeReminder =
    "PLAN MODE is active. Do NOT create, edit, or delete files, and do NOT write out the "
    "implementation — not even as code blocks in your reply. Investigate with read-only tools, "
    "then present a concise implementation plan and STOP, waiting for the user to review and "
    "switch to build mode. Writing the full solution now defeats the purpose of plan mode.";

// Whether the session is in plan mode. Copies share one flag: the session keeps one and sets it,
// every assembled gate and hook reads it.
class PlanModeShared {
 public:
  explicit PlanModeShared(bool on) : flag_(std::make_shared<std::atomic<bool>>(on)) {}
  // Over a flag the session's run record also holds and sets.
  explicit PlanModeShared(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}

  [[nodiscard]] bool get() const { return flag_->load(); }
  void set(bool on) const { flag_->store(on); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The tool name as plan mode compares it: white space trimmed, ASCII letters lower-cased.
[[nodiscard]] std::string normalized_tool_name(std::string_view tool);

// True when the normalised name is not one of `kPlanAllowedTools`.
[[nodiscard]] bool plan_mode_blocks(std::string_view tool);

// The refusal for a tool: "diagnostics" and "bash" have their own texts, "mcp__…" names the MCP
// text, every other tool the general one.
[[nodiscard]] std::string plan_mode_block_reason(std::string_view tool);

class PlanModeGate final : public vintrel::kernel::ToolMiddleware {
 public:
  explicit PlanModeGate(PlanModeShared plan) : plan_(std::move(plan)) {}

  // Goes on when the flag is off or the tool is allowed; otherwise denies with
  // `plan_mode_block_reason`.
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;

 private:
  const PlanModeShared plan_;
};

class PlanModeReminderHook final : public vintrel::kernel::LifecycleHooks {
 public:
  explicit PlanModeReminderHook(PlanModeShared plan) : plan_(std::move(plan)) {}

  // Appends the reminder as a synthetic system reminder while the flag is on.
  void pre_request(std::vector<vintrel::kernel::Message>& outgoing,
                   const vintrel::kernel::RoundContext& round) override;

 private:
  const PlanModeShared plan_;
};

}  // namespace kelvane::plan_mode
