/*
 * Drives a goal through repeated turns until an evaluator finds it met, a limit is reached or the
 * user stops it. The kernel's events enter through intercept: a finished turn leads to a message
 * snapshot, the snapshot to fresh evidence and an evaluation, and handle_eval_result turns the
 * answer into completion, a stop or a continuation turn. User commands enter through
 * handle_control; pause, replace and clear store their change first and then wait, as a pending
 * transition, for the running turn to end. The goal in memory, its phase, the pending transition
 * and the turn flags are shared by both paths and decide which may act. A generation number,
 * raised for every new or cleared goal, shuts out late answers and stale writes.
 */
#include "app/kernel_host/goal/runtime/goal_controller.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/kernel_host/events/event_map.h"
#include "app/kernel_host/goal/continuation_prompt.h"
#include "app/kernel_host/goal/evidence.h"
#include "app/kernel_host/telemetry/records.h"
#include "app/session_store/rows.h"
#include "app/sessions/goal_state.h"
#include "app/sessions/session_service.h"
#include "app/sessions/write_cycle.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::goal {
namespace {

using errors::AppError;
using session_store::BodyDecode;
using session_store::GoalReasonCode;
using session_store::GoalStatus;
using session_store::GoalStopReason;
using session_store::SessionRow;
using session_store::StoredGoal;
using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::AgentEvent;
using vintrel::kernel::StopReason;

constexpr std::string_view kLogTag = "goal";

// The loop's limits: evaluator failures and unproductive turn ends in a row before the goal
// pauses, and the not-met verdicts and active time a budget window allows.
constexpr std::uint32_t kMaxEvaluatorFailures = 2;
// Compared with `>`: four failed turn ends in a row are retried and the fifth pauses the goal. In
// the same way, the third evaluator failure in a row pauses it.
constexpr std::uint32_t kMaxUnproductiveRounds = 4;
// Compared with `>=`, so the 30th not-met verdict of a window is the one that stops the goal.
constexpr std::uint32_t kRoundsPerWindow = 30;
// Two hours. It is tested only when a not-met verdict arrives, so a turn that is running is not
// cut short by it.
constexpr std::uint64_t kActiveMsPerWindow = 7'200'000;

// The model reads this; it stays English.
constexpr std::string_view kProviderRetryReason = "temporary provider error, retrying";

// The largest turn id in the metadata of the stored messages: evidence gathering starts after it.
std::uint64_t last_turn_id(const std::vector<vintrel::kernel::Message>& messages) {
  // Stays 0 when no message has metadata, and then every turn with an id above 0 counts as new.
  std::uint64_t last = 0;
  for (const auto& message : messages) {
    if (message.meta) last = std::max(last, message.meta->turn_id);
  }
  return last;
}

// Called first in each write-cycle callback here, before the body that was read is changed.
Result<void, AppError> refuse_unclean(const BodyDecode& read) {
  if (!read.clean()) return Err(AppError::msg(std::string(kUnreadableBody)));
  return {};
}

}  // namespace

// The result is a view into the caller's text, so it must be copied to outlive that text. The
// limit counts characters after trimming, not bytes, and a text of exactly kMaxObjectiveChars
// passes.
Result<std::string_view, std::string> validate_goal_objective(std::string_view objective) {
  const std::string_view trimmed = vintrel::utf8::trim(objective);
  if (trimmed.empty()) return Err(std::string(kEmptyObjective));
  if (vintrel::utf8::char_count(trimmed) > kMaxObjectiveChars) {
    return Err(std::string(kObjectiveTooLong));
  }
  return trimmed;
}

// Members are initialised in the order the class declares them, not in the order of this list, so
// evaluator_, which reads init.clock, has to be declared before clock_, which moves it out.
GoalController::GoalController(GoalControllerInit init, vintrel::Sender<EvalMsg> eval_sender)
    : goal_(std::move(init.goal)), generation_(init.generation),
      session_id_(std::move(init.session_id)), working_dir_(std::move(init.working_dir)),
      provider_(std::move(init.provider)), model_(std::move(init.model)),
      account_(std::move(init.account)), db_path_(std::move(init.db_path)),
      eval_sender_(std::move(eval_sender)), evaluator_(std::move(init.evaluator_model), init.clock),
      emit_(std::move(init.emit)), clock_(std::move(init.clock)),
      turn_lease_(std::move(init.turn_lease)) {}

// Looks at the status, not the phase: a goal whose turn the user cancelled is still active while
// its phase is idle.
bool GoalController::goal_active() const {
  return goal_.has_value() && goal_->status == GoalStatus::Active;
}

// A paused or finished goal keeps its switch setting, but the setting has no effect until the goal
// is active again.
bool GoalController::auto_approve_applies() const {
  return goal_active() && goal_->auto_approve;
}

