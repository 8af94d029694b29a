#include "engine/kernel/agent/turn_guards.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "engine/i18n/texts.h"
#include "engine/kernel/agent/compaction_run.h"
#include "engine/kernel/agent/job.h"
#include "engine/kernel/agent/reply.h"
#include "engine/kernel/agent/round_recovery.h"
#include "engine/kernel/agent/turn_loop.h"
#include "engine/kernel/agent/turn_waiter.h"
#include "engine/kernel/cancelled_call.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::kernel {
namespace {

// {} the round cap.
constexpr std::string_view kMaxRoundsReached = "max rounds ({}) reached";
// {} the continuation limit.
constexpr std::string_view kMaxContinuationsReached =
    "max offer_continuation continuations ({}) reached";
// {} the number of identical rounds.
constexpr std::string_view kRepeatLoopStopped =
    "stopped: the model repeated the same tool-call pattern for {} consecutive rounds";
// {} the stop threshold.
constexpr std::string_view kToolLoopStopped =
    "Stopped: the model repeated the same action {} times with no new result and did not change "
    "course — it looks stuck (for example an edit that keeps failing the same way). Send a new "
    "message to continue: rephrase the request, or give a concrete hint.";
// {} the warn threshold.
constexpr std::string_view kToolLoopWarning =
    "[Tool-loop guard] The same tool call or read-only batch has returned the same result(s) {} "
    "times. Do not repeat it unchanged. Reassess the task, use a different action, or explain why "
    "no further progress is possible. If repetition is intentional, make the progress observable "
    "instead of issuing the identical call again.";
constexpr std::string_view kRepeatNudge =
    "You have issued the SAME tool call with the SAME arguments several rounds in a row. Stop "
    "repeating it and change your approach. If you are trying to ask the user something, do not "
    "print it with a shell command; end your turn with a plain-text question, or use a "
    "request-user-input tool when available. If the task is done, reply with a short summary and "
    "no tool calls. If you are blocked, explain what you need.";
constexpr std::string_view kOutputLimitHit =
    "Output limit hit — your last response was cut off before finishing. If the task is already "
    "complete, reply with a short summary and stop (no tool calls). Otherwise resume where you "
    "left off, writing the remaining content INCREMENTALLY to a file (append the next section "
    "with edit_file) rather than re-emitting it all in one response.";
constexpr i18n::UiText kOutputLimitNotice{i18n::TextKey::OutputLimitNotice};

constexpr std::string_view kRoundCapCheckpoint = "round_cap_checkpoint";
constexpr std::string_view kOutputTruncationCheckpoint = "output_truncation_checkpoint";

// The repeat guard nudges the model at this many identical rounds and stops it at the second.
constexpr std::uint32_t kRepeatNudgeAt = 3;
constexpr std::uint32_t kRepeatStopAt = 6;
// A tool-loop state that has seen this many repeats is already handling the loop.
constexpr std::uint32_t kToolLoopEngagedAt = 2;
// Replies shorter than this are too short to tell a restart from a continuation.
constexpr std::size_t kRedumpMinChars = 64;
constexpr std::size_t kRedumpCompareChars = 400;

// Asks the host at a checkpoint. Outer none: the command channel closed meanwhile. A missing or
// cancelled answer is null.
std::optional<json::Json> ask_host(Turn& turn, std::string_view kind, json::Json payload) {
  Requester requester = turn.agent.requests.requester();
  // The host answers through a command, which the session thread serves while it waits here.
  Job<json::Json> job("vintrel-checkpoint", turn.cancel,
                      [requester = std::move(requester), kind = std::string(kind),
                       payload = std::move(payload)](const CancellationToken& cancel) {
                        return requester.request(kind, payload, cancel);
                      });
  if (turn.waiter.wait(&job, std::nullopt, WaitOrder::IgnoreCancel) == Wake::Dropped) {
    return std::nullopt;
  }
  return job.take().value_or(json::Json());
}

bool says_continue(const json::Json& answer) {
  if (!answer.is_object()) return false;
  const auto found = answer.find("continue");
  return found != answer.end() && found->is_boolean() && found->get<bool>();
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - a;
  return b > room ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// The end of a turn whose last reply asked for nothing more.
TurnStep finish_stopped(Turn& turn) {
  if (turn.safe_continuations > 0) {
    turn.emit(AgentEvent::StreamRecovery{turn.safe_continuations, kMaxSafeContinuations, true});
  }
  return TurnStep::finish(StopReason::Stopped);
}

// A cut reply that is not continued automatically: the host decides at a checkpoint, or the user
// is told and the turn ends. None: the host lets the turn go on.
std::optional<TurnStep> stop_after_cut(Turn& turn) {
  if (!turn.settings().host_checkpoints) {
    turn.emit(AgentEvent::Warning{std::string(kOutputLimitNotice)});
    return finish_stopped(turn);
  }
  json::Json payload = json::Json::object();
  payload["attempts"] = turn.output_limit_continuations;
  payload["max_attempts"] = kMaxOutputLimitContinuations;
  const std::optional<json::Json> answer =
      ask_host(turn, kOutputTruncationCheckpoint, std::move(payload));
  if (!answer) return TurnStep::drop();
  if (turn.cancel.is_cancelled()) return TurnStep::cancel();
  if (says_continue(*answer)) return std::nullopt;
  return finish_stopped(turn);
}

TurnStep continue_after_cut(Turn& turn) {
  maybe_compact(turn);
  turn.conversation.push(Message::synthetic_user(std::string(kOutputLimitHit)));
  return TurnStep::next_round();
}

}  // namespace

std::string_view output_limit_notice() {
  return kOutputLimitNotice;
}

std::string round_tool_signature(std::span<const ToolCall> calls) {
  std::vector<std::string> parts;
  parts.reserve(calls.size());
  for (const ToolCall& call : calls) {
    std::string part = call.name;
    part += '\0';
    part += call.arguments;
    parts.push_back(std::move(part));
  }
  std::sort(parts.begin(), parts.end());
  std::string signature;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) signature += '\x01';
    signature += parts[i];
  }
  return signature;
}

