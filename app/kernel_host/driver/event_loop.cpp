#include "app/kernel_host/driver/event_loop.h"

#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "app/frontend_events/event_names.h"
#include "app/kernel_host/driver/response_values.h"
#include "app/kernel_host/driver/turn_telemetry.h"
#include "app/kernel_host/events/session_event_mapper.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/request_user_input.h"
#include "engine/toolkit/task.h"

namespace kelvane::driver {

namespace {

using vintrel::json::Json;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::AgentEvent;
using vintrel::tools::UserInputResponse;

// The end of the kernel's event channel, as the merged inbox reports it.
struct EventsClosed {};

// Everything the loop waits for, merged into one channel: a wait on one receiver is a wait on all
// sources, and the channel's order is their arrival order.
using LoopInput = std::variant<AgentEvent, goal::GoalControlCommand, goal::EvalMsg, EventsClosed>;

// Moves everything a source delivers into the merged inbox until the source closes or the loop
// stops; the event source also reports its end.
template <class T>
vintrel::Task forward_into(std::string_view name, vintrel::Receiver<T> source,
                           vintrel::Sender<LoopInput> inbox, bool report_close) {
  return vintrel::Task::spawn(
      name, [source = std::make_shared<vintrel::Receiver<T>>(std::move(source)),
             inbox = std::move(inbox), report_close](const vintrel::CancellationToken& stop) {
        while (true) {
          auto next = source->receive(stop);
          if (!next) {
            if (report_close && next.error() == vintrel::RecvError::Closed) {
              (void)inbox.send(LoopInput(EventsClosed{}));
            }
            return;
          }
          if (inbox.send(LoopInput(std::move(*next)))) return;
        }
      });
}

// One shown request that must be acknowledged before the time-out.
struct WatchedRequest {
  std::optional<std::string> call_id;       // an approval
  std::optional<std::uint64_t> request_id;  // a question
};

// The delivery watches of one session: one short thread per shown request, owned here so that
// none outlives the loop (a detached thread could still be emitting after the session is gone).
class DeliveryWatches {
 public:
  DeliveryWatches(const EventLoopInputs& in, vintrel::Duration timeout)
      : shared_(in.shared), commands_(in.commands), emit_(in.emit), clock_(in.clock),
        timeout_(timeout) {}

