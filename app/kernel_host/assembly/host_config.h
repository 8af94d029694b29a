// HostConfig: what the host fixes about one session before its tools are registered and its agent
// is assembled (tool_registration.h, assemble.h).
//
// The desktop session start and the chat-bot bridge fill one each; the bridge leaves the
// application handle empty and `is_project` false, which takes the browser and dev-server guards
// and the dev_server tool out of its sessions.
//
//   HostConfig config{.session_id = id, .working_dir = folder, .model_id = "deepseek-v3.2",
//                     .system_prompt = persona, .app = AppHandle{...}, .is_project = true};
//   Prepared prepared = prepare_with_mcp(config);
//   AssembledAgent assembled = assemble(std::move(prepared), config, provider, {}, id, {}, sink);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/devserver/dev_server.h"
#include "app/devserver/script_approvals.h"
#include "app/kernel_host/assembly/dev_server_tool.h"
#include "app/kernel_host/guards/confirm_gate.h"
#include "app/kernel_host/guards/plan_mode.h"
#include "app/workspace/project_scope.h"
#include "engine/toolkit/clock.h"

namespace vintrel::mcp {
class McpWorkspace;
}

namespace kelvane::assembly {

// The desktop application as a session's tools reach it. Chat-bot sessions have none.
struct AppHandle {
  // The sessions' previews, which the dev_server tool drives; none: the session has no
  // dev_server tool.
  std::shared_ptr<devserver::DevServer> dev_server{};
  // Whether a folder lies inside a project the user opened (the dev_server tool's folder rule).
  host_tools::DevServerTool::ProjectTest within_opened_project{};
  // The dev scripts the user approved; none: every start asks.
  std::shared_ptr<devserver::ScriptApprovals> script_approvals{};
};

// The desktop session start's values, also the defaults here.
inline constexpr std::chrono::seconds kIdleTimeLimit{300};
inline constexpr std::chrono::seconds kFirstEventTimeLimit{180};
inline constexpr std::chrono::seconds kRetryBudget{600};
inline constexpr std::chrono::seconds kRetryIdleCap{120};
inline constexpr float kCompactionRatio = 0.7f;
inline constexpr std::uint32_t kContinuationLimit = 80;
// How long a diagnostics call waits for its language server to report on the file.
inline constexpr std::chrono::milliseconds kDiagnosticsDelay{350};
// How long a diagnostics call waits at most for the first report of a language server that has
// not reported anything since it started.
inline constexpr std::chrono::milliseconds kDiagnosticsFirstReportLimit{10000};

struct HostConfig {
  std::string session_id{};
  std::filesystem::path working_dir{};
  std::string model_id{};
  // The session persona: the system prompt of a new conversation, and the replacement of a stale
  // persona in a resumed one.
  std::string system_prompt{};
  std::optional<std::string> account_id{};
  std::optional<std::string> provider_type{};  // "ollama", "openai", ... of the user's provider
  std::optional<std::string> provider_host{};
  std::optional<std::string> sorbel_plan{};
  std::optional<std::string> reasoning_effort{};
  std::optional<workspace::ProjectScope> project_scope{};
  // Ranks the skill catalogue ahead of the conversation's own text (an anchored capability's).
  std::optional<std::string> skill_focus{};
  // Longest silence of a stream once the model produced output; then before its first output.
  std::optional<vintrel::Duration> idle_time_limit = kIdleTimeLimit;
  std::optional<vintrel::Duration> first_event_time_limit = kFirstEventTimeLimit;
  // The time one turn may spend waiting on retries.
  vintrel::Duration retry_budget = kRetryBudget;
  // How long a host request waits for its answer; none: no limit.
  std::optional<vintrel::Duration> request_time_limit{};
  plan_mode::PlanModeShared plan_mode{false};
  confirm_gate::ConfirmModeShared confirm_mode{false};
  // Bytes of one tool result kept in the conversation; 0: the 64 KiB default.
  std::uint64_t tool_result_cap = 0;
  float compaction_ratio = kCompactionRatio;
  // Continuations of replies cut by the output limit that one turn accepts.
  std::uint32_t continuation_limit = kContinuationLimit;
  std::chrono::milliseconds diagnostics_delay = kDiagnosticsDelay;
  std::chrono::milliseconds diagnostics_first_report_limit = kDiagnosticsFirstReportLimit;
  // The clock of the session's language servers (their waits and the memo of failed starts); it
  // must outlive the session.
  const vintrel::Clock* lsp_clock = &vintrel::Clock::real();
  bool is_project = false;
  bool web_tools = true;
  bool mcp = true;
  // The folder's MCP connections, whose tools the session mounts and follows while `mcp` holds;
  // none: the session has no MCP tools.
  std::shared_ptr<vintrel::mcp::McpWorkspace> mcp_workspace{};
  std::optional<AppHandle> app{};
  // The session database the snapshot hook writes to; none: the application's own.
  std::optional<std::filesystem::path> session_db{};
};

}  // namespace kelvane::assembly