bool truncation_is_redump(std::string_view previous, std::string_view next) {
  previous = utf8::trim_start(previous);
  next = utf8::trim_start(next);
  if (utf8::char_count(previous) < kRedumpMinChars || utf8::char_count(next) < kRedumpMinChars) {
    return false;
  }
  return utf8::take_chars(previous, kRedumpCompareChars) ==
         utf8::take_chars(next, kRedumpCompareChars);
}

std::optional<TurnStep> on_round_cap(Turn& turn) {
  const std::uint32_t cap = *turn.round_cap;
  const Agent& settings = turn.settings();
  if (!settings.host_checkpoints) {
    return fail_turn(turn, text::fill_text(kMaxRoundsReached, {std::to_string(cap)}),
                     StopReason::MaxRounds);
  }
  const std::uint32_t base = settings.max_rounds.value_or(cap);
  json::Json payload = json::Json::object();
  payload["round"] = turn.round - 1;
  payload["cap"] = cap;
  payload["base"] = base;
  const std::optional<json::Json> answer = ask_host(turn, kRoundCapCheckpoint, std::move(payload));
  if (!answer) return TurnStep::drop();
  if (turn.cancel.is_cancelled()) return TurnStep::cancel();
  // The host was asked instead of being told: declining is no error.
  if (!says_continue(*answer)) return TurnStep::finish(StopReason::MaxRounds);
  turn.round_cap = saturating_add(cap, base);
  return std::nullopt;
}

namespace {

// The guards after a tool batch, given whether steering input waits.
TurnStep guard_tool_batch(Turn& turn, const std::string& signature,
                          std::vector<ToolLoopCallFingerprint> fingerprints,
                          bool steering_waiting) {
  if (turn.tool_loop != nullptr) {
    if (steering_waiting || fingerprints.empty()) {
      turn.tool_loop->reset();
    } else {
      switch (turn.tool_loop->observe(std::move(fingerprints))) {
      case ToolLoopVerdict::Stop:
        turn.emit(AgentEvent::Warning{
            text::fill_text(kToolLoopStopped, {std::to_string(turn.tool_loop->stop_at)})});
        return TurnStep::finish(StopReason::ToolLoopDetected);
      case ToolLoopVerdict::Warn:
        turn.conversation.push(Message::synthetic_user(
            text::fill_text(kToolLoopWarning, {std::to_string(turn.tool_loop->warn_at)})));
        break;
      case ToolLoopVerdict::Continue: break;
      }
    }
  }

  RepeatGuard& guard = turn.repeat_guard;
  if (steering_waiting) {
    guard.reset();
    return TurnStep::next_round();
  }
  if (!guard.signature || *guard.signature != signature) {
    guard.signature = signature;
    guard.count = 1;
    guard.nudge_given = false;
    return TurnStep::next_round();
  }
  if (guard.count < std::numeric_limits<std::uint32_t>::max()) ++guard.count;
  // The tool-loop guard has the repetition in hand already; two voices would only confuse.
  const bool tool_loop_engaged =
      turn.tool_loop != nullptr && turn.tool_loop->repeat_count >= kToolLoopEngagedAt;
  if (tool_loop_engaged) return TurnStep::next_round();
  if (guard.count >= kRepeatStopAt) {
    return fail_turn(turn, text::fill_text(kRepeatLoopStopped, {std::to_string(guard.count)}),
                     StopReason::RepeatLoop);
  }
  if (guard.count >= kRepeatNudgeAt && !guard.nudge_given) {
    guard.nudge_given = true;
    turn.conversation.push(Message::synthetic_user(std::string(kRepeatNudge)));
  }
  return TurnStep::next_round();
}

}  // namespace

