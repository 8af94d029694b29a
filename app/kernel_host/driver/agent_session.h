// AgentSession: the desktop side of one running agent session, and `spawn_session`, which starts
// it. The kernel agent runs on its own session thread; the handle keeps its command sender, the
// session's approval store, open questions and delivery acknowledgements, and the event-loop task
// (event_loop.h) that carries approvals and questions to the front end and the answers back.
//
// Everything the application does with a running session goes through this handle: send a
// message, steer, compact, cancel, shut down, answer an approval or a question, acknowledge that a
// request was shown, hand a goal command to the session's goal controller. A session spawned
// without a goal controller refuses every goal command; its goal-active flag stays false.
//
//   AgentSession session = spawn_session(std::move(inputs), std::move(agent));
//   session.send_user("fix the build", {});
//   session.respond_approval("call-1", "allow");
//   session.shutdown();
//   session.join();
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/driver/event_loop.h"
#include "app/kernel_host/events/user_input_answer.h"
#include "engine/kernel/agent/builder.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"

namespace kelvane::driver {

// What a session is spawned with (the kernel's channels come separately).
struct SessionInputs {
  std::string session_id;
  PermissionModeTest permission_mode_test;
  bool interactive_user_input = true;
  FrontendEmitter emit;
  error_class::AccessMode provider_kind = error_class::AccessMode::OwnProvider;
  // The MCP server and tool of a model-visible name, for showing calls; absent: none.
  event_map::ToolOrigins tool_origins = nullptr;
  std::shared_ptr<std::atomic<bool>> turn_running = std::make_shared<std::atomic<bool>>(false);
  turn_journal::TurnIdSource turn_ids;
  turn_journal::TurnJournal journal;
  // Absent: shown requests are not watched for delivery.
  std::optional<vintrel::Duration> delivery_timeout;
  AutoGrantGuard auto_grant_guard;
  std::shared_ptr<const vintrel::Clock> clock = std::make_shared<const vintrel::RealClock>();
  // Present: the session runs this goal's controller.
  std::optional<goal::GoalControllerInit> goal;
  GoalWhitelistTest goal_whitelist_test;
};

// The desktop chat sessions' delivery time-out.
inline constexpr vintrel::Duration kDesktopDeliveryTimeout = std::chrono::seconds(60);

// The kernel's side of a session as the driver sees it.
struct KernelChannels {
  vintrel::Receiver<vintrel::kernel::AgentEvent> events;
  vintrel::Sender<vintrel::kernel::AgentCommand> commands;
};

// A send to a kernel whose session loop has ended.
struct KernelGone {
  friend bool operator==(const KernelGone&, const KernelGone&) = default;
};

class AgentSession {
 public:
  AgentSession(AgentSession&&) noexcept = default;
  AgentSession& operator=(AgentSession&&) = delete;
  // Shuts the session down and waits for its loop.
  ~AgentSession();

  // Starts a turn; numbers and journals it once the message was sent.
  [[nodiscard]] vintrel::Result<void, KernelGone>
  send_user(std::string text, std::vector<vintrel::kernel::ImageContent> images);
  // Steering input for the running turn; no turn number is taken.
  [[nodiscard]] vintrel::Result<void, KernelGone>
  send_steer(std::string text, std::vector<vintrel::kernel::ImageContent> images);
  [[nodiscard]] vintrel::Result<void, KernelGone> compact(std::optional<std::string> instructions);
  // Cancels every pending approval, then the running turn.
  void cancel();
  // Cancels every pending approval, then ends the kernel's session.
  void shutdown();
  // The user's answer on an approval card; true only when it was sent to the kernel.
  bool respond_approval(std::string_view call_id, std::string_view decision);
  // The user's answers to a question prompt (images included); true only when sent.
  bool respond_user_input(std::uint64_t request_id,
                          const std::vector<event_map::UserInputAnswer>& answers);
  void ack_delivery(std::string key);
  // Hands the command to the session's event loop, which always answers its reply slot. A loop
  // that has ended cannot: the command comes back (its slot still open) for the caller to
  // answer.
  std::optional<goal::GoalControlCommand> send_goal_control(goal::GoalControlCommand command);

  [[nodiscard]] bool goal_active() const { return shared_->goal_active.load(); }
  // A kernel turn in progress as the goal controller sees it; false without a controller.
  [[nodiscard]] bool goal_turn_running() const { return shared_->goal_turn_running.load(); }
  [[nodiscard]] goal::GoalRuntimePhase goal_phase() const {
    std::lock_guard guard(shared_->goal_phase_mutex);
    return shared_->goal_phase;
  }
  [[nodiscard]] const turn_journal::TurnIdSource& turn_ids() const { return turn_ids_; }
  // Waits for the event loop to end (after a shutdown, or when the kernel stops).
  void join();
  // Waits for the event loop to end until `deadline` by `clock`; false when it still runs.
  [[nodiscard]] bool wait_ended(const vintrel::Clock& clock, vintrel::TimePoint deadline) const;

 private:
  friend AgentSession spawn_session(SessionInputs inputs, KernelChannels kernel);
  friend AgentSession spawn_session(SessionInputs inputs, vintrel::kernel::Agent agent);
  AgentSession(turn_journal::TurnIdSource turn_ids, turn_journal::TurnJournal journal,
               vintrel::Sender<vintrel::kernel::AgentCommand> commands,
               vintrel::Sender<goal::GoalControlCommand> goal_commands,
               std::shared_ptr<SessionShared> shared);

  void cancel_approvals();

  turn_journal::TurnIdSource turn_ids_;
  turn_journal::TurnJournal journal_;
  vintrel::Sender<vintrel::kernel::AgentCommand> commands_;
  vintrel::Sender<goal::GoalControlCommand> goal_commands_;
  std::shared_ptr<SessionShared> shared_;
  // The kernel's session thread, when this handle spawned the agent itself.
  std::optional<vintrel::Task> kernel_task_;
  vintrel::Task event_loop_;
};

// Starts the event loop over a kernel's channels (the kernel already runs).
[[nodiscard]] AgentSession spawn_session(SessionInputs inputs, KernelChannels kernel);
// Spawns the built agent and starts the event loop over it.
[[nodiscard]] AgentSession spawn_session(SessionInputs inputs, vintrel::kernel::Agent agent);

}  // namespace kelvane::driver
