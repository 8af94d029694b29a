// assemble: turns one session's prepared tools and host settings into a ready engine agent.
//
// The agent gets the model provider, the session's tools (with parallel_edit_files added, whose
// sub-agents and the summarising compaction use the auxiliary provider; with the MCP tools of
// `HostConfig::mcp_workspace` mounted beside them and republished as its catalogue moves on,
// while the subscription `mcp_subscription` receives is kept), a fixed chain of tool
// middlewares and a fixed chain of lifecycle hooks, and, when a stored conversation is resumed,
// that conversation with its old persona replaced by the current one.
//
// Every tool call passes the middlewares in `kMiddlewareOrder`; every lifecycle event reaches the
// hooks in `kHookOrder`. Conditional entries are left out when their condition does not hold:
// the browser guard without an application handle, the dev-server guard also outside a project,
// the todo hooks when todowrite is switched off, the context statistics without an event sink.
// The command hooks and their audit are always installed, with no hook to run while none is
// configured: they follow the hooks files and the trust record, so a change made while the
// session runs reaches its next prompt or tool call.
//
//   Prepared prepared = prepare_with_mcp(config);
//   auto agent = assemble({.prepared = std::move(prepared), .provider = provider,
//                          .resume = stored_messages, .sink = sink}, config);
//   if (!agent) return Err(agent.error().message);
//   AgentHandle session = std::move(*agent).spawn();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/assembly/host_config.h"
#include "app/kernel_host/assembly/tool_registration.h"
#include "app/kernel_host/events/webview_sink.h"
#include "engine/kernel/agent/builder.h"
#include "engine/kernel/message.h"
#include "engine/kernel/provider.h"
#include "engine/toolkit/result.h"

namespace vintrel::mcp {
class CatalogSubscription;
}

namespace kelvane::assembly {

// The chains in the order they run; `assemble` builds them in exactly this order.
inline constexpr std::string_view kMiddlewareOrder[] = {
    "TruncatedArgsGuard",    "RepairToolArgsMiddleware", "RequestUserInputArgsFix",
    "SpillMiddleware",       "OutputTruncator",          "TelemetryMiddleware",
    "LoopGuardMiddleware",   "NarrationLoopMiddleware",  "PlanModeGate",
    "AppCredentialGuard",    "ExternalBrowserGuard",     "DevServerBashGuard",
    "HookAuditPre",          "CCExternalHooks",          "HookAuditPost",
    "OpenFileWorkspaceGate", "SensitivePathGate",        "AiWriteMetadataMiddleware",
    "ConfirmEditsGate",      "WriteApprovalGate",        "DeleteApprovalGuard",
    "ApprovalMiddleware"};
inline constexpr std::string_view kHookOrder[] = {
    "LoopGuardClearHook", "NarrationLoopHook",  "PlanModeReminderHook",
    "SessionDateHook",    "SessionMemoryHook",  "SessionContextHook",
    "ProjectFoldersHook", "SkillCatalogHook",   "SessionProjectScanHook",
    "ModelIdentityHook",  "TodoHook",           "TodoEagerHook",
    "CCExternalHooks",    "HookAuditTurnGuard", "SqliteSnapshotHook",
    "TrajectoryHook",     "ContextStatsHook"};

// The persona a resumed conversation's first system message is recognised by.
inline constexpr std::string_view kPersonaPrefix = "You are Kelvane";
// Earlier user messages that rank the skill catalogue stop before this many bytes.
inline constexpr std::size_t kSkillRankingBytes = 32768;

struct AssemblyInputs {
  Prepared prepared;
  std::shared_ptr<vintrel::kernel::LlmProvider> provider;
  // Serves the parallel-edit sub-agents and the summaries; none: `provider`.
  std::shared_ptr<vintrel::kernel::LlmProvider> auxiliary_provider{};
  // The stored conversation; none or empty: a new one.
  std::optional<std::vector<vintrel::kernel::Message>> resume{};
  // The session's front-end events; none for chat-bot sessions.
  std::shared_ptr<events::AgentEventSink> sink{};
  // Where the subscription to the MCP catalogue goes, to be kept as long as the session runs;
  // none: the session's MCP tools are mounted once and never follow the catalogue.
  std::unique_ptr<vintrel::mcp::CatalogSubscription>* mcp_subscription = nullptr;
};

// Fails when the session database cannot be located or the builder refuses (no provider).
[[nodiscard]] vintrel::Result<vintrel::kernel::Agent, vintrel::kernel::AgentBuildError>
assemble(AssemblyInputs inputs, const HostConfig& config);

// `messages` with the first system message that starts with `kPersonaPrefix` given `persona`
// whole; unchanged for an empty persona.
void replace_stale_persona(std::vector<vintrel::kernel::Message>& messages,
                           std::string_view persona);

// The text the skill catalogue is ranked by: the focus text (trimmed, when not empty), the
// instructions, then earlier user messages from the newest back while fewer than
// `kSkillRankingBytes` bytes are taken, joined by line feeds.
[[nodiscard]] std::string skill_ranking_text(std::optional<std::string_view> focus,
                                             std::string_view instructions,
                                             const std::vector<vintrel::kernel::Message>& history);

// The "[plan_policy]" and "[tool_descriptor]" warnings for names nobody classified, one line each.
[[nodiscard]] std::vector<std::string>
unclassified_tool_warnings(const std::vector<std::string>& tool_names);

}  // namespace kelvane::assembly