TurnStep after_tool_batch(Turn& turn, const std::string& signature,
                          std::vector<ToolLoopCallFingerprint> fingerprints,
                          bool cut_by_output_limit) {
  // Counted only: the input itself is taken when the next round starts.
  const bool steering_waiting = turn.steering->size() > 0;
  const TurnStep step =
      guard_tool_batch(turn, signature, std::move(fingerprints), steering_waiting);
  if (step.kind != TurnStep::Kind::NextRound || !cut_by_output_limit || steering_waiting) {
    return step;
  }
  // The calls of a cut reply were answered without running, and the answers tell the model to
  // split its work: that next round is an automatic continuation like any other. Left uncounted,
  // a model that keeps writing one oversized call would go round until the round cap, and without
  // one for ever.
  if (turn.output_limit_continuations < kMaxOutputLimitContinuations) {
    ++turn.output_limit_continuations;
    turn.emit(AgentEvent::OutputLimitContinued{turn.output_limit_continuations,
                                               kMaxOutputLimitContinuations});
    return step;
  }
  if (std::optional<TurnStep> stop = stop_after_cut(turn)) return *stop;
  // The calls' answers already say what went wrong and how to go on.
  return step;
}

TurnStep after_reply_without_calls(Turn& turn, std::string_view text, bool cut_by_output_limit) {
  if (turn.tool_loop != nullptr) turn.tool_loop->reset();
  turn.repeat_guard.reset();
  // The user's message waiting in the queue is answered in another round of this turn.
  if (turn.steering->size() > 0) return TurnStep::next_round();

  if (cut_by_output_limit && turn.output_limit_continuations < kMaxOutputLimitContinuations &&
      !(turn.previous_cut_text && truncation_is_redump(*turn.previous_cut_text, text))) {
    ++turn.output_limit_continuations;
    turn.previous_cut_text = std::string(text);
    turn.emit(AgentEvent::OutputLimitContinued{turn.output_limit_continuations,
                                               kMaxOutputLimitContinuations});
    return continue_after_cut(turn);
  }

  if (std::optional<TypedContinuation> offered =
          turn.hooks().offer_typed_continuation(turn.conversation)) {
    const std::optional<std::uint32_t> limit = turn.settings().max_continuations;
    if (limit && turn.continuations_used >= *limit) {
      return fail_turn(turn, text::fill_text(kMaxContinuationsReached, {std::to_string(*limit)}),
                       StopReason::MaxContinuations);
    }
    ++turn.continuations_used;
    maybe_compact(turn);
    turn.round_mode = offered->mode;
    turn.conversation.push(Message::synthetic_user(std::move(offered->prompt)));
    return TurnStep::next_round();
  }

  if (cut_by_output_limit) {
    if (std::optional<TurnStep> stop = stop_after_cut(turn)) return *stop;
    return continue_after_cut(turn);
  }
  return finish_stopped(turn);
}

void cancel_turn(Turn& turn) {
  std::vector<Message>& messages = turn.conversation.messages;
  const std::size_t start = std::min(turn.cut_point, messages.size());
  const bool produced = std::any_of(
      messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end(),
      [](const Message& m) { return m.role == Role::Assistant || m.role == Role::Tool; });
  // A cancel that keeps the turn (a pause that resumes later) cuts nothing back, not even a
  // prompt nothing answered yet.
  const bool kept = turn.keep_turn && turn.keep_turn->load();
  if (!kept && (!produced || !turn.settings().keep_partial_on_cancel)) {
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end());
  } else {
    close_unanswered_calls(turn.conversation, kCancelledCallResult);
  }
  if (!turn.abandon->load()) turn.conversation.push(Message::user_interruption());
  turn.emit(AgentEvent::TurnCancelled{});
  finish_turn(turn, StopReason::Cancelled);
}

}  // namespace vintrel::kernel