void GoalController::handle_control(GoalControlCommand command, Kernel& kernel) {
  std::visit(
      [&](auto& variant) {
        using V = std::remove_cvref_t<decltype(variant)>;
        // The last branch takes any form not named before it and clears the goal, so a new command
        // form needs its own branch ahead of that one. The outcome of sending a reply is ignored,
        // because the command has already taken effect.
        if constexpr (std::is_same_v<V, GoalControlCommand::Set>) {
          (void)std::move(variant.reply).send(set(variant.objective));
        } else if constexpr (std::is_same_v<V, GoalControlCommand::Replace>) {
          (void)std::move(variant.reply).send(replace(variant.objective, kernel));
        } else if constexpr (std::is_same_v<V, GoalControlCommand::Pause>) {
          (void)std::move(variant.reply).send(pause(kernel));
        } else if constexpr (std::is_same_v<V, GoalControlCommand::Resume>) {
          (void)std::move(variant.reply).send(resume(kernel));
        } else if constexpr (std::is_same_v<V, GoalControlCommand::SetAutoApprove>) {
          (void)std::move(variant.reply).send(set_auto_approve(variant.enabled));
        } else {
          (void)std::move(variant.reply).send(clear(kernel));
        }
      },
      command.form);
}

void GoalController::handle_eval_result(EvalMsg message, Kernel& kernel) {
  // A verdict of a replaced or cleared goal, or one that arrives while a user transition is under
  // way, must not move the goal on; nor may a second answer to an evaluation already acted on.
  if (message.generation != generation_ || pending_ || !goal_active()) return;
  if (phase_ != GoalRuntimePhase::Evaluating || message.evaluation_id != evaluation_id_) return;
  // Counted before the verdict is looked at, so failed evaluations add their cost too. Once one
  // count was estimated, the goal's total stays marked as estimated.
  goal_->evaluator_tokens += message.tokens;
  if (message.tokens_estimated) goal_->evaluator_tokens_estimated = true;
  const std::uint64_t now = now_ms();
  release_evaluation();
  if (const auto* verdict = std::get_if<EvaluatorVerdict>(&message.verdict)) {
    if (verdict->met) {
      on_met(*verdict, message, now);
    } else {
      on_not_met(*verdict, message, now, kernel);
    }
  } else {
    on_evaluator_failure(message, now, kernel);
  }
}

// Returning true withholds the event from the display and false lets it through. The order of the
// checks matters: a pending transition is handled before anything is counted for the goal.
bool GoalController::intercept(const AgentEvent& event, Kernel& kernel) {
  const bool terminal = event.get_if<AgentEvent::TurnComplete>() != nullptr ||
                        event.get_if<AgentEvent::TurnCancelled>() != nullptr;
  const bool round_started = event.get_if<AgentEvent::RoundStarted>() != nullptr;
  // Either event shows that the kernel has taken the first turn in hand, so from here on a cancel
  // can be sent directly.
  if (round_started || terminal) first_turn_awaited_ = false;
  if (pending_) {
    // The exchange clears the flag, so the deferred cancel is sent once, at the first round start.
    if (round_started && std::exchange(cancel_deferred_, false)) {
      turn_running_ = true;
      const bool keep_turn = std::holds_alternative<PendingTransition::Pause>(pending_->form);
      // A true result means the cancel was not delivered. No cancelled turn will then come back,
      // so the transition has to be finished here.
      if (kernel.send(AgentCommand(AgentCommand::Cancel{keep_turn}))) {
        finish_transition(kernel);
        return true;
      }
      // The round's start reaches the display as it would have before the user's step: the turn
      // it opens is the one that the transition ends.
      return false;
    }
    // The kernel answers the transition's cancel with a cancelled turn, so either terminal event
    // ends the wait; waiting for a completion alone would leave the goal converging for good.
    if (terminal) {
      cancel_deferred_ = false;
      user_turn_outside_goal_ = false;
      finish_transition(kernel);
    }
    // Other events of the turn being ended are withheld as well, and they add nothing to the
    // goal's counters or evidence.
    return true;
  }
  if (round_started) {
    turn_running_ = true;
    if (goal_active()) {
      user_turn_outside_goal_ = false;
      phase_ = GoalRuntimePhase::RunningTurn;
      emit_goal_updated();
    } else if (goal_) {
      // With a stopped goal, this turn is the user's own. The flag lets its end reach the display,
      // where the end of a goal's turn is withheld.
      user_turn_outside_goal_ = true;
    }
    return false;
  }
  if (const auto* started = event.get_if<AgentEvent::ToolCallStarted>()) {
    if (goal_active()) {
      touched_paths_of_call(goal_->evidence.touched_files, started->call.name,
                            started->call.arguments);
    }
    return false;
  }
  if (event.get_if<AgentEvent::ToolCallResult>()) {
    if (goal_active()) ++goal_->tool_calls;
    return false;
  }
  if (const auto* usage = event.get_if<AgentEvent::Usage>()) {
    if (goal_active()) {
      // Both counts are widened before they are added, so the sum cannot wrap in a narrower type.
      goal_->main_tokens +=
          std::uint64_t{usage->meta.tokens.prompt} + std::uint64_t{usage->meta.tokens.completion};
      emit_goal_updated();
    }
    return false;
  }
  if (const auto* sync = event.get_if<AgentEvent::MessagesSync>()) {
    // Only a snapshot that arrives in the evaluating phase is taken as the one
    // request_evaluation_snapshot asked for; any other passes through untouched.
    if (phase_ != GoalRuntimePhase::Evaluating) return false;
    on_messages_sync(*sync);
    return true;
  }
  if (const auto* complete = event.get_if<AgentEvent::TurnComplete>()) {
    // Read before the reset below, because the return value still depends on whose turn this was.
    const bool outside = user_turn_outside_goal_;
    turn_running_ = false;
    user_turn_outside_goal_ = false;
    // A goal can stop before its turn ends, as when an error event pauses it. The late completion
    // is then still withheld, unless the turn was the user's own.
    if (!goal_active()) return goal_.has_value() && !outside;
    on_goal_turn_complete(complete->stop_reason, kernel);
    // The front end does not see each turn of the loop end; on_met sends it one completion event
    // when the goal is complete.
    return true;
  }
  // An unrecoverable provider error pauses the goal at once, without the retries that
  // on_goal_turn_complete grants. The error itself still reaches the display.
  if (const auto* error = event.get_if<AgentEvent::Error>()) {
    if (goal_active() &&
        is_unrecoverable_provider_error(error->message, error->http_status, error->code)) {
      cancel_running_evaluation();
      (void)pause_goal_with(GoalStopReason::ProviderUnrecoverable);
    }
    return false;
  }
  if (event.get_if<AgentEvent::TurnCancelled>()) {
    turn_running_ = false;
    return goal_.has_value() && !user_turn_outside_goal_;
  }
  return false;
}

