// AgentBuilder, Agent and AgentHandle: how an engine session is configured, built and started.
//
// A builder carries every setting the session loop and the turn loop read. Fields with a setter
// are set through it (each setter consumes the builder and hands it back); the others are public
// fields written directly. `build` checks the two required parts and joins the hooks into one
// chain; `spawn` opens the session's two channels and starts its session loop on its own thread.
//
//   AgentBuilder builder;
//   builder.system_prompt = "You are a careful engineer.";
//   builder.max_rounds = 50;
//   auto agent = std::move(builder).provider(provider).tools(tools).hook(audit).build();
//   if (!agent) return report(agent.error().message);
//   AgentHandle session = std::move(*agent).spawn();
//   (void)session.commands.send(AgentCommand::SendMessage{"fix the build", {}});
//   while (auto event = session.events.receive()) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/kernel/chat_options.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/compaction.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/event.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/middleware.h"
#include "engine/kernel/provider.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"
#include "engine/kernel/tool.h"

namespace vintrel::kernel {

// A working directory shared between the code that built an agent and the agent's tool calls:
// whoever holds it may move the session elsewhere, and every later call sees the new path.
class SharedWorkingDir {
 public:
  explicit SharedWorkingDir(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] std::filesystem::path get() const {
    std::shared_lock lock(mutex_);
    return path_;
  }
  void set(std::filesystem::path path) {
    std::unique_lock lock(mutex_);
    path_ = std::move(path);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::filesystem::path path_;
};

// (warn at, stop at): the thresholds of the repeated-tool-call detector.
using ToolLoopPolicy = std::pair<std::uint32_t, std::uint32_t>;

// The settings that an agent keeps exactly as the builder had them.
struct AgentSettings {
  // The text of the System message that starts a new conversation; empty: none.
  std::string system_prompt;
  std::optional<std::filesystem::path> working_dir;
  // Wins over `working_dir`.
  std::shared_ptr<SharedWorkingDir> shared_working_dir;
  // Copied into every model request.
  ChatOptions request_options;
  // Unset: the environment decides how many tool calls of a batch run at once.
  std::optional<std::size_t> max_parallel_tools;
  std::optional<std::uint32_t> max_rounds;
  std::optional<std::uint32_t> max_continuations = 50;
  // Context pressure (used tokens / window) at which automatic compaction runs; unset: never.
  std::optional<float> compact_threshold;
  // The time one turn may spend waiting before retries.
  Duration retry_budget = std::chrono::seconds(600);
  std::uint32_t max_round_retries = 3;
  // Longest silence of a stream once the model has produced output.
  std::optional<Duration> idle_timeout;
  // Longest silence before the first output; unset: `idle_timeout`.
  std::optional<Duration> first_event_timeout;
  // Upper bound of either silence limit while an interrupted stream is being retried.
  std::optional<Duration> retry_idle_cap = std::chrono::seconds(120);
  // How long a host request waits for its answer; unset: no limit.
  std::optional<Duration> request_timeout;
  // Longest tool result text kept in the conversation, in bytes; 0: no cap.
  std::uint64_t tool_result_cap = 65536;
  std::optional<ToolLoopPolicy> tool_loop_policy;
  // A cancelled turn that already produced replies or results keeps them.
  bool keep_partial_on_cancel = false;
  // Ask the host before stopping at the round cap or at a reply cut by the output limit.
  bool host_checkpoints = false;
  // The engine's time source: every time-out, wait and timestamp of the session reads it.
  std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
};

struct AgentBuildError {
  std::string message;

  friend bool operator==(const AgentBuildError&, const AgentBuildError&) = default;
};

struct AgentHandle;
struct Outcome;
class AutoRespond;

// A built agent: the builder's settings with the provider and the tools known to be there and the
// hooks joined into one chain.
struct Agent : AgentSettings {
  Agent(AgentSettings settings, std::shared_ptr<LlmProvider> provider, MountedTools tools)
      : AgentSettings(std::move(settings)), provider(std::move(provider)), tools(std::move(tools)) {
  }

