#include "engine/kernel/agent/builder.h"

#include <exception>
#include <string>
#include <utility>

#include "engine/kernel/agent/running_agent.h"

namespace vintrel::kernel {
namespace {

constexpr std::string_view kProviderRequired = "provider is required";
constexpr std::string_view kToolsRequired = "tools are required";
constexpr std::string_view kSessionStopped = "the session's thread was stopped by its owner";
constexpr std::string_view kUnknownFailure = "an exception of unknown type";

}  // namespace

AgentBuilder AgentBuilder::provider(std::shared_ptr<LlmProvider> provider) && {
  provider_ = std::move(provider);
  return std::move(*this);
}

AgentBuilder AgentBuilder::tools(MountedTools tools) && {
  tools_.emplace(std::move(tools));
  return std::move(*this);
}

AgentBuilder AgentBuilder::hook(std::shared_ptr<LifecycleHooks> hook) && {
  hooks_.push_back(std::move(hook));
  return std::move(*this);
}

AgentBuilder AgentBuilder::middleware(std::shared_ptr<ToolMiddleware> middleware) && {
  middleware_.push_back(std::move(middleware));
  return std::move(*this);
}

AgentBuilder AgentBuilder::compaction(std::shared_ptr<CompactionStrategy> compaction) && {
  compaction_ = std::move(compaction);
  return std::move(*this);
}

AgentBuilder
AgentBuilder::compaction_checkpoint(std::shared_ptr<CompactionCheckpoint> checkpoint) && {
  compaction_checkpoint_ = std::move(checkpoint);
  return std::move(*this);
}

AgentBuilder AgentBuilder::cancel_token(CancellationToken token) && {
  cancel_token_.emplace(std::move(token));
  return std::move(*this);
}

AgentBuilder AgentBuilder::resume(SessionSnapshot snapshot) && {
  resume_.emplace(std::move(snapshot));
  return std::move(*this);
}

AgentBuilder AgentBuilder::session_id(std::string_view session_id) && {
  session_id_ = std::make_shared<const std::string>(session_id);
  return std::move(*this);
}

Result<Agent, AgentBuildError> AgentBuilder::build() && {
  if (provider_ == nullptr) return Err(AgentBuildError{std::string(kProviderRequired)});
  if (!tools_) return Err(AgentBuildError{std::string(kToolsRequired)});

  Agent agent(std::move(static_cast<AgentSettings&>(*this)), std::move(provider_),
              std::move(*tools_));
  agent.hooks = std::make_shared<HookChain>(std::move(hooks_));
  agent.middleware = std::move(middleware_);
  agent.compaction = std::move(compaction_);
  agent.compaction_checkpoint = std::move(compaction_checkpoint_);
  agent.cancel_token = std::move(cancel_token_);
  agent.resume = std::move(resume_);
  agent.session_id = std::move(session_id_);
  agent.clock_origin = agent.clock->now();
  return agent;
}

AgentHandle Agent::spawn() && {
  auto [command_sender, command_receiver] = Channel<AgentCommand>::open();
  auto [event_sender, event_receiver] = Channel<AgentEvent>::open();

  const CounterSeed seed = CounterSeed::from_resume(resume);
  if (session_id != nullptr) provider->bind_session_id(*session_id);

  std::shared_ptr<SharedWorkingDir> working = shared_working_dir;
  if (working == nullptr && working_dir) working = std::make_shared<SharedWorkingDir>(*working_dir);

  auto running = std::make_shared<RunningAgent>(std::move(*this), std::move(command_receiver),
                                                std::move(event_sender), seed, std::move(working));
  auto exit = std::make_shared<SessionExit>();
  Task task =
      Task::spawn("vintrel-session", [running, exit](const CancellationToken& stop) mutable {
        // A failure nothing caught (a tool, hook or strategy that throws) ends this session, not
        // the process; whoever joins the session is told what it was.
        try {
          running->session_loop(stop);
          if (stop.is_cancelled()) {
            exit->join = AgentJoin{AgentJoin::Kind::Cancelled, std::string(kSessionStopped)};
          }
        } catch (const std::exception& failure) {
          exit->join = AgentJoin{AgentJoin::Kind::Panicked, failure.what()};
        } catch (...) {
          exit->join = AgentJoin{AgentJoin::Kind::Panicked, std::string(kUnknownFailure)};
        }
        // The session's state goes on its own thread, right at the end of the session: pending host
        // requests answer null and the event channel closes once the loop is done.
        running.reset();
        exit->ended.cancel();
      });
  return AgentHandle{std::move(task), std::move(event_receiver), std::move(command_sender),
                     std::move(exit)};
}

AgentJoin AgentHandle::join() {
  task.join();
  return exit->join;
}

}  // namespace vintrel::kernel