void GoalController::on_goal_turn_complete(StopReason reason, Kernel& kernel) {
  // Kept for on_met, which reports it as the stop reason of the completion event.
  last_stop_label_ = std::string(event_map::stop_reason_text(reason));
  switch (reason) {
  case StopReason::Stopped:
    goal_->consecutive_unproductive_rounds = 0;
    request_evaluation_snapshot(kernel);
    return;
  // The turn ran into its continuation limit, but its work is still worth judging. The streak
  // grows here without being checked; a not-met verdict sets it back to 0.
  case StopReason::MaxContinuations:
    goal_->consecutive_unproductive_rounds += 1;
    request_evaluation_snapshot(kernel);
    return;
  // No evaluation follows a failed turn: the goal goes straight into another one until the streak
  // passes the limit.
  case StopReason::ProviderError:
  case StopReason::Timeout:
  case StopReason::RateLimited:
    goal_->consecutive_unproductive_rounds += 1;
    if (goal_->consecutive_unproductive_rounds > kMaxUnproductiveRounds) {
      (void)pause_goal_with(GoalStopReason::Unproductive);
      return;
    }
    if (!persist_goal()) return;
    start_continuation(kProviderRetryReason, kernel);
    return;
  case StopReason::Cancelled:
  case StopReason::PromptRejected:
    // The user stopped the goal's turn (or the model refused the prompt): the goal stays active
    // but nothing runs for it any more, so it rests idle where pause, replace and clear reach it.
    clear_turn_lease();
    phase_ = GoalRuntimePhase::Idle;
    emit_goal_updated();
    return;
  // Any other stop reason is evaluated and leaves the streak as it was.
  default: request_evaluation_snapshot(kernel); return;
  }
}

void GoalController::on_messages_sync(const AgentEvent::MessagesSync& sync) {
  if (!goal_) return;
  // The cursor moves with the evidence, and both are stored together before the evaluator starts,
  // so a later snapshot does not add the same turns twice.
  goal_->evidence_cursor_turn_id = collect_turn_evidence(goal_->evidence, sync.snapshot.messages,
                                                         goal_->evidence_cursor_turn_id);
  if (!persist_goal() || !goal_) return;
  spawn_evaluator();
}

void GoalController::spawn_evaluator() {
  // A new token for the new evaluation; the previous one is released, not cancelled.
  eval_cancel_.emplace();
  // Raised before the request is built, so an answer to an earlier evaluation no longer matches in
  // handle_eval_result.
  evaluation_id_ += 1;
  evaluator_.start(EvaluationRequest{.objective = goal_->objective,
                                     .evidence_json = evidence_json(goal_->evidence),
                                     .cancel = *eval_cancel_,
                                     .generation = generation_,
                                     .evaluation_id = evaluation_id_},
                   eval_sender_);
}

