#include "app/bot/core/chat_agents.h"

#include <utility>

#include "app/agent_runtime/agent_registry.h"
#include "app/agent_runtime/provider_choice.h"
#include "app/agent_runtime/session_start.h"
#include "app/kernel_host/driver/agent_request.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/json.h"

namespace kelvane::bot {

namespace {

using agent_runtime::AgentRegistry;
using agent_runtime::AgentRun;
using errors::AppError;

// Never equal to a desktop run's build key, so the desktop builds its own run for its turns.
constexpr std::string_view kChatBuildKey = "chat-bot";

}  // namespace

ChatAgent::ChatAgent(std::string session_id, std::string runtime_id, vintrel::Receiver<Ev> events,
                     ReplyMode mode, std::function<void()> on_drop)
    : mode(mode), session_id_(std::move(session_id)), runtime_id_(std::move(runtime_id)),
      events_(std::move(events)), on_drop_(std::move(on_drop)) {}

ChatAgent::~ChatAgent() {
  if (on_drop_) on_drop_();
}

AgentFactory unavailable_agent_factory() {
  return [](const AgentBuild&, std::function<void(std::string_view, vintrel::json::Json)>)
             -> vintrel::Result<AgentRun, std::string> {
    return vintrel::Err(std::string(kProviderUnavailable));
  };
}

AgentFactory desktop_agent_factory(AgentRegistry& registry, agent_runtime::StartServices services,
                                   kernel_host::run_prep::RunPrepServices& prep) {
  return [&registry, services = std::move(services),
          &prep](const AgentBuild& build,
                 std::function<void(std::string_view, vintrel::json::Json)> emit)
             -> vintrel::Result<AgentRun, std::string> {
    auto request = kernel_host::run_prep::resolve_agent_request(
        prep, build.session_id, build.folder, {{"user", build.text}}, std::nullopt,
        vintrel::CancellationToken::never());
    if (!request) return vintrel::Err(request.error());
    if (agent_runtime::lacks_hosted_key(*request)) {
      return vintrel::Err(AppError::msg(agent_runtime::kEmptySorbelKey).display());
    }
    auto folder = AgentRegistry::resolve_working_dir(request->working_dir);
    if (!folder) return vintrel::Err(folder.error().display());
    auto run = agent_runtime::build_run(registry, services, *request, *folder, kChatBuildKey,
                                        std::move(emit));
    if (!run) return vintrel::Err(run.error().display());
    return std::move(*run);
  };
}

RegistryChatAgents::RegistryChatAgents(AgentRegistry& registry, AgentFactory factory)
    : registry_(registry), factory_(std::move(factory)) {}

bool RegistryChatAgents::desktop_busy(std::string_view session_id, const ChatAgent* agent) const {
  if (registry_.has_pending_start(session_id)) return true;
  return registry_.is_session_busy(session_id) && (agent == nullptr || !owns_run(*agent));
}

bool RegistryChatAgents::owns_run(const ChatAgent& agent) const {
  const std::optional<std::string> turn = registry_.turn_id_for(agent.session_id());
  const std::string prefix = agent.runtime_id() + ":";
  return turn && turn->starts_with(prefix);
}

vintrel::Result<void, TurnRefusal> RegistryChatAgents::send(std::unique_ptr<ChatAgent>& agent,
                                                            const AgentStart& start,
                                                            std::string text) {
  if (agent != nullptr && owns_run(*agent) && registry_.is_session_busy(start.session_id)) {
    return vintrel::Err(TurnRefusal{.busy = false, .own_turn = true, .message = {}});
  }
  std::optional<std::string> start_failure;
  std::unique_ptr<ChatAgent> fresh;
  const auto ensure = [&](agent_runtime::TurnStart&) -> vintrel::Result<void, AppError> {
    if (fresh != nullptr && owns_run(*fresh)) return {};
    if (fresh == nullptr && agent != nullptr && owns_run(*agent)) return {};
    auto [sender, receiver] = vintrel::Channel<Ev>::open();
    auto relay = [sender = std::move(sender)](std::string_view name, vintrel::json::Json payload) {
      if (auto event = relay_event(name, payload)) (void)sender.send(std::move(*event));
    };
    auto built = factory_({start.session_id, start.folder, text}, std::move(relay));
    if (!built) {
      start_failure = built.error();
      return vintrel::Err(AppError::msg(built.error()));
    }
    AgentRun run = std::move(*built);
    run.build_key = std::string(kChatBuildKey);
    const std::string runtime_id = *run.runtime_id;
    registry_.install_run(start.session_id, std::move(run));
    fresh = std::make_unique<ChatAgent>(
        start.session_id, runtime_id, std::move(receiver), start.mode,
        [this, session_id = start.session_id, runtime_id] {
          const std::optional<std::string> turn = registry_.turn_id_for(session_id);
          if (turn && turn->starts_with(runtime_id + ":")) {
            registry_.teardown_session(session_id, turn_journal::TeardownActor::RuntimeRebuild);
          }
        });
    return {};
  };
  auto started = registry_.start_turn({start.session_id, start.folder, text, {}}, ensure);
  if (!started) {
    if (start_failure)
      return vintrel::Err(TurnRefusal{.busy = false, .own_turn = false, .message = *start_failure});
    if (desktop_busy(start.session_id, agent.get()))
      return vintrel::Err(TurnRefusal{.busy = true, .own_turn = false, .message = {}});
    return vintrel::Err(
        TurnRefusal{.busy = false, .own_turn = false, .message = started.error().display()});
  }
  if (fresh != nullptr) agent = std::move(fresh);
  return {};
}

bool RegistryChatAgents::respond_approval(const ChatAgent& agent, std::string_view call_id,
                                          std::string_view decision) {
  if (!owns_run(agent)) return false;
  return registry_.send_approval_decision(agent.session_id(), call_id, decision);
}

}  // namespace kelvane::bot