  void watch(WatchedRequest request) {
    std::erase_if(tasks_, [](const Entry& entry) { return entry.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    Task task = Task::spawn("kelvane-deliver", [this, request, done](const auto& stop) {
      run(request, stop);
      done->store(true);
    });
    tasks_.push_back({std::move(task), std::move(done)});
  }

 private:
  using Task = vintrel::Task;
  struct Entry {
    Task task;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void run(const WatchedRequest& request, const vintrel::CancellationToken& stop) const {
    if (!clock_->sleep_for(timeout_, stop)) return;
    const std::string key = request.call_id ? approval_delivery_key(*request.call_id)
                                            : user_input_delivery_key(*request.request_id);
    {
      std::lock_guard guard(shared_->acks_mutex);
      if (shared_->delivery_acks.contains(key)) return;
    }
    if (request.call_id) {
      std::lock_guard guard(shared_->approvals_mutex);
      if (!shared_->approvals.resolve_timed_out(*request.call_id).resolved()) return;
    } else {
      std::lock_guard guard(shared_->user_input_mutex);
      if (shared_->user_input_pending.erase(*request.request_id) == 0) return;
    }
    emit_(frontend_events::kAgentError,
          Json{{"category", kDeliveryFailedCategory}, {"message", kDeliveryFailedMessage}});
    {
      std::lock_guard guard(shared_->approvals_mutex);
      (void)shared_->approvals.cancel_all(approval_store::ResolvedBy::RuntimeCancel);
    }
    (void)commands_.send(AgentCommand::Cancel{});
  }

  std::shared_ptr<SessionShared> shared_;
  vintrel::Sender<AgentCommand> commands_;
  FrontendEmitter emit_;
  std::shared_ptr<const vintrel::Clock> clock_;
  vintrel::Duration timeout_;
  // Declared last: destroyed (stopped and joined) before the members their threads read.
  std::vector<Entry> tasks_;
};

class EventLoop {
 public:
  explicit EventLoop(EventLoopInputs in)
      : in_(std::move(in)), mapper_(in_.provider_kind, in_.tool_origins),
        telemetry_(in_.session_id, in_.provider_kind) {
    if (in_.delivery_timeout) watches_.emplace(in_, *in_.delivery_timeout);
  }

  void run(const vintrel::CancellationToken& stop) {
    auto [inbox_sender, inbox] = vintrel::Channel<LoopInput>::open();
    auto [eval_sender, eval_inbox] = vintrel::Channel<goal::EvalMsg>::open();
    if (in_.goal) {
      goal::GoalControllerInit init = std::move(*std::exchange(in_.goal, std::nullopt));
      // The controller's events wait until the step that raised them has published the goal's
      // state: a page woken by "turn complete" must not find the goal still running.
      goal_emit_ = std::move(init.emit);
      init.emit = [this](std::string_view name, Json payload) {
        held_goal_events_.push_back({std::string(name), std::move(payload)});
      };
      controller_.emplace(std::move(init), eval_sender);
      sync_goal();
    }
    // Declared after the inbox: the forwarders stop and join before the channels they feed go.
    std::vector<vintrel::Task> forwarders;
    forwarders.push_back(
        forward_into("kelvane-drv-events", std::move(in_.events), inbox_sender, true));
    if (in_.goal_commands) {
      forwarders.push_back(
          forward_into("kelvane-drv-goal", std::move(*in_.goal_commands), inbox_sender, false));
    }
    if (controller_) {
      forwarders.push_back(
          forward_into("kelvane-drv-eval", std::move(eval_inbox), inbox_sender, false));
    }
    while (true) {
      auto input = inbox.receive(stop);
      if (!input || std::holds_alternative<EventsClosed>(*input)) break;
      if (auto* event = std::get_if<AgentEvent>(&*input)) {
        handle(std::move(*event));
      } else if (auto* command = std::get_if<goal::GoalControlCommand>(&*input)) {
        handle_goal_command(std::move(*command));
      } else {
        handle_eval(std::move(std::get<goal::EvalMsg>(*input)));
      }
    }
    forwarders.clear();
    kernel_exit();
  }

 private:
  void respond(std::uint64_t request_id, Json answer) {
    // A kernel that is gone has no one waiting for the answer.
    (void)in_.commands.send(AgentCommand::Respond{request_id, std::move(answer)});
  }

  std::string present_turn_id() const {
    return in_.turn_ids.runtime_id() + ":" + std::to_string(in_.turn_ids.turns());
  }

  // The id of the turn a terminal record is about, and whether it repeats the last one.
  std::pair<std::string, bool> terminal_turn_id() {
    std::string turn = current_turn_.has_value()    ? *std::exchange(current_turn_, std::nullopt)
                       : last_terminal_.has_value() ? *last_terminal_
                                                    : present_turn_id();
    const bool twin = last_terminal_ == turn;
    last_terminal_ = turn;
    return {std::move(turn), twin};
  }

  void handle(AgentEvent event) {
    telemetry_.observe(event);
    if (event.get_if<AgentEvent::RoundStarted>()) current_turn_ = present_turn_id();
    const bool complete = event.get_if<AgentEvent::TurnComplete>() != nullptr;
    const bool cancelled = event.get_if<AgentEvent::TurnCancelled>() != nullptr;
    // Journaled whether or not the goal consumes the event: a turn that ended but was never
    // journaled would be taken for one that a crash interrupted.
    if (complete || cancelled) {
      auto [turn, twin] = terminal_turn_id();
      in_.journal.turn_terminal(in_.session_id, turn,
                                complete ? turn_journal::TerminalKind::Complete
                                         : turn_journal::TerminalKind::Cancelled,
                                turn_journal::TerminalVia::Event, twin);
    }
    const bool consumed = controller_ && controller_->intercept(event, in_.commands);
    // The turn's end and the goal's state are published before the front end hears of the
    // event: a page or test woken by it must see the state it describes (a new message sent on
    // "turn complete" must not find the session still busy).
    if (complete || cancelled) in_.turn_running->store(false);
    sync_goal();
    release_goal_events();
    if (consumed) {
      // A request the goal keeps from the user still needs an answer, or its tool waits forever.
      if (const auto* request = event.get_if<AgentEvent::Request>()) {
        respond(request->request_id, nullptr);
      }
    } else {
      dispatch(std::move(event));
    }
  }

  void handle_goal_command(goal::GoalControlCommand command) {
    if (!controller_) {
      goal::reject_control(std::move(command));
      return;
    }
    controller_->handle_control(std::move(command), in_.commands);
    sync_goal();
    release_goal_events();
  }

  void handle_eval(goal::EvalMsg message) {
    if (!controller_) return;
    controller_->handle_eval_result(std::move(message), in_.commands);
    sync_goal();
    release_goal_events();
  }

  void release_goal_events() {
    for (HeldEvent& held : std::exchange(held_goal_events_, {})) {
      if (goal_emit_) goal_emit_(held.name, std::move(held.payload));
    }
  }

  // Publishes the controller's state for the session handle and the registry.
  void sync_goal() {
    if (!controller_) return;
    in_.shared->goal_active.store(controller_->goal_active());
    in_.shared->goal_turn_running.store(controller_->turn_running());
    std::lock_guard guard(in_.shared->goal_phase_mutex);
    in_.shared->goal_phase = controller_->phase();
  }

  // Goal auto-approval applies only while an active goal's switch is on.
  bool goal_auto_approve() const { return controller_ && controller_->auto_approve_applies(); }

  void dispatch(AgentEvent event) {
    if (const auto* fragment = event.get_if<AgentEvent::ToolCallStreaming>()) {
      if (!fragment->call_id.empty() && fragment->name && !fragment->name->empty()) {
        call_tools_[fragment->call_id] = *fragment->name;
      }
    } else if (const auto* started = event.get_if<AgentEvent::ToolCallStarted>()) {
      call_tools_[started->call.id] = started->call.name;
    }
    event_map::MappedEvents mapped = mapper_.map(std::move(event));
    for (event_map::UiEmit& emit : mapped.emits) {
      if (emit.name == frontend_events::kAgentToolCallResult && emit.payload.is_object()) {
        auto call_id = emit.payload.find("call_id");
        if (call_id != emit.payload.end() && call_id->is_string()) {
          auto known = call_tools_.find(call_id->get<std::string>());
          if (known != call_tools_.end()) {
            emit.payload["name"] = std::move(known->second);
            call_tools_.erase(known);
            emit.payload = event_map::with_sorted_keys(std::move(emit.payload));
          }
        }
      }
      in_.emit(emit.name, std::move(emit.payload));
    }
    if (mapped.approval) handle_approval(*mapped.approval);
    if (mapped.user_input) handle_user_input(std::move(*mapped.user_input));
    if (mapped.malformed_approval) {
      respond(*mapped.malformed_approval, approval_response_value("deny"));
    }
    if (mapped.unknown_request) respond(*mapped.unknown_request, nullptr);
  }

  // Registers the call; a pending call of the same id that it replaces is answered with null,
  // which its gate reads as a denial, so that tool does not wait forever.
  void register_call(const event_map::ApprovalSignal& signal) {
    const auto& request = signal.request;
    std::optional<std::uint64_t> displaced;
    {
      std::lock_guard guard(in_.shared->approvals_mutex);
      displaced =
          in_.shared->approvals.register_call(request.call_id, signal.request_id, request.tool,
                                              shell_command_name(request.tool, request.args));
    }
    if (displaced) respond(*displaced, nullptr);
  }

  void handle_approval(const event_map::ApprovalSignal& signal) {
    const auto& request = signal.request;
    // The permission mode, then an auto-approving goal's whitelist, may grant; neither ever
    // grants a call that touches a sensitive path or a catastrophic shell target.
    const bool vetoed = must_ask_user(in_.auto_grant_guard, request.tool, request.args);
    std::optional<approval_store::ResolvedBy> granted_by;
    if (!vetoed && in_.permission_mode_test &&
        in_.permission_mode_test(request.tool, request.args)) {
      granted_by = approval_store::ResolvedBy::PermissionMode;
    } else if (!vetoed && goal_auto_approve() && in_.goal_whitelist_test &&
               in_.goal_whitelist_test(request.tool, request.args)) {
      granted_by = approval_store::ResolvedBy::GoalWhitelist;
    }
    register_call(signal);
    if (granted_by) {
      {
        std::lock_guard guard(in_.shared->approvals_mutex);
        (void)in_.shared->approvals.resolve(request.call_id, "allow", *granted_by);
      }
      respond(signal.request_id, approval_response_value("allow"));
      return;
    }
    const event_map::UiEmit phase = event_map::phase_change_event("waiting_approval");
    in_.emit(phase.name, phase.payload);
    const event_map::UiEmit card = event_map::approval_needed_event(signal);
    in_.emit(card.name, card.payload);
    if (watches_) watches_->watch({.call_id = request.call_id, .request_id = std::nullopt});
  }

  void handle_user_input(event_map::UserInputSignal signal) {
    if (signal.questions.empty()) {
      respond(signal.request_id, user_input_response_value(false, {declined_response()}));
      return;
    }
    if (!in_.interactive_user_input) {
      std::vector<UserInputResponse> declined(signal.questions.size(), declined_response());
      respond(signal.request_id, user_input_response_value(signal.batch, std::move(declined)));
      return;
    }
    {
      std::lock_guard guard(in_.shared->user_input_mutex);
      in_.shared->user_input_pending[signal.request_id] = signal.batch;
    }
    const event_map::UiEmit phase = event_map::phase_change_event("waiting_approval");
    in_.emit(phase.name, phase.payload);
    const event_map::UiEmit asked = event_map::user_input_needed_event(signal);
    in_.emit(asked.name, asked.payload);
    if (watches_) watches_->watch({.call_id = std::nullopt, .request_id = signal.request_id});
  }

  void kernel_exit() {
    const bool was_running = in_.turn_running->exchange(false);
    in_.shared->goal_active.store(false);
    in_.shared->goal_turn_running.store(false);
    watches_.reset();
    {
      std::lock_guard guard(in_.shared->approvals_mutex);
      (void)in_.shared->approvals.cancel_all(approval_store::ResolvedBy::RuntimeCancel);
    }
    if (!was_running) return;
    auto [turn, twin] = terminal_turn_id();
    in_.journal.turn_terminal(in_.session_id, turn, turn_journal::TerminalKind::Cancelled,
                              turn_journal::TerminalVia::LoopExit, twin);
    in_.emit(frontend_events::kAgentTurnCancelled, Json::object());
    const event_map::UiEmit idle = event_map::phase_change_event("idle");
    in_.emit(idle.name, idle.payload);
  }

  EventLoopInputs in_;
  event_map::SessionEventMapper mapper_;
  TurnTelemetry telemetry_;
  std::map<std::string, std::string, std::less<>> call_tools_;
  std::optional<std::string> current_turn_;
  std::optional<std::string> last_terminal_;
  std::optional<DeliveryWatches> watches_;
  struct HeldEvent {
    std::string name;
    Json payload;
  };
  // Declared before the controller, which emits into them (and so must go first).
  goal::GoalEmit goal_emit_;
  std::vector<HeldEvent> held_goal_events_;
  std::optional<goal::GoalController> controller_;
};

}  // namespace

void run_event_loop(EventLoopInputs inputs, const vintrel::CancellationToken& stop) {
  EventLoop loop(std::move(inputs));
  loop.run(stop);
}

}  // namespace kelvane::driver
