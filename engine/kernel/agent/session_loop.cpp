// The session loop: the idle loop, one turn per prompt with the commands served while it runs,
// and the commands deferred until it has ended.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/kernel/agent/running_agent.h"
#include "engine/kernel/agent/turn_waiter.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::kernel {
namespace {

// {} the snapshot's version, then the supported one.
constexpr std::string_view kUnsupportedSnapshot =
    "unsupported snapshot version {} (kernel supports {}); starting empty";
// {} the hook's reason.
constexpr std::string_view kPromptRejected = "prompt rejected: {}";

bool is_message_command(const AgentCommand& command) {
  return command.is<AgentCommand::SendMessage>() ||
         command.is<AgentCommand::SendMessageWithPreamble>() ||
         command.is<AgentCommand::Continuation>() ||
         command.is<AgentCommand::ContinuationWithLabel>();
}

// What a running turn shares with the commands served during it.
struct TurnControl {
  CancellationToken cancel;
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SteeringQueue> steering = std::make_shared<SteeringQueue>();
  std::shared_ptr<std::atomic<bool>> keep_turn = std::make_shared<std::atomic<bool>>(false);
  bool shutdown_requested = false;
};

}  // namespace

SessionState RunningAgent::start_session() {
  SessionState session;
  bool resumed = false;
  std::optional<SessionSnapshot> resume = std::move(agent.resume);
  agent.resume.reset();
  if (resume && resume->version == SessionSnapshot::kVersion) {
    session.conversation = Conversation(std::move(resume->messages), resume->epoch);
    Conversation::repair_pairing(session.conversation.messages);
    resumed = true;
  } else {
    if (resume) {
      requests.emit(AgentEvent::Warning{
          text::fill_text(kUnsupportedSnapshot, {std::to_string(resume->version),
                                                 std::to_string(SessionSnapshot::kVersion)})});
    }
    if (!agent.system_prompt.empty()) {
      session.conversation.push(Message::system(agent.system_prompt));
    }
  }
  agent.hooks->session_start(session.conversation, resumed);
  if (agent.tool_loop_policy) session.tool_loop.emplace(*agent.tool_loop_policy);
  return session;
}

void RunningAgent::session_loop(const CancellationToken& stop) {
  // Stopping the session thread from outside ends the session as a closed channel would.
  const auto close_on_stop = stop.on_cancel([this] { commands.close(); });

  SessionState session = start_session();
  while (true) {
    auto received = commands.receive();
    if (!received) break;
    if (handle_idle_command(session, std::move(received).value().untagged())) break;
  }
  agent.hooks->session_end(session.conversation);
}

bool RunningAgent::run_message_command(SessionState& session, AgentCommand command) {
  if (auto* send = command.get_if<AgentCommand::SendMessage>()) {
    return process_send_message(session, std::move(send->text), std::move(send->images),
                                std::nullopt, /*continuation=*/false);
  }
  if (auto* send = command.get_if<AgentCommand::SendMessageWithPreamble>()) {
    return process_send_message(session, std::move(send->text), std::move(send->images),
                                std::move(send->preamble), /*continuation=*/false);
  }
  if (auto* next = command.get_if<AgentCommand::Continuation>()) {
    return process_send_message(session, std::move(next->prompt), {}, std::nullopt,
                                /*continuation=*/true);
  }
  // The label is the driver's own; the session does not read it.
  auto& labelled = *command.get_if<AgentCommand::ContinuationWithLabel>();
  return process_send_message(session, std::move(labelled.prompt), {}, std::nullopt,
                              /*continuation=*/true);
}

bool RunningAgent::handle_idle_command(SessionState& session, AgentCommand command) {
  if (is_message_command(command)) {
    if (run_message_command(session, std::move(command))) return true;
    return drain_deferred(session);
  }
  if (auto* respond = command.get_if<AgentCommand::Respond>()) {
    requests.resolve(respond->request_id, std::move(*respond->answer));
    return false;
  }
  if (command.is<AgentCommand::SyncMessages>()) {
    requests.emit(AgentEvent::MessagesSync{sync_snapshot(session.conversation)});
    return false;
  }
  if (auto* compact = command.get_if<AgentCommand::Compact>()) {
    run_compaction(session.conversation,
                   CompactionTrigger::Manual{std::move(compact->instructions)});
    return false;
  }
  if (command.is<AgentCommand::Cancel>()) {
    requests.cancel_pending();  // no turn is running
    return false;
  }
  return command.is<AgentCommand::Shutdown>();
}