void GoalController::request_evaluation_snapshot(Kernel& kernel) {
  // A true result from send means the command was not delivered; the other sends in this class are
  // read the same way. Without a snapshot no evaluation could follow, so the goal pauses.
  if (kernel.send(AgentCommand(AgentCommand::SyncMessages{}))) {
    pause_runtime_unavailable();
    return;
  }
  // intercept accepts the snapshot only in this phase, so the phase must be set before the answer
  // is handled.
  phase_ = GoalRuntimePhase::Evaluating;
  emit_goal_updated();
}

// Copies the counters as they stand, so the caller must update them first. on_not_met raises them
// before this call, while on_met leaves them: after three not-met verdicts, the met entry also
// carries iteration 3.
void GoalController::push_verdict(const EvaluatorVerdict& verdict, const EvalMsg& message,
                                  std::uint64_t now) {
  goal_->push_verification({.iteration = goal_->iteration,
                            .budget_window = goal_->budget_window,
                            .window_iteration = goal_->window_iteration,
                            .at = now,
                            .met = verdict.met,
                            .reason_code = verdict.reason_code,
                            .raw_reason = verdict.raw_reason,
                            .tokens = message.tokens,
                            .tokens_estimated = message.tokens_estimated});
}

void GoalController::on_evaluator_failure(const EvalMsg& message, std::uint64_t now,
                                          Kernel& kernel) {
  goal_->consecutive_evaluator_failures += 1;
  // Failures one and two fall through and continue the goal; the third pauses it. Telemetry is
  // recorded only when that pause was stored, with the tokens of this one evaluation in place of
  // the goal's total.
  if (goal_->consecutive_evaluator_failures > kMaxEvaluatorFailures) {
    if (pause_goal_with(GoalStopReason::EvaluatorFailures)) {
      record_telemetry("goal_evaluator_failed", "paused", "evaluator_failures", "evaluator_error",
                       std::pair{message.tokens, message.tokens_estimated});
    }
    return;
  }
  // The empty EvalMsg gives the history entry zero tokens; the real cost was already added to the
  // goal's total. The iteration counters are not raised, so a failed evaluation uses up no round
  // of the budget.
  push_verdict(EvaluatorVerdict{.raw_reason = {},
                                .met = false,
                                .reason_code = GoalReasonCode::EvaluatorError},
               EvalMsg{}, now);
  if (!persist_goal()) return;
  emit_goal_iteration("continuing", evaluation_id_);
  record_telemetry("goal_iteration", "active", std::nullopt, "evaluator_error");
  start_continuation(goal_reason_display(GoalReasonCode::EvaluatorError), kernel);
}

void GoalController::on_not_met(const EvaluatorVerdict& verdict, const EvalMsg& message,
                                std::uint64_t now, Kernel& kernel) {
  // `iteration` counts over the goal's whole life, while `window_iteration` restarts with each
  // budget window: after a resume from a spent 30-round window, the next not-met verdict gives 31
  // and 1.
  goal_->iteration += 1;
  goal_->window_iteration += 1;
  goal_->consecutive_evaluator_failures = 0;
  goal_->consecutive_unproductive_rounds = 0;
  push_verdict(verdict, message, now);
  const std::string reason_name(session_store::goal_reason_code_text(verdict.reason_code));
  // The stored window time covers only stretches already closed, so the open one is added for the
  // check. With 5,400,000 ms closed and 1,800,000 ms open, the sum reaches the limit. A clock that
  // went backwards counts as 0.
  const std::uint64_t span =
      goal_->active_since && now > *goal_->active_since ? now - *goal_->active_since : 0;
  std::optional<GoalStopReason> exhausted;
  // Rounds are tested first, so when both limits are reached together the stop reason names the
  // rounds.
  if (goal_->window_iteration >= kRoundsPerWindow) {
    exhausted = GoalStopReason::BudgetRounds;
  } else if (goal_->window_active_elapsed_ms + span >= kActiveMsPerWindow) {
    exhausted = GoalStopReason::BudgetTime;
  }
  if (!exhausted) {
    if (!persist_goal()) return;
    emit_goal_iteration("continuing", evaluation_id_);
    record_telemetry("goal_iteration", "active", std::nullopt, reason_name);
    // The evaluator's own words steer the next turn; when they are blank, the standard text for
    // the reason code takes their place.
    const bool blank = vintrel::utf8::trim(verdict.raw_reason).empty();
    start_continuation(blank ? goal_reason_display(verdict.reason_code) : verdict.raw_reason,
                       kernel);
    return;
  }
  goal_->status = GoalStatus::BudgetLimited;
  goal_->stop_reason = *exhausted;
  // Closes the open stretch before the goal is stored, so the time spent waiting for the user to
  // resume is not counted as active.
  accrue_active_time(now);
  phase_ = GoalRuntimePhase::Idle;
  if (!persist_goal()) return;
  clear_turn_lease();
  emit_goal_iteration("budget_limited", evaluation_id_);
  emit_goal_updated();
  record_telemetry("goal_budget_limited", "budget_limited",
                   std::string(session_store::goal_stop_reason_text(*exhausted)), reason_name);
}

