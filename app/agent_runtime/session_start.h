// Starting a session's turn: `ensure_session` makes sure the session has an agent built for its
// current settings, and `agent_start` is the command that sends the user's message to it.
//
// A run is reused while its folder, provider build key, MCP generation and project scope stay the
// same; otherwise the old agent is taken down ("runtime_rebuild") and a new one is prepared,
// assembled over the stored conversation and spawned behind the session driver, with the goal as
// the store holds it. A stored session that cannot be read fails the start instead of handing the
// agent an empty or partial history.
//
//   StartServices services{.sorbel = sorbel, .device_id = id, .app = app_handle};
//   auto started = agent_start(registry, services, prep, session_id, folder, messages, images);
//   if (!started) return Err(started.error().display());  // the command's error text
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_runtime/agent_registry.h"
#include "app/agent_runtime/provider_choice.h"
#include "app/chat_message/chat_message.h"
#include "app/kernel_host/assembly/host_config.h"
#include "app/kernel_host/driver/agent_request.h"
#include "app/kernel_host/driver/session_shared.h"
#include "app/kernel_host/plugins/capability_anchor.h"
#include "app/kernel_host/plugins/experts.h"
#include "app/review/review_jobs.h"
#include "app/sorbel/sorbel_service.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"

namespace kelvane::agent_runtime {

inline constexpr vintrel::i18n::UiText kStartWhileGoalRuns{
    vintrel::i18n::TextKey::StartWhileGoalRuns};

// What building a session's agent needs besides the registry.
struct StartServices {
  std::shared_ptr<sorbel::SorbelService> sorbel;
  std::string device_id;
  // The desktop application; absent for sessions that run without it.
  std::optional<assembly::AppHandle> app{};
  // The installed plugins' experts and capabilities; absent: those installed now.
  std::shared_ptr<const plugins::ExpertCatalog> experts{};
  std::shared_ptr<const plugins::CapabilityAnchors> anchors{};
  // Where code reviews run; absent: `review::UnavailableReviewJobs`.
  std::shared_ptr<review::ReviewJobs> review_jobs{};
  // The application telemetry event "use_command" (the account it is counted for): a start whose
  // message is a slash command (the signed-in user's), a compaction (none). Absent: not recorded.
  std::function<void(const std::optional<std::string>&)> record_use_command{};
  // The application telemetry events "mcp_connect" of a session being set up: the connection
  // events its folder's MCP manager reported, the session id and the account. Absent: not
  // recorded.
  std::function<void(const std::vector<vintrel::mcp::McpConnectEvent>&, std::string_view,
                     const std::optional<std::string>&)>
      record_mcp_connect{};
};

// Under the session's lock (the caller holds it): reuses the session's run when it matches,
// otherwise builds a new one. Errors: the provider builder's text, a stored session or goal that
// cannot be read, a conversation that does not read whole
// (`sessions::kResumeHistoryUnreadable`).
[[nodiscard]] vintrel::Result<void, AppError>
ensure_session(AgentRegistry& registry, const StartServices& services, const AgentRequest& request,
               const std::filesystem::path& working_dir, std::string_view build_key);

// A run of the session as `ensure_session` builds it, not installed. With `own_emit` the run's
// front-end events go to it alone, as they come (not coalesced, not to the window, no delivery
// watch): the sessions that chat bots drive.
[[nodiscard]] vintrel::Result<AgentRun, AppError>
build_run(AgentRegistry& registry, const StartServices& services, const AgentRequest& request,
          const std::filesystem::path& working_dir, std::string_view build_key,
          std::optional<driver::FrontendEmitter> own_emit = std::nullopt);

// The goal commands' way to a running agent: refuses a hosted request without a key, resolves the
// folder and runs `ensure_session` under the session's lock.
[[nodiscard]] vintrel::Result<void, AppError> ensure_session_locked(AgentRegistry& registry,
                                                                    const StartServices& services,
                                                                    const AgentRequest& request);

// Tells the front end how long the text was that described the request's images for a model
// without vision ("agent-vision-preprocess-success"); nothing when none were described.
void report_image_description(const AgentRegistry& registry, const AgentRequest& request);

// The `agent_start` command: refuses a start while a goal runs, "/init" outside a project, a
// hosted start without a key, a missing folder and an empty message; prepares the request;
// starts the turn through `AgentRegistry::start_turn`. The request is prepared before the
// session's lock is taken and prepared again under it when the stored provider, model, effort,
// expert or capability changed meanwhile, so the turn runs on the settings stored when it starts.
[[nodiscard]] vintrel::Result<void, AppError>
agent_start(AgentRegistry& registry, const StartServices& services,
            kernel_host::run_prep::RunPrepServices& prep, std::string session_id,
            std::string working_dir, std::vector<chat_message::ChatMessage> messages,
            std::optional<std::vector<vintrel::kernel::ImageContent>> images,
            const vintrel::CancellationToken& cancel);

}  // namespace kelvane::agent_runtime