bool RunningAgent::process_send_message(SessionState& session, std::string text,
                                        std::vector<ImageContent> images,
                                        std::optional<std::string> preamble, bool continuation) {
  Conversation& conversation = session.conversation;
  if (std::optional<std::string> reason = agent.hooks->user_prompt_submit(text)) {
    requests.emit(AgentEvent::Error{text::fill_text(kPromptRejected, {*reason}), std::nullopt,
                                    std::nullopt, /*in_turn=*/false, std::nullopt});
    requests.emit(AgentEvent::TurnComplete{StopReason::PromptRejected});
    return false;
  }
  if (!continuation && session.tool_loop) session.tool_loop->reset();
  if (std::optional<CompactionTrigger> trigger = should_compact(conversation)) {
    run_compaction(conversation, *trigger);
  }

  const std::size_t start_count = conversation.messages.size();
  if (preamble && !utf8::trim(*preamble).empty()) {
    conversation.push(Message::synthetic_user(std::move(*preamble)));
  }
  if (continuation) {
    conversation.push(Message::synthetic_user(std::move(text)));
  } else {
    conversation.push(Message::user_with_images(std::move(text), std::move(images)));
  }

  TurnControl control{agent.cancel_token ? agent.cancel_token->child() : CancellationToken()};
  // Serves a command that arrives while the turn waits. It runs on this thread, inside one of the
  // turn's waits, so it never overlaps the turn itself.
  auto serve = [&](AgentCommand received) {
    AgentCommand command = std::move(received).untagged();
    if (auto* send = command.get_if<AgentCommand::SendMessage>()) {
      control.steering->push(SteerInput{std::move(send->text), std::move(send->images)});
      return;
    }
    if (auto* respond = command.get_if<AgentCommand::Respond>()) {
      // The turn may be waiting for exactly this answer.
      requests.resolve(respond->request_id, std::move(*respond->answer));
      return;
    }
    if (is_message_command(command) || command.is<AgentCommand::SyncMessages>() ||
        command.is<AgentCommand::Compact>()) {
      session.deferred.push_back(std::move(command));
      return;
    }
    const bool shutdown = command.is<AgentCommand::Shutdown>();
    const auto* cancel = command.get_if<AgentCommand::Cancel>();
    if (!shutdown && cancel == nullptr) return;
    if (cancel != nullptr && cancel->keep_turn) control.keep_turn->store(true);
    if (shutdown) {
      control.shutdown_requested = true;
      control.abandon->store(true);
    }
    control.cancel.cancel();
    requests.cancel_pending();
    control.steering->clear();
  };

  // Once the driver has gone nobody can answer a host request, and the turn is dropped: whatever
  // still waits for an answer (a middleware asking for an approval, say) gets null now, so the
  // session never waits for its own requests while it winds down.
  TurnWaiter waiter(commands, clock(), control.cancel, serve, [this] { requests.close(); });
  run_turn(TurnInputs{conversation, control.cancel, control.abandon, start_count, control.steering,
                      session.tool_loop ? &*session.tool_loop : nullptr, waiter,
                      control.keep_turn});
  // A closed command channel dropped the turn where it stood.
  if (waiter.dropped()) control.shutdown_requested = true;

  // Steering the turn did not take starts turns of its own, after the turn.
  for (SteerInput& input : control.steering->take_all()) {
    session.deferred.push_back(
        AgentCommand::SendMessage{std::move(input.text), std::move(input.images)});
  }
  if (control.shutdown_requested) {
    requests.emit(AgentEvent::MessagesSync{sync_snapshot(conversation)});
    return true;
  }
  return false;
}

bool RunningAgent::drain_deferred(SessionState& session) {
  while (!session.deferred.empty()) {
    AgentCommand command = std::move(session.deferred.front());
    session.deferred.pop_front();
    if (is_message_command(command)) {
      // A turn run from here may defer commands of its own; they join the end of the queue.
      if (run_message_command(session, std::move(command))) return true;
      continue;
    }
    if (command.is<AgentCommand::SyncMessages>()) {
      requests.emit(AgentEvent::MessagesSync{sync_snapshot(session.conversation)});
      continue;
    }
    if (auto* compact = command.get_if<AgentCommand::Compact>()) {
      run_compaction(session.conversation,
                     CompactionTrigger::Manual{std::move(compact->instructions)});
    }
  }
  return false;
}

}  // namespace vintrel::kernel