void GoalController::on_met(const EvaluatorVerdict& verdict, const EvalMsg& message,
                            std::uint64_t now) {
  // The status changes before the write below, and the events and telemetry follow only when that
  // write succeeds.
  goal_->status = GoalStatus::Complete;
  accrue_active_time(now);
  goal_->consecutive_evaluator_failures = 0;
  goal_->consecutive_unproductive_rounds = 0;
  push_verdict(verdict, message, now);
  phase_ = GoalRuntimePhase::Idle;
  if (!persist_goal()) return;
  clear_turn_lease();
  emit_goal_updated();
  record_telemetry("goal_complete", "complete", std::nullopt,
                   std::string(session_store::goal_reason_code_text(verdict.reason_code)));
  // intercept withheld the kernel's own completion of this turn, so it is sent from here with the
  // goal's outcome added, followed by the change to idle.
  if (!emit_) return;
  Json complete = Json::object();
  complete["stop_reason"] = last_stop_label_;
  complete["goal_outcome"] = "complete";
  complete["generation"] = generation_;
  complete["iteration_id"] = message.evaluation_id;
  emit_(frontend_events::kAgentTurnComplete, std::move(complete));
  Json phase = Json::object();
  phase["phase"] = "idle";
  emit_(frontend_events::kAgentPhaseChange, std::move(phase));
}

GoalReply GoalController::set(std::string_view objective) {
  auto checked = validate_goal_objective(objective);
  if (!checked) return Err(checked.error());
  // Refused outside the idle phase: after a clear, for example, goal_ is already empty while the
  // old turn is still being ended.
  if (phase_ != GoalRuntimePhase::Idle) return Err(std::string(kGoalConverging));
  if (goal_) return Err(std::string(kGoalExists));
  if (turn_running_) return Err(std::string(kTurnRunningOnSet));
  // The new generation is stored before anything in memory changes, so a failed write leaves the
  // controller as it was.
  auto created = create_goal_record(generation_ + 1, *checked);
  if (!created) return Err(created.error());
  generation_ += 1;
  goal_ = std::move(*created);
  // Evaluation ids restart with each goal; the generation check is what keeps answers meant for an
  // earlier goal from matching them.
  evaluation_id_ = 0;
  phase_ = GoalRuntimePhase::Idle;
  // Nothing is sent to the kernel here, and turn_running_ stays false until a round is reported.
  // This flag tells begin_transition that a first turn may already be on its way.
  first_turn_awaited_ = true;
  emit_goal_updated();
  record_telemetry("goal_set", "active", std::nullopt);
  return current_view();
}

GoalReply GoalController::replace(std::string_view objective, Kernel& kernel) {
  auto checked = validate_goal_objective(objective);
  if (!checked) return Err(checked.error());
  if (!goal_) return Err(std::string(kNoGoalToReplace));
  if (phase_ != GoalRuntimePhase::Idle) return Err(std::string(kGoalConverging));
  auto created = create_goal_record(generation_ + 1, *checked);
  if (!created) return Err(created.error());
  generation_ += 1;
  goal_ = std::move(*created);
  evaluation_id_ = 0;
  // Holds off further set, replace, resume and clear commands until finish_transition has started
  // the new objective's turn.
  phase_ = GoalRuntimePhase::Replacing;
  emit_goal_updated();
  record_telemetry("goal_replace", "active", std::nullopt);
  cancel_running_evaluation();
  // Taken before the transition begins, because that may finish within the call and change the
  // phase; the reply shows the goal as being replaced.
  GoalReply answer = current_view();
  // The objective is copied because `*checked` only views the caller's text, while the transition
  // may wait for a later event.
  begin_transition(PendingTransition{PendingTransition::Replace{std::string(*checked)}}, kernel);
  return answer;
}

GoalReply GoalController::pause(Kernel& kernel) {
  if (!goal_) return Err(std::string(sessions::kNoGoalToPause));
  switch (goal_->status) {
  // Pausing a paused goal succeeds and changes nothing, so a repeated request does no harm.
  case GoalStatus::Paused: return current_view();
  case GoalStatus::BudgetLimited: return Err(std::string(sessions::kGoalBudgetLimited));
  case GoalStatus::Complete: return Err(std::string(sessions::kGoalComplete));
  case GoalStatus::Active: break;
  }
  if (pending_) return Err(std::string(kGoalConverging));
  // Taken before the first change, so that a failed write can restore goal and phase together. The
  // evaluation is cancelled only after the write has succeeded.
  const StoredGoal before = *goal_;
  const GoalRuntimePhase phase_before = phase_;
  goal_->status = GoalStatus::Paused;
  goal_->stop_reason = GoalStopReason::UserPause;
  accrue_active_time(now_ms());
  phase_ = GoalRuntimePhase::Pausing;
  if (auto written = persist_goal(); !written) {
    // Unwritten, the pause never happened: the goal keeps running as the store says it does,
    // instead of sitting in "pausing" with no transition that could ever end it.
    goal_ = before;
    phase_ = phase_before;
    return Err(written.error().display());
  }
  emit_goal_updated();
  record_telemetry("goal_pause", "paused", "user_pause");
  cancel_running_evaluation();
  GoalReply answer = current_view();
  begin_transition(PendingTransition{PendingTransition::Pause{}}, kernel);
  return answer;
}

