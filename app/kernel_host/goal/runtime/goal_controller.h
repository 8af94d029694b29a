// GoalController: the state machine that keeps one running session working on its goal. The
// session driver owns it and shows it every kernel event of the session (`intercept`), every goal
// command of the IPC layer (`handle_control`) and every finished evaluation (`handle_eval_result`),
// one input at a time from its event-loop thread; nothing here is locked.
//
// The controller holds the session's `StoredGoal` and writes it into the stored session after
// every change that matters, each write one immediate transaction that first checks the stored
// goal generation: a write under an older generation (a goal replaced or cleared meanwhile) is
// refused. Set, replace and clear count a new generation in the transaction that writes the goal
// and adopt it only after the commit.
//
// A failed write of a user's pause, resume or auto-approve change puts the controller back as it
// was and answers the store's error: the goal must never look paused, or be active in memory
// (which lets goal auto-approval grant calls of ordinary turns), when the store says otherwise.
//
//   GoalController controller(std::move(init), eval_sender);
//   controller.handle_control(std::move(command), kernel_commands);
//   if (!controller.intercept(event, kernel_commands)) map_and_emit(event);
//   shared.goal_phase = controller.phase();
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/errors/app_error.h"
#include "app/kernel_host/goal/control.h"
#include "app/kernel_host/goal/evaluator.h"
#include "app/session_store/goal_view.h"
#include "app/session_store/stored_goal.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/event.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"
#include "engine/kernel/stop_reason.h"

namespace kelvane::goal {

inline constexpr std::size_t kMaxObjectiveChars = 4000;

inline constexpr vintrel::i18n::UiText kEmptyObjective{vintrel::i18n::TextKey::EmptyObjective};
inline constexpr vintrel::i18n::UiText kObjectiveTooLong{vintrel::i18n::TextKey::ObjectiveTooLong};
inline constexpr vintrel::i18n::UiText kGoalConverging{vintrel::i18n::TextKey::GoalConverging};
inline constexpr vintrel::i18n::UiText kGoalExists{vintrel::i18n::TextKey::GoalExists};
inline constexpr vintrel::i18n::UiText kTurnRunningOnSet{vintrel::i18n::TextKey::TurnRunningOnSet};
inline constexpr vintrel::i18n::UiText kNoGoalToReplace{vintrel::i18n::TextKey::NoGoalToReplace};
inline constexpr vintrel::i18n::UiText kNoGoalToResume{vintrel::i18n::TextKey::NoGoalToResume};
inline constexpr vintrel::i18n::UiText kGoalRunning{vintrel::i18n::TextKey::GoalRunning};
inline constexpr vintrel::i18n::UiText kTurnRunningOnResume{
    vintrel::i18n::TextKey::TurnRunningOnResume};
// A write made under a generation the store no longer holds.
inline constexpr std::string_view kStaleGeneration = "stale goal generation, discard persist";
// A body that was not read cleanly is kept as stored, so no goal change could be stored in it.
inline constexpr vintrel::i18n::UiText kUnreadableBody{vintrel::i18n::TextKey::GoalUnreadableBody};
// The refusals shared with the store's own goal changes (no goal, none to pause, budget-limited,
// complete) are those of app/sessions/session_service.h.
inline constexpr std::string_view kResumedByUser = "resumed by user";

// Emits a front-end event of this session (event name, JSON object payload); never blocks.
using GoalEmit = std::function<void(std::string_view, vintrel::json::Json)>;

struct GoalControllerInit {
  std::optional<session_store::StoredGoal> goal;
  std::uint64_t generation = 0;
  std::string session_id;
  std::string working_dir;
  // Labels of the goal telemetry rows.
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> account;
  // The session database the goal is written into.
  std::filesystem::path db_path;
  GoalEmit emit;
  // Wall-clock time of the goal's times and of the row's update time.
  std::shared_ptr<const vintrel::Clock> clock;
  // The session run's turn lease; the controller only ever clears it.
  std::shared_ptr<std::atomic<bool>> turn_lease;
  // The model that judges the goal after each goal turn; none fails every evaluation.
  std::shared_ptr<vintrel::kernel::LlmProvider> evaluator_model;
};

// A user transition that waits for the running turn to end.
struct PendingTransition {
  struct Pause {};
  struct Replace {
    std::string objective;
  };
  struct Clear {};
  std::variant<Pause, Replace, Clear> form;
};

class GoalController {
 public:
  GoalController(GoalControllerInit init, vintrel::Sender<EvalMsg> eval_sender);

  // Applies the command and always answers on its reply slot (a closed slot is ignored).
  void handle_control(GoalControlCommand command,
                      vintrel::Sender<vintrel::kernel::AgentCommand>& kernel);
  // Moves the goal on by the verdict: a continuation turn, the budget limit, a pause after
  // repeated failures, or completion. Discards a result of another generation or evaluation, or
  // one that arrives while a transition is pending, no evaluation is awaited or the goal is not
  // active.
  void handle_eval_result(EvalMsg message, vintrel::Sender<vintrel::kernel::AgentCommand>& kernel);
  // True when the event is consumed: the driver then neither maps nor emits it.
  [[nodiscard]] bool intercept(const vintrel::kernel::AgentEvent& event,
                               vintrel::Sender<vintrel::kernel::AgentCommand>& kernel);

