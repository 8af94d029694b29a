// RunSession: what the agent runtime registry does with one running agent, and `DriverRunSession`,
// the implementation over the session driver's `driver::AgentSession`.
//
// The registry keeps each session's agent behind this interface so that its locking, journalling
// and teardown rules are the same whatever runs the agent; tests hold scripted sessions here.
//
//   std::unique_ptr<RunSession> session =
//       std::make_unique<DriverRunSession>(driver::spawn_session(std::move(inputs), agent));
//   if (!session->send_user("fix the build", {})) rebuild();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/driver/agent_session.h"
#include "app/kernel_host/events/user_input_answer.h"
#include "app/kernel_host/goal/control.h"
#include "app/session_store/goal_view.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/message.h"

namespace kelvane::agent_runtime {

class RunSession {
 public:
  virtual ~RunSession() = default;

  // Hands a user message to the engine as a new turn (advancing and journalling the turn id);
  // false when the command channel is closed. Never blocks.
  [[nodiscard]] virtual bool send_user(std::string text,
                                       std::vector<vintrel::kernel::ImageContent> images) = 0;
  // Steering input for the running turn; false when the command channel is closed. Never blocks.
  [[nodiscard]] virtual bool send_steer(std::string text,
                                        std::vector<vintrel::kernel::ImageContent> images) = 0;
  // Asks the engine to compact the conversation, with `focus` for the summary; false when the
  // command channel is closed. Does not wait for the compaction.
  [[nodiscard]] virtual bool compact(std::optional<std::string> focus) = 0;
  // Resolves every pending approval as cancelled and cancels the running turn.
  virtual void cancel() = 0;
  // Resolves every pending approval as cancelled and ends the engine's session.
  virtual void shutdown() = 0;
  // True when the call id was pending and the answer went to the engine.
  virtual bool respond_approval(std::string_view call_id, std::string_view decision) = 0;
  virtual bool respond_user_input(std::uint64_t request_id,
                                  const std::vector<event_map::UserInputAnswer>& answers) = 0;
  virtual void ack_delivery(std::string key) = 0;
  // Hands the command to the session's goal controller, which answers on its reply slot (a
  // session without a controller refuses it there). The command comes back when the event loop
  // has ended and nothing will answer it. Never blocks.
  [[nodiscard]] virtual std::optional<goal::GoalControlCommand>
  send_goal_control(goal::GoalControlCommand command) = 0;
  // The goal controller's phase as last published; idle for a session without a controller.
  [[nodiscard]] virtual goal::GoalRuntimePhase goal_phase() const = 0;
  // The engine reports a turn in progress (the controller's turn-running flag).
  [[nodiscard]] virtual bool turn_active() const = 0;
  // Waits until the session's event loop has ended, at most until `deadline` by `clock`; false
  // when it still runs then.
  [[nodiscard]] virtual bool wait_ended(const vintrel::Clock& clock,
                                        vintrel::TimePoint deadline) = 0;
};

// The registry's handle over a spawned driver session: the goal phase and turn flag are those the
// session's event loop last published (idle and false for a session without a goal controller).
class DriverRunSession final : public RunSession {
 public:
  explicit DriverRunSession(driver::AgentSession session) : session_(std::move(session)) {}

  bool send_user(std::string text, std::vector<vintrel::kernel::ImageContent> images) override {
    return session_.send_user(std::move(text), std::move(images)).has_value();
  }
  bool send_steer(std::string text, std::vector<vintrel::kernel::ImageContent> images) override {
    return session_.send_steer(std::move(text), std::move(images)).has_value();
  }
  bool compact(std::optional<std::string> focus) override {
    return session_.compact(std::move(focus)).has_value();
  }
  void cancel() override { session_.cancel(); }
  void shutdown() override { session_.shutdown(); }
  bool respond_approval(std::string_view call_id, std::string_view decision) override {
    return session_.respond_approval(call_id, decision);
  }
  bool respond_user_input(std::uint64_t request_id,
                          const std::vector<event_map::UserInputAnswer>& answers) override {
    return session_.respond_user_input(request_id, answers);
  }
  void ack_delivery(std::string key) override { session_.ack_delivery(std::move(key)); }
  std::optional<goal::GoalControlCommand>
  send_goal_control(goal::GoalControlCommand command) override {
    return session_.send_goal_control(std::move(command));
  }
  goal::GoalRuntimePhase goal_phase() const override { return session_.goal_phase(); }
  bool turn_active() const override { return session_.goal_turn_running(); }
  bool wait_ended(const vintrel::Clock& clock, vintrel::TimePoint deadline) override {
    return session_.wait_ended(clock, deadline);
  }

 private:
  driver::AgentSession session_;
};

}  // namespace kelvane::agent_runtime