GoalReply GoalController::resume(Kernel& kernel) {
  if (!goal_) return Err(std::string(kNoGoalToResume));
  if (goal_->status == GoalStatus::Complete) return Err(std::string(sessions::kGoalComplete));
  if (goal_->status == GoalStatus::Active) return Err(std::string(kGoalRunning));
  // After a pause the status reads paused at once, but the phase stays at pausing until the old
  // turn has ended; resuming earlier would start a second turn beside it.
  if (phase_ != GoalRuntimePhase::Idle) return Err(std::string(kGoalConverging));
  if (turn_running_) return Err(std::string(kTurnRunningOnResume));
  const std::string reason =
      goal_->last_verification
          ? std::string(goal_reason_display(goal_->last_verification->reason_code))
          : std::string(kResumedByUser);
  const StoredGoal before = *goal_;
  // Only a spent budget opens a new window. A goal resumed from a plain pause keeps its round
  // count, its used time and its failure streaks.
  if (goal_->status == GoalStatus::BudgetLimited) {
    goal_->budget_window += 1;
    goal_->window_iteration = 0;
    goal_->window_active_elapsed_ms = 0;
    goal_->consecutive_evaluator_failures = 0;
    goal_->consecutive_unproductive_rounds = 0;
  }
  goal_->status = GoalStatus::Active;
  goal_->stop_reason.reset();
  // Starts a new stretch of active time; the time spent stopped is left out.
  goal_->active_since = now_ms();
  if (auto written = persist_goal(); !written) {
    // An active goal in memory would let goal auto-approval grant the calls of ordinary turns
    // while the store still holds the goal as stopped.
    goal_ = before;
    return Err(written.error().display());
  }
  emit_goal_updated();
  record_telemetry("goal_resume", "active", std::nullopt);
  start_continuation(reason, kernel);
  // Read after the continuation was sent, so the reply shows the goal running, or paused again
  // when the kernel could not be reached.
  return current_view();
}

GoalReply GoalController::set_auto_approve(bool enabled) {
  if (!goal_) return Err(std::string(sessions::kNoGoal));
  if (pending_) return Err(std::string(kGoalConverging));
  const bool before = goal_->auto_approve;
  goal_->auto_approve = enabled;
  if (auto written = persist_goal(); !written) {
    // The switch decides which calls run without asking; it must not differ from what is stored.
    goal_->auto_approve = before;
    return Err(written.error().display());
  }
  emit_goal_updated();
  return current_view();
}

GoalClearReply GoalController::clear(Kernel& kernel) {
  if (!goal_) return Err(std::string(sessions::kNoGoal));
  if (phase_ != GoalRuntimePhase::Idle) return Err(std::string(kGoalConverging));
  // Clearing also uses up a generation. Late evaluator answers for the old goal then fail the
  // generation check, and persist_goal refuses to write on top of a different stored generation.
  const std::uint64_t next = generation_ + 1;
  auto cleared = sessions::run_write_cycle(
      db_path_, *clock_, session_id_, [&](SessionRow&, BodyDecode& read) -> Result<void, AppError> {
        // A body kept as stored would keep its goal: the clear would be reported but not made.
        VINTREL_TRY_VOID(refuse_unclean(read));
        read.session.goal.reset();
        read.session.goal_generation = next;
        return {};
      });
  if (!cleared) {
    vintrel::log::line(kLogTag, "clearing the goal failed: " + cleared.error().display());
    return Err(cleared.error().display());
  }
  generation_ = next;
  // Recorded before goal_ is reset, because the status and the counters are read from it.
  record_telemetry("goal_clear", std::string(session_store::goal_status_text(goal_->status)),
                   std::nullopt);
  goal_.reset();
  // goal_ is already empty, so this phase alone keeps a new goal from being set until the old turn
  // has ended.
  phase_ = GoalRuntimePhase::Clearing;
  emit_goal_cleared();
  cancel_running_evaluation();
  begin_transition(PendingTransition{PendingTransition::Clear{}}, kernel);
  return {};
}

std::uint64_t GoalController::now_ms() const {
  const std::int64_t now = session_store::ms_since_epoch(clock_->wall_now());
  // A time before 1970 is negative and would become a huge number in the unsigned type, so it is
  // raised to 0.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::optional<GoalView> GoalController::view_now() const {
  if (!goal_) return std::nullopt;
  return goal_view_at(*goal_, phase_, now_ms());
}

