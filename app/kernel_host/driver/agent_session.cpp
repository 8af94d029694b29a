/*
 * Holds the caller's side of a running session: methods send commands to the kernel, while an
 * event loop on its own task consumes the kernel's events. Both sides meet in SessionShared, whose
 * approvals, open questions, delivery acknowledgements and end flag are each used here under a
 * mutex of their own. The spawn functions build that state, start the loop and, when given an
 * agent, also keep the kernel's task. That task decides how the destructor ends things.
 */
#include "app/kernel_host/driver/agent_session.h"

#include <utility>

#include "app/kernel_host/driver/response_values.h"
#include "engine/toolkit/json.h"

namespace kelvane::driver {

namespace {

using vintrel::Err;
using vintrel::json::Json;
using vintrel::kernel::AgentCommand;
using vintrel::tools::UserInputResponse;

// A channel hands back a command it could not deliver, so an empty optional means it was accepted.
vintrel::Result<void, KernelGone> sent(std::optional<AgentCommand> refused) {
  if (refused) return Err(KernelGone{});
  return {};
}

}  // namespace

AgentSession::AgentSession(turn_journal::TurnIdSource turn_ids, turn_journal::TurnJournal journal,
                           vintrel::Sender<AgentCommand> commands,
                           vintrel::Sender<goal::GoalControlCommand> goal_commands,
                           std::shared_ptr<SessionShared> shared)
    : turn_ids_(std::move(turn_ids)), journal_(std::move(journal)), commands_(std::move(commands)),
      goal_commands_(std::move(goal_commands)), shared_(std::move(shared)) {}

AgentSession::~AgentSession() {
  // Moving a session leaves its shared pointer null; without this test, shutdown would dereference
  // it.
  if (!shared_) return;  // moved from
  shutdown();
  // With a kernel task the kernel must be joined first, since its end is what lets the loop
  // finish. Without one, nobody here can wait for the kernel, so the loop is told to stop.
  if (kernel_task_) {
    // The kernel ends on the shutdown; its closed event channel then ends the loop.
    kernel_task_->join();
    event_loop_.join();
  } else {
    event_loop_.stop();
  }
}

vintrel::Result<void, KernelGone>
AgentSession::send_user(std::string text, std::vector<vintrel::kernel::ImageContent> images) {
  auto result = sent(commands_.send(AgentCommand::SendMessage{std::move(text), std::move(images)}));
  // The turn id advances only once the kernel's channel has taken the message, so a refused
  // message starts no turn in the journal.
  if (result) (void)turn_ids_.advance_and_log_started(journal_);
  return result;
}

// Sends the same command as send_user but leaves the turn id and the journal alone, so the text
// starts no new turn there.
vintrel::Result<void, KernelGone>
AgentSession::send_steer(std::string text, std::vector<vintrel::kernel::ImageContent> images) {
  return sent(commands_.send(AgentCommand::SendMessage{std::move(text), std::move(images)}));
}

vintrel::Result<void, KernelGone> AgentSession::compact(std::optional<std::string> instructions) {
  return sent(commands_.send(AgentCommand::Compact{std::move(instructions)}));
}

void AgentSession::cancel_approvals() {
  std::lock_guard guard(shared_->approvals_mutex);
  (void)shared_->approvals.cancel_all(approval_store::ResolvedBy::RuntimeCancel);
}

void AgentSession::cancel() {
  // Open approvals are settled before the command goes out, and the lock is free again by then. A
  // refused send is ignored, since there is no kernel left to cancel.
  cancel_approvals();
  (void)commands_.send(AgentCommand::Cancel{});
}

void AgentSession::shutdown() {
  cancel_approvals();
  (void)commands_.send(AgentCommand::Shutdown{});
}

// The caller knows the tool call's id, the kernel its request id; the approval store translates
// one into the other. False means that nothing was resolved or that the kernel is gone. The lock
// is released before the send.
bool AgentSession::respond_approval(std::string_view call_id, std::string_view decision) {
  std::optional<std::uint64_t> request_id;
  {
    std::lock_guard guard(shared_->approvals_mutex);
    const approval_store::ResolveOutcome outcome =
        shared_->approvals.resolve(call_id, decision, approval_store::ResolvedBy::User);
    if (const auto* resolved = outcome.resolved()) request_id = resolved->request_id;
  }
  if (!request_id) return false;
  return !commands_.send(AgentCommand::Respond{*request_id, approval_response_value(decision)});
}

bool AgentSession::respond_user_input(std::uint64_t request_id,
                                      const std::vector<event_map::UserInputAnswer>& answers) {
  bool batch = false;
  {
    std::lock_guard guard(shared_->user_input_mutex);
    auto open = shared_->user_input_pending.find(request_id);
    if (open == shared_->user_input_pending.end()) return false;
    // Copied before the erase, which invalidates the iterator. It tells whether the answer must
    // take the batch form.
    batch = open->second;
    // Erasing under the same lock as the lookup lets one answer through per request: a second one
    // for the same id finds nothing and returns false. The entry stays erased even if the send
    // below fails.
    shared_->user_input_pending.erase(open);
  }
  std::vector<UserInputResponse> responses;
  responses.reserve(answers.size());
  for (const event_map::UserInputAnswer& answer : answers) {
    responses.push_back(event_map::to_response(answer));
  }
  return !commands_.send(
      AgentCommand::Respond{request_id, user_input_response_value(batch, responses)});
}

void AgentSession::ack_delivery(std::string key) {
  std::lock_guard guard(shared_->acks_mutex);
  shared_->delivery_acks.insert(std::move(key));
}

// An empty result means accepted; otherwise the caller gets its own command back.
std::optional<goal::GoalControlCommand>
AgentSession::send_goal_control(goal::GoalControlCommand command) {
  return goal_commands_.send(std::move(command));
}

void AgentSession::join() {
  event_loop_.join();
}

// Waits without joining. The flag, not the notification alone, carries the news, so a loop that
// ended before this call is noticed too.
bool AgentSession::wait_ended(const vintrel::Clock& clock, vintrel::TimePoint deadline) const {
  std::unique_lock lock(shared_->loop_mutex);
  return clock.wait_until(lock, shared_->loop_ended_cv, deadline,
                          [this] { return shared_->loop_ended; });
}

AgentSession spawn_session(SessionInputs inputs, KernelChannels kernel) {
  // The clock is dereferenced here, so it must not be null. This state and the session take copies
  // of the inputs, which is why both are built before the moves into the loop's inputs.
  auto shared = std::make_shared<SessionShared>(inputs.session_id, inputs.emit, *inputs.clock);
  auto [goal_commands, goal_inbox] = vintrel::Channel<goal::GoalControlCommand>::open();
  AgentSession session(inputs.turn_ids, inputs.journal, kernel.commands, std::move(goal_commands),
                       shared);
  EventLoopInputs loop{
      .session_id = std::move(inputs.session_id),
      .events = std::move(kernel.events),
      .commands = std::move(kernel.commands),
      .shared = std::move(shared),
      .permission_mode_test = std::move(inputs.permission_mode_test),
      .interactive_user_input = inputs.interactive_user_input,
      .emit = std::move(inputs.emit),
      .provider_kind = inputs.provider_kind,
      .tool_origins = std::move(inputs.tool_origins),
      .turn_running = std::move(inputs.turn_running),
      .turn_ids = std::move(inputs.turn_ids),
      .journal = std::move(inputs.journal),
      .delivery_timeout = inputs.delivery_timeout,
      .auto_grant_guard = std::move(inputs.auto_grant_guard),
      .clock = std::move(inputs.clock),
      .goal = std::move(inputs.goal),
      .goal_commands = std::move(goal_inbox),
      .goal_whitelist_test = std::move(inputs.goal_whitelist_test),
  };
  // A second reference, taken before the loop's inputs are moved away: run_event_loop consumes
  // them, yet the end must still be flagged afterwards.
  std::shared_ptr<SessionShared> ended = loop.shared;
  session.event_loop_ = vintrel::Task::spawn(
      "kelvane-driver", [loop = std::make_shared<EventLoopInputs>(std::move(loop)),
                         ended = std::move(ended)](const vintrel::CancellationToken& stop) mutable {
        run_event_loop(std::move(*loop), stop);
        {
          std::lock_guard guard(ended->loop_mutex);
          // Set under the mutex that wait_ended holds while checking, so a waiter cannot miss the
          // change between its check and its sleep.
          ended->loop_ended = true;
        }
        ended->loop_ended_cv.notify_all();
      });
  return session;
}

AgentSession spawn_session(SessionInputs inputs, vintrel::kernel::Agent agent) {
  vintrel::kernel::AgentHandle handle = std::move(agent).spawn();
  vintrel::Task kernel_task = std::move(handle.task);
  AgentSession session = spawn_session(
      std::move(inputs), KernelChannels{std::move(handle.events), std::move(handle.commands)});
  // Attached after the loop has started; from then on the destructor joins the kernel instead of
  // stopping the loop.
  session.kernel_task_.emplace(std::move(kernel_task));
  return session;
}

}  // namespace kelvane::driver
