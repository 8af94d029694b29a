/*
 * Runs the front end's goal commands by asking the session's goal controller or, for a session
 * without a run, by changing the stored goal. Pause, clear and the auto-approve switch look for a
 * running session first and take one of these two ways. Set, replace and resume share start_goal,
 * which gets the agent running, leases the turn and then asks the controller. A question to the
 * controller travels with the sending half of a one-shot channel, and ask_controller waits on the
 * other half. Errors come in two layers, a failed delivery outside and a refusal inside, which are
 * flattened before a command returns.
 */
#include "app/agent_runtime/goal_commands.h"

#include <functional>
#include <utility>
#include <vector>

#include "app/chat_message/chat_message.h"
#include "app/frontend_events/event_names.h"
#include "app/kernel_host/goal/control.h"
#include "app/sessions/goal_state.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/oneshot.h"

namespace kelvane::agent_runtime {
namespace {

using goal::GoalControlCommand;
using goal::GoalView;
using vintrel::Err;
using vintrel::Result;

// Builds a command around the reply sender it is given, so ask_controller can keep the receiving
// half. Callers name Reply explicitly, because a lambda does not let the compiler deduce it
// through std::function.
template <class Reply>
using MakeCommand = std::function<GoalControlCommand(vintrel::OneShotSender<Reply>)>;

// Sends the command to the session's goal controller and waits for its answer: the reply the
// controller gave (its refusal included), or why none came.
template <class Reply>
Result<Reply, AppError> ask_controller(AgentRegistry& registry, std::string_view session_id,
                                       const MakeCommand<Reply>& make) {
  // The channel is opened before the send because its sender travels inside the command.
  auto [slot, answer] = vintrel::OneShot<Reply>::open();
  switch (registry.send_goal_control(session_id, make(std::move(slot)))) {
  // Callers that checked for a running session can still land here: the run may end between their
  // check and this send.
  case AgentRegistry::GoalControlSend::NoRun:
    return Err(AppError::msg(std::string(kGoalRuntimeUnavailable)));
  case AgentRegistry::GoalControlSend::ChannelClosed:
    return Err(AppError::msg(std::string(kGoalChannelClosed)));
  case AgentRegistry::GoalControlSend::Sent: break;
  }
  // The limit ends the wait, not the command: after a timeout the controller still has it and may
  // carry it out.
  auto reply = answer.receive_for(*registry.clock(), kGoalControlReplyLimit);
  if (!reply) {
    // Only a timeout counts as late; any other receive error is reported as no answer.
    const bool late = reply.error() == vintrel::RecvError::TimedOut;
    return Err(AppError::msg(std::string(late ? kGoalAnswerLate : kGoalNoAnswer)));
  }
  // A refusal leaves here as a success of the outer result. For a refused pause the outer result
  // holds a GoalReply, and that reply holds the error; view_of or goal_clear must still look
  // inside.
  return std::move(*reply);
}

// The controller's view, or its refusal as the command's error.
Result<GoalView, AppError> view_of(Result<goal::GoalReply, AppError> reply) {
  // The outer layer is tested first, as there is no reply to look into when the delivery failed.
  if (!reply) return Err(std::move(reply).error());
  if (!*reply) return Err(AppError::msg(std::move(*reply).error()));
  return std::move(**reply);
}

// Ends a change made directly in the store, where no controller is there to report it. A failed
// change returns its error and emits nothing.
Result<GoalView, AppError> stored_change(AgentRegistry& registry, std::string_view session_id,
                                         Result<sessions::GoalChange, AppError> change) {
  if (!change) return Err(std::move(change).error());
  // The folder comes from the change, since the callers know only the session id. The payload is
  // built before the view is moved out below.
  registry.emit_frontend(frontend_events::kAgentGoalUpdated, session_id, change->working_dir,
                         goal::goal_updated_payload(change->view));
  return std::move(change->view);
}

// Set differs from the other two in who sends the goal's turn, and Resume in having no objective;
// start_goal branches on both.
enum class GoalStart { Set, Replace, Resume };

// Copies the objective into the command, so the caller's string is still whole for the turn that
// Set sends later. Resume ignores it.
GoalControlCommand start_command(GoalStart kind, const std::string& objective,
                                 vintrel::OneShotSender<goal::GoalReply> slot) {
  switch (kind) {
  case GoalStart::Set:
    return GoalControlCommand{GoalControlCommand::Set{objective, std::move(slot)}};
  case GoalStart::Replace:
    return GoalControlCommand{GoalControlCommand::Replace{objective, std::move(slot)}};
  case GoalStart::Resume: break;
  }
  // Resume is built after the switch so that every path returns a command. The slot is moved on
  // one path only.
  return GoalControlCommand{GoalControlCommand::Resume{std::move(slot)}};
}

// Set, replace and resume: refuse in plan mode (and, to set or replace, while an ordinary turn
// runs), make sure the session's agent runs, lease the turn and ask the controller. The lease
// taken here goes again whenever no goal turn follows, whatever the reason.
Result<GoalView, AppError> start_goal(GoalStart kind, AgentRegistry& registry,
                                      const StartServices& services,
                                      kernel_host::run_prep::RunPrepServices& prep,
                                      std::string session_id, std::string working_dir,
                                      std::string objective,
                                      const vintrel::CancellationToken& cancel) {
  // Checked before anything is resolved, started or leased, so this refusal has nothing to undo.
  VINTREL_TRY_VOID(assert_not_plan_mode(registry, working_dir, session_id));
  // With an ordinary turn running and no active goal, set and replace stop here. With an active
  // goal they pass even during a turn, and the controller decides. Resume skips the check.
  if (kind != GoalStart::Resume && !registry.has_active_goal(session_id) &&
      registry.session_turn_active(session_id)) {
    return Err(AppError::msg(std::string(kGoalTurnRunning)));
  }
  std::vector<chat_message::ChatMessage> messages;
  // The objective is copied, as the command and the first turn need it again. Resume has none, so
  // its request carries no message.
  if (kind != GoalStart::Resume) messages.push_back(chat_message::ChatMessage{"user", objective});
  auto request = kernel_host::run_prep::resolve_agent_request(prep, session_id, working_dir,
                                                              std::move(messages), {}, cancel);
  if (!request) return Err(AppError::msg(std::move(request).error()));
  // This must come before the controller is asked: without a run the send would report NoRun. A
  // failure here still leaves no lease behind.
  VINTREL_TRY_VOID(ensure_session_locked(registry, services, *request));

  // The goal's turn is leased here, unless a turn already holds the lease: a refusal must not
  // clear the lease of the turn that is running.
  std::optional<std::uint64_t> lease;
  // The lease stays empty when the session is already busy, which turns release_lease below into a
  // no-op.
  if (!registry.is_session_busy(session_id)) lease = registry.mark_turn_in_flight(session_id);
  const auto release_lease = [&] {
    // The number returned by the marking is handed back, so the clear names the lease taken by
    // this call. The zero fallback is never used, because the value was just checked.
    if (lease.has_value()) registry.clear_turn_in_flight(session_id, lease.value_or(0));
  };
  // Capturing by reference is fine here: ask_controller calls the maker before it returns and does
  // not keep it.
  auto view = view_of(ask_controller<goal::GoalReply>(
      registry, session_id, [&](vintrel::OneShotSender<goal::GoalReply> slot) {
        return start_command(kind, objective, std::move(slot));
      }));
  // A refusal, a closed channel and a missing or late answer all take this path.
  if (!view) {
    release_lease();
    return view;
  }
  // Replace and resume have had the controller send the goal's turn; set sends it here, after
  // telling the front end, as the turn's own events may come at once.
  if (kind != GoalStart::Set) return view;
  emit_started(*registry.sink(), session_id, working_dir);
  // From here on the goal's turn has been handed over, so the lease stays with it.
  if (registry.send_goal_turn(session_id, objective)) return view;
  // The start was already announced, so it has to be taken back before the failure is returned.
  emit_start_withdrawn(*registry.sink(), session_id, working_dir);
  release_lease();
  // The controller has accepted the goal, but no turn will work on it, so the store pauses it
  // instead of leaving it active.
  auto paused = registry.sessions()->pause_goal_runtime_unavailable(session_id);
  // The outer test is for a store error, the inner one for a goal that was paused. If either
  // fails, the event is skipped, and the caller gets the first-turn error in any case.
  if (paused && *paused) {
    registry.emit_frontend(frontend_events::kAgentGoalUpdated, session_id, working_dir,
                           goal::goal_updated_payload(**paused));
  }
  return Err(AppError::msg(std::string(kGoalFirstTurnFailed)));
}

}  // namespace

Result<void, AppError> assert_not_plan_mode(const AgentRegistry& registry,
                                            std::string_view working_dir,
                                            std::string_view session_id) {
  return assert_not_plan_mode(*registry.sessions(), working_dir, session_id);
}

Result<void, AppError> assert_not_plan_mode(const sessions::SessionService& sessions,
                                            std::string_view working_dir,
                                            std::string_view session_id) {
  // The mode is read from the loaded session at each call, not from the running agent.
  VINTREL_TRY(const session_store::SessionMeta meta, sessions.load(working_dir, session_id));
  if (meta.permission_mode == session_settings::PermissionMode::Plan) {
    return Err(AppError::msg(std::string(kGoalInPlanMode)));
  }
  return {};
}

// The phase is read once and serves both the choice of load and the view. For example, with no run
// and a goal still stored as active, the recovering load is used and the view shows Idle.
Result<std::optional<GoalView>, AppError> goal_status(const AgentRegistry& registry,
                                                      std::string_view session_id) {
  const std::optional<goal::GoalRuntimePhase> phase = registry.goal_phase_for(session_id);
  // Without a run nothing can be running the goal: one left active by an earlier run is settled.
  VINTREL_TRY(const sessions::GoalState state,
              phase ? registry.sessions()->load_goal(session_id)
                    : registry.sessions()->load_goal_recovering(session_id));
  // Having no goal is a success with an empty value, so callers can tell it from a failed load.
  if (!state.goal) return std::optional<GoalView>();
  // The view is computed for the present moment, so the wall clock is passed in as epoch
  // milliseconds.
  return std::optional<GoalView>(goal::goal_view_at(*state.goal,
                                                    phase.value_or(goal::GoalRuntimePhase::Idle),
                                                    epoch_ms(registry.clock()->wall_now())));
}

// The store path emits the update through stored_change; the controller path emits nothing here,
// or the front end would hear of the change twice.
Result<GoalView, AppError> goal_pause(AgentRegistry& registry, std::string_view session_id) {
  if (!registry.has_running_session(session_id)) {
    return stored_change(registry, session_id, registry.sessions()->pause_goal(session_id));
  }
  return view_of(ask_controller<goal::GoalReply>(
      registry, session_id, [](vintrel::OneShotSender<goal::GoalReply> slot) {
        return GoalControlCommand{GoalControlCommand::Pause{std::move(slot)}};
      }));
}

// Clearing leaves no goal to show, so its reply type carries no view and view_of cannot be used.
Result<void, AppError> goal_clear(AgentRegistry& registry, std::string_view session_id) {
  if (!registry.has_running_session(session_id)) {
    VINTREL_TRY(const std::string working_dir, registry.sessions()->clear_goal(session_id));
    // An update without a view tells the front end that the goal is gone. It is emitted only after
    // the store has cleared it.
    registry.emit_frontend(frontend_events::kAgentGoalUpdated, session_id, working_dir,
                           goal::goal_updated_payload(std::nullopt));
    return {};
  }
  VINTREL_TRY(goal::GoalClearReply reply,
              ask_controller<goal::GoalClearReply>(
                  registry, session_id, [](vintrel::OneShotSender<goal::GoalClearReply> slot) {
                    return GoalControlCommand{GoalControlCommand::Clear{std::move(slot)}};
                  }));
  // The macro above dealt with a failed delivery; this is the controller's own refusal.
  if (!reply) return Err(AppError::msg(std::move(reply).error()));
  return {};
}

// The new value is stored or sent as given, without comparing it with the present one.
Result<GoalView, AppError> goal_set_auto_approve(AgentRegistry& registry,
                                                 std::string_view session_id, bool enabled) {
  if (!registry.has_running_session(session_id)) {
    return stored_change(registry, session_id,
                         registry.sessions()->set_goal_auto_approve(session_id, enabled));
  }
  return view_of(ask_controller<goal::GoalReply>(
      registry, session_id, [enabled](vintrel::OneShotSender<goal::GoalReply> slot) {
        return GoalControlCommand{GoalControlCommand::SetAutoApprove{enabled, std::move(slot)}};
      }));
}

// The strings are taken by value and moved on, so start_goal owns them for the whole exchange.
Result<GoalView, AppError> goal_set(AgentRegistry& registry, const StartServices& services,
                                    kernel_host::run_prep::RunPrepServices& prep,
                                    std::string session_id, std::string working_dir,
                                    std::string objective,
                                    const vintrel::CancellationToken& cancel) {
  return start_goal(GoalStart::Set, registry, services, prep, std::move(session_id),
                    std::move(working_dir), std::move(objective), cancel);
}

// Takes the same path as goal_set up to the controller's answer, then returns without sending a
// turn itself.
Result<GoalView, AppError> goal_replace(AgentRegistry& registry, const StartServices& services,
                                        kernel_host::run_prep::RunPrepServices& prep,
                                        std::string session_id, std::string working_dir,
                                        std::string objective,
                                        const vintrel::CancellationToken& cancel) {
  return start_goal(GoalStart::Replace, registry, services, prep, std::move(session_id),
                    std::move(working_dir), std::move(objective), cancel);
}

// The empty objective passed on is never read: start_goal adds no message for Resume, and
// start_command leaves it out.
Result<GoalView, AppError> goal_resume(AgentRegistry& registry, const StartServices& services,
                                       kernel_host::run_prep::RunPrepServices& prep,
                                       std::string session_id, std::string working_dir,
                                       const vintrel::CancellationToken& cancel) {
  return start_goal(GoalStart::Resume, registry, services, prep, std::move(session_id),
                    std::move(working_dir), {}, cancel);
}

}  // namespace kelvane::agent_runtime