GoalReply GoalController::current_view() const {
  if (!goal_) return Err(std::string(sessions::kNoGoal));
  return *view_now();
}

void GoalController::emit_goal_updated() {
  if (emit_) emit_(frontend_events::kAgentGoalUpdated, goal_updated_payload(view_now()));
}

// Uses the same event as an update; the empty view is what tells the front end that no goal is
// left.
void GoalController::emit_goal_cleared() {
  if (emit_) emit_(frontend_events::kAgentGoalUpdated, goal_updated_payload(std::nullopt));
}

void GoalController::emit_goal_iteration(std::string_view outcome, std::uint64_t id) {
  GoalIterationPayload payload;
  payload.generation = generation_;
  payload.iteration_id = id;
  payload.outcome = std::string(outcome);
  // After a clear there is no goal, and the payload keeps its default counters.
  if (goal_) {
    payload.iteration = goal_->iteration;
    payload.window_iteration = goal_->window_iteration;
    payload.last_verification = goal_->last_verification;
  }
  if (emit_) emit_(frontend_events::kAgentGoalIteration, goal_iteration_value(payload));
}

void GoalController::emit_started() {
  if (emit_) emit_(frontend_events::kAgentStarted, Json::object());
}

Result<void, AppError> GoalController::persist_goal() {
  auto written = sessions::run_write_cycle(
      db_path_, *clock_, session_id_, [&](SessionRow&, BodyDecode& read) -> Result<void, AppError> {
        VINTREL_TRY_VOID(refuse_unclean(read));
        // The check runs inside the write cycle, on the body just read: if the stored generation
        // has changed, this copy belongs to another goal and must not overwrite it.
        if (read.session.goal_generation != generation_) {
          return Err(AppError::msg(std::string(kStaleGeneration)));
        }
        // The whole goal is replaced by the copy in memory, so changes made to it since the last
        // write are stored together.
        read.session.goal = goal_;
        return {};
      });
  // The front end hears nothing of a failed write; standard error is where it can be found.
  if (!written) vintrel::log::line(kLogTag, "goal persist failed: " + written.error().display());
  return written;
}

// The generation is passed in because generation_ is raised only after this write has succeeded.
Result<StoredGoal, std::string> GoalController::create_goal_record(std::uint64_t generation,
                                                                   std::string_view objective) {
  StoredGoal goal;
  goal.version = 1;
  goal.generation = generation;
  goal.objective = std::string(objective);
  goal.status = GoalStatus::Active;
  goal.budget_window = 1;
  goal.started_at = now_ms();
  goal.active_since = goal.started_at;
  // A new goal starts with automatic approval on; set_auto_approve can turn it off.
  goal.auto_approve = true;
  auto written = sessions::run_write_cycle(
      db_path_, *clock_, session_id_, [&](SessionRow&, BodyDecode& read) -> Result<void, AppError> {
        VINTREL_TRY_VOID(refuse_unclean(read));
        // Read in the same cycle that stores the goal. If the newest stored turn is 12, evidence
        // starts with turn 13 and earlier work is not credited to the goal.
        goal.evidence_cursor_turn_id = last_turn_id(read.session.messages);
        read.session.goal = goal;
        read.session.goal_generation = generation;
        return {};
      });
  if (!written) {
    vintrel::log::line(kLogTag, "storing the new goal failed: " + written.error().display());
    return Err(written.error().display());
  }
  return goal;
}

// Adds the open stretch to both totals: since 1,000 and now 4,500 adds 3,500 ms to each. Resetting
// the start makes a second call add nothing.
void GoalController::accrue_active_time(std::uint64_t now) {
  if (!goal_ || !goal_->active_since) return;
  const std::uint64_t since = *goal_->active_since;
  const std::uint64_t stretch = now > since ? now - since : 0;
  goal_->active_elapsed_ms += stretch;
  goal_->window_active_elapsed_ms += stretch;
  goal_->active_since.reset();
}

// Used when a command cannot reach the kernel. It resembles pause_goal_with but sends no iteration
// event, since no round was judged.
void GoalController::pause_runtime_unavailable() {
  if (!goal_) return;
  goal_->status = GoalStatus::Paused;
  goal_->stop_reason = GoalStopReason::RuntimeUnavailable;
  accrue_active_time(now_ms());
  phase_ = GoalRuntimePhase::Idle;
  if (!persist_goal()) return;
  clear_turn_lease();
  emit_goal_updated();
}

// Returns true only when the pause was stored, so a caller can report it only then.
bool GoalController::pause_goal_with(GoalStopReason reason) {
  if (!goal_) return false;
  goal_->status = GoalStatus::Paused;
  goal_->stop_reason = reason;
  accrue_active_time(now_ms());
  phase_ = GoalRuntimePhase::Idle;
  if (!persist_goal()) return false;
  clear_turn_lease();
  emit_goal_iteration("failed", evaluation_id_);
  emit_goal_updated();
  return true;
}

