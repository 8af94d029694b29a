#include "engine/kernel/agent/one_shot.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace vintrel::kernel {
namespace {

// {} the join's description.
constexpr std::string_view kTaskPanicked = "agent task panicked: {}";
constexpr std::string_view kTaskCancelled = "agent task cancelled or aborted: {}";
constexpr std::string_view kNoTurnComplete = "agent task ended without a TurnComplete event";
// {} the limit in whole seconds.
constexpr std::string_view kTimedOut = "agent run exceeded its time limit of {} s";
// {} the run's failure, then the earlier error.
constexpr std::string_view kWithPreviousError = "{}; previous error: {}";
constexpr std::string_view kInternalErrorCode = "internal_error";
constexpr std::string_view kTimeoutCode = "timeout";

constexpr std::string_view kAllow = "allow";
constexpr std::string_view kDeny = "deny";

void take_error(Outcome& outcome, const AgentEvent::Error& error) {
  outcome.error = error.message;
  outcome.code = error.code;
  outcome.http_status = error.http_status;
  outcome.retryable = error.retryable;
}

// The outcome of a run that ended abnormally: `failure` first, an earlier error after it.
Outcome failed_run(Outcome outcome, std::string failure, StopReason reason, std::string_view code) {
  outcome.stop_reason = reason;
  if (!outcome.error || outcome.error->empty()) {
    outcome.error = std::move(failure);
  } else {
    outcome.error = text::fill_text(kWithPreviousError, {failure, *outcome.error});
  }
  outcome.code = std::string(code);
  outcome.http_status.reset();
  outcome.retryable.reset();
  return outcome;
}

}  // namespace

json::Json AutoRespond::decide(std::string_view, const json::Json&) const {
  return json::Json{{"decision", policy_ == Allow ? kAllow : kDeny}};
}

Outcome finish_one_shot(Outcome outcome, bool turn_completed, const AgentJoin& join) {
  std::string failure;
  if (join.kind == AgentJoin::Kind::Panicked) {
    failure = text::fill_text(kTaskPanicked, {join.description});
  } else if (join.kind == AgentJoin::Kind::Cancelled) {
    failure = text::fill_text(kTaskCancelled, {join.description});
  } else if (turn_completed) {
    return outcome;
  } else {
    failure = std::string(kNoTurnComplete);
  }
  return failed_run(std::move(outcome), std::move(failure), StopReason::InternalError,
                    kInternalErrorCode);
}

Outcome finish_timed_out_one_shot(Outcome outcome, Duration time_limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
  return failed_run(std::move(outcome), text::fill_text(kTimedOut, {std::to_string(seconds)}),
                    StopReason::Timeout, kTimeoutCode);
}

Outcome Agent::run_to_completion(std::string_view prompt, AutoRespond policy,
                                 std::optional<Duration> time_limit) && {
  // Kept here: the agent, and with it its own reference, moves to the session thread.
  const std::shared_ptr<const Clock> timer = clock;
  const std::optional<TimePoint> deadline =
      time_limit ? std::optional<TimePoint>(timer->now() + *time_limit) : std::nullopt;
  AgentHandle handle = std::move(*this).spawn();
  (void)handle.commands.send(AgentCommand::SendMessage{std::string(prompt), {}});

  Outcome outcome;
  bool completed = false;
  bool timed_out = false;
  while (!completed) {
    // Queued events come first; once the session's thread is done and nothing is left, or the
    // channel is closed, there is nothing more to read.
    auto received = deadline ? handle.events.receive_until(*timer, *deadline, handle.ended())
                             : handle.events.receive(handle.ended());
    if (!received) {
      timed_out = received.error() == RecvError::TimedOut;
      break;
    }
    AgentEvent event = std::move(received).value();
    if (auto* text = event.get_if<AgentEvent::TextDelta>()) {
      outcome.text += text->text;
    } else if (auto* result = event.get_if<AgentEvent::ToolCallResult>()) {
      outcome.tool_results.push_back(std::move(result->result));
    } else if (auto* stop = event.get_if<AgentEvent::PolicyStop>()) {
      outcome.policy_notice = PolicyNotice{std::move(stop->notice), stop->value};
    } else if (auto* request = event.get_if<AgentEvent::Request>()) {
      (void)handle.commands.send(AgentCommand::Respond{
          request->request_id, policy.decide(request->kind, *request->payload)});
    } else if (auto* error = event.get_if<AgentEvent::Error>()) {
      take_error(outcome, *error);
    } else if (auto* done = event.get_if<AgentEvent::TurnComplete>()) {
      outcome.stop_reason = done->stop_reason;
      completed = true;
      (void)handle.commands.send(AgentCommand::Shutdown{});
    }
  }
  // A shutdown ends a running turn at once: its tool calls are cancelled and its pending host
  // requests answered with null, so the join below waits only for them to return.
  if (timed_out) (void)handle.commands.send(AgentCommand::Shutdown{});
  const AgentJoin join = handle.join();
  if (timed_out) return finish_timed_out_one_shot(std::move(outcome), *time_limit);
  return finish_one_shot(std::move(outcome), completed, join);
}

}  // namespace vintrel::kernel