  std::shared_ptr<LlmProvider> provider;
  MountedTools tools;
  std::shared_ptr<HookChain> hooks;
  std::vector<std::shared_ptr<ToolMiddleware>> middleware;
  std::shared_ptr<CompactionStrategy> compaction;
  std::shared_ptr<CompactionCheckpoint> compaction_checkpoint;
  std::optional<CancellationToken> cancel_token;
  std::optional<SessionSnapshot> resume;
  std::shared_ptr<const std::string> session_id;
  // When the agent was built, by `clock`: the engine's millisecond timestamps count from here.
  TimePoint clock_origin;

  // Opens the command and event channels and starts the session loop on its own thread.
  [[nodiscard]] AgentHandle spawn() &&;

  // Runs the agent for one prompt without a user: every host request is answered by `policy`,
  // and the agent is shut down after its first turn (one_shot.h). With `time_limit`, a turn that
  // has not completed once that much time has passed on the agent's clock is shut down, and the
  // run ends with `Timeout`.
  [[nodiscard]] Outcome run_to_completion(std::string_view prompt, AutoRespond policy,
                                          std::optional<Duration> time_limit = std::nullopt) &&;
};

class AgentBuilder : public AgentSettings {
 public:
  AgentBuilder() = default;

  AgentBuilder provider(std::shared_ptr<LlmProvider> provider) &&;
  AgentBuilder tools(MountedTools tools) &&;
  // Appends; hooks run in the order they were added.
  AgentBuilder hook(std::shared_ptr<LifecycleHooks> hook) &&;
  // Appends; middleware run in the order they were added.
  AgentBuilder middleware(std::shared_ptr<ToolMiddleware> middleware) &&;
  AgentBuilder compaction(std::shared_ptr<CompactionStrategy> compaction) &&;
  AgentBuilder compaction_checkpoint(std::shared_ptr<CompactionCheckpoint> checkpoint) &&;
  // Cancelling `token` cancels the running turn.
  AgentBuilder cancel_token(CancellationToken token) &&;
  AgentBuilder resume(SessionSnapshot snapshot) &&;
  // Bound to the provider when the agent is spawned.
  AgentBuilder session_id(std::string_view session_id) &&;

  // Fails with "provider is required" or "tools are required" when one of them is missing.
  [[nodiscard]] Result<Agent, AgentBuildError> build() &&;

 private:
  std::shared_ptr<LlmProvider> provider_;
  std::optional<MountedTools> tools_;
  std::vector<std::shared_ptr<LifecycleHooks>> hooks_;
  std::vector<std::shared_ptr<ToolMiddleware>> middleware_;
  std::shared_ptr<CompactionStrategy> compaction_ = std::make_shared<NoCompaction>();
  std::shared_ptr<CompactionCheckpoint> compaction_checkpoint_;
  std::optional<CancellationToken> cancel_token_;
  std::optional<SessionSnapshot> resume_;
  std::shared_ptr<const std::string> session_id_;
};

// How a session's thread ended, as whoever joins it learns.
struct AgentJoin {
  enum class Kind : std::uint8_t {
    Finished,   // the session loop ended by itself
    Cancelled,  // the thread was stopped from outside before the session ended by itself
    Panicked,   // an uncaught failure ended the session
  };
  Kind kind = Kind::Finished;
  // What stopped a cancelled or panicked session.
  std::string description;

  friend bool operator==(const AgentJoin&, const AgentJoin&) = default;
};

// What the session thread leaves behind for its handle.
struct SessionExit {
  // Fires once the session thread is done; `join` is written before.
  CancellationToken ended;
  AgentJoin join;
};

// A running session as its driver holds it. Dropping the handle closes the command channel, which
// ends the session at once (a running turn is abandoned), and then waits for its thread.
struct AgentHandle {
  // Declared first so that it is destroyed last: the command channel is closed by then, so the
  // session loop is already on its way out when the join starts.
  Task task;
  Receiver<AgentEvent> events;
  Sender<AgentCommand> commands;
  std::shared_ptr<SessionExit> exit = std::make_shared<SessionExit>();

  // Fires once the session thread is done.
  [[nodiscard]] const CancellationToken& ended() const { return exit->ended; }
  // Waits for the session thread to end, without stopping it, and says how it ended.
  [[nodiscard]] AgentJoin join();
};

}  // namespace vintrel::kernel