void GoalController::start_continuation(std::string_view reason, Kernel& kernel) {
  // The streak of equal reasons goes into the prompt, so the text can take into account that the
  // goal is stuck on one point.
  const std::string prompt =
      goal_continuation_prompt(reason, goal_->objective, goal_->trailing_same_reason_streak());
  if (kernel.send(AgentCommand(AgentCommand::Continuation{prompt}))) {
    pause_runtime_unavailable();
    return;
  }
  // Set at once, not when the round is reported, so a pause that arrives in between finds a turn
  // to cancel.
  turn_running_ = true;
  phase_ = GoalRuntimePhase::RunningTurn;
  emit_started();
}

void GoalController::cancel_running_evaluation() {
  // The token is dropped after use, so a second call does nothing.
  if (!eval_cancel_) return;
  eval_cancel_->cancel();
  eval_cancel_.reset();
}

void GoalController::begin_transition(PendingTransition transition, Kernel& kernel) {
  // A pause is resumed where it stopped, so the turn it stops stays in the conversation, the
  // goal's prompt too when no model round answered it yet; a replace or a clear moves on.
  const bool keep_turn = std::holds_alternative<PendingTransition::Pause>(transition.form);
  // Must be set before any call to finish_transition, which returns at once when nothing is
  // pending.
  pending_ = std::move(transition);
  // Cancelled now, the first turn that the kernel has not yet taken in hand would start after
  // the cancel and run on: it is cancelled when its round is reported.
  if (!turn_running_ && first_turn_awaited_) {
    cancel_deferred_ = true;
    return;
  }
  // With no turn running, or no way to cancel it, no terminal event would arrive to end the wait,
  // so the transition finishes now. Otherwise intercept finishes it when the turn ends.
  if (!turn_running_ || kernel.send(AgentCommand(AgentCommand::Cancel{keep_turn}))) {
    finish_transition(kernel);
  }
}

void GoalController::finish_transition(Kernel& kernel) {
  if (!pending_) return;
  // Taken out of pending_ before the work starts, so the same transition cannot be carried out
  // twice.
  PendingTransition transition = std::move(*std::exchange(pending_, std::nullopt));
  turn_running_ = false;
  eval_cancel_.reset();
  std::visit(
      [&](auto& form) {
        using T = std::remove_cvref_t<decltype(form)>;
        if constexpr (std::is_same_v<T, PendingTransition::Pause>) {
          phase_ = GoalRuntimePhase::Idle;
          clear_turn_lease();
          emit_goal_iteration("paused", evaluation_id_);
          emit_goal_updated();
        } else if constexpr (std::is_same_v<T, PendingTransition::Replace>) {
          // The new goal was stored when the command came in; only now, with the old turn over, is
          // its objective sent as a message. If the kernel is gone, the new goal is paused
          // instead.
          if (kernel.send(AgentCommand(AgentCommand::SendMessage{form.objective, {}}))) {
            pause_runtime_unavailable();
            return;
          }
          phase_ = GoalRuntimePhase::RunningTurn;
          emit_goal_iteration("replaced", evaluation_id_);
          emit_goal_updated();
          turn_running_ = true;
          emit_started();
        } else {
          // The goal was removed earlier, by clear; what remains is to leave the clearing phase so
          // that a new goal can be set.
          phase_ = GoalRuntimePhase::Idle;
          clear_turn_lease();
          emit_goal_iteration("cleared", evaluation_id_);
          emit_goal_cleared();
        }
      },
      transition.form);
}

void GoalController::clear_turn_lease() {
  // The lease is optional; without one there is nothing to release.
  if (turn_lease_) turn_lease_->store(false);
}

void GoalController::record_telemetry(std::string_view kind, std::optional<std::string> status,
                                      std::optional<std::string> stop,
                                      std::optional<std::string> reason,
                                      std::optional<std::pair<std::uint64_t, bool>> tokens) {
  telemetry::GoalControllerFacts facts{session_id_, static_cast<std::int64_t>(generation_),
                                       provider_, model_, account_};
  telemetry::GoalCounters counters;
  std::uint64_t spent = 0;
  bool estimated = false;
  if (goal_) {
    counters = {goal_->budget_window, goal_->iteration, goal_->window_iteration,
                goal_->active_elapsed_ms, goal_->main_tokens};
    spent = goal_->evaluator_tokens;
    estimated = goal_->evaluator_tokens_estimated;
  }
  // Tokens passed in replace the goal's evaluator total, so an event about one evaluation reports
  // the cost of that evaluation alone.
  if (tokens) std::tie(spent, estimated) = *tokens;
  telemetry::record_goal_telemetry(facts, kind, counters, status, reason, stop, spent, estimated,
                                   *clock_);
}

}  // namespace kelvane::goal