  // What the driver publishes after every step.
  [[nodiscard]] bool goal_active() const;
  [[nodiscard]] GoalRuntimePhase phase() const { return phase_; }
  [[nodiscard]] bool turn_running() const { return turn_running_; }
  // True only while an active goal's auto-approve switch is on.
  [[nodiscard]] bool auto_approve_applies() const;

  [[nodiscard]] const std::optional<session_store::StoredGoal>& goal() const { return goal_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] bool transition_pending() const { return pending_.has_value(); }

 private:
  using Kernel = vintrel::Sender<vintrel::kernel::AgentCommand>;

  GoalReply set(std::string_view objective);
  GoalReply replace(std::string_view objective, Kernel& kernel);
  GoalReply pause(Kernel& kernel);
  GoalReply resume(Kernel& kernel);
  GoalReply set_auto_approve(bool enabled);
  GoalClearReply clear(Kernel& kernel);

  [[nodiscard]] std::uint64_t now_ms() const;
  [[nodiscard]] std::optional<GoalView> view_now() const;
  [[nodiscard]] GoalReply current_view() const;
  void emit_goal_updated();
  void emit_goal_cleared();
  void emit_goal_iteration(std::string_view outcome, std::uint64_t id);
  void emit_started();
  // Writes the goal (or its absence) under the controller generation.
  [[nodiscard]] vintrel::Result<void, errors::AppError> persist_goal();
  [[nodiscard]] vintrel::Result<session_store::StoredGoal, std::string>
  create_goal_record(std::uint64_t generation, std::string_view objective);
  void accrue_active_time(std::uint64_t now);
  void pause_runtime_unavailable();
  // False when the pause could not be stored.
  [[nodiscard]] bool pause_goal_with(session_store::GoalStopReason reason);
  void request_evaluation_snapshot(Kernel& kernel);
  void spawn_evaluator();
  void on_messages_sync(const vintrel::kernel::AgentEvent::MessagesSync& sync);
  void on_goal_turn_complete(vintrel::kernel::StopReason reason, Kernel& kernel);
  void on_evaluator_failure(const EvalMsg& message, std::uint64_t now, Kernel& kernel);
  void on_not_met(const EvaluatorVerdict& verdict, const EvalMsg& message, std::uint64_t now,
                  Kernel& kernel);
  void on_met(const EvaluatorVerdict& verdict, const EvalMsg& message, std::uint64_t now);
  void release_evaluation() { eval_cancel_.reset(); }
  // Records the verdict with the goal's counters as they are now and the evaluation's tokens.
  void push_verdict(const EvaluatorVerdict& verdict, const EvalMsg& message, std::uint64_t now);
  void start_continuation(std::string_view reason, Kernel& kernel);
  void cancel_running_evaluation();
  void begin_transition(PendingTransition transition, Kernel& kernel);
  void finish_transition(Kernel& kernel);
  void clear_turn_lease();
  // Tokens default to the goal's evaluator tokens.
  void record_telemetry(std::string_view kind, std::optional<std::string> status,
                        std::optional<std::string> stop,
                        std::optional<std::string> reason = std::nullopt,
                        std::optional<std::pair<std::uint64_t, bool>> tokens = std::nullopt);

  std::optional<session_store::StoredGoal> goal_;
  std::uint64_t generation_ = 0;
  std::string session_id_;
  std::string working_dir_;
  std::optional<std::string> provider_;
  std::optional<std::string> model_;
  std::optional<std::string> account_;
  std::filesystem::path db_path_;
  vintrel::Sender<EvalMsg> eval_sender_;
  GoalEvaluator evaluator_;
  GoalEmit emit_;
  std::shared_ptr<const vintrel::Clock> clock_;
  std::shared_ptr<std::atomic<bool>> turn_lease_;
  std::optional<PendingTransition> pending_;
  std::uint64_t evaluation_id_ = 0;
  std::optional<vintrel::CancellationToken> eval_cancel_;
  std::string last_stop_label_ = "natural";
  bool turn_running_ = false;
  // A set goal's first turn is sent to the kernel by the caller of `set`, after its reply: the
  // kernel may have started it before its round is reported here.
  bool first_turn_awaited_ = false;
  // A transition that met the awaited first turn cancels it once its round is reported, which
  // the kernel sends only after it took the turn in hand.
  bool cancel_deferred_ = false;
  bool user_turn_outside_goal_ = false;
  GoalRuntimePhase phase_ = GoalRuntimePhase::Idle;
};

// The objective without surrounding white space (a view into `objective`), or the refusal's text.
[[nodiscard]] vintrel::Result<std::string_view, std::string>
validate_goal_objective(std::string_view objective);

}  // namespace kelvane::goal
