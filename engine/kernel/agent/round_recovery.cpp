/*
 * Decides how a turn goes on after a round failed to open, broke off, went silent or came back
 * empty. Each handler returns a `TurnStep` that retries the round, starts a new one from the saved
 * progress, or finishes the turn. The limits rest on counters and on `retry_wait_spent`, all kept
 * in `Turn` and raised before the wait they pay for, so an interrupted wait is counted too. Status
 * 429 takes a path of its own, limited by a count of waits and not by the retry budget. Partial
 * output is stored before a continuation prompt or a final error follows it.
 */
#include "engine/kernel/agent/round_recovery.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "engine/i18n/texts.h"
#include "engine/kernel/agent/compaction_run.h"
#include "engine/kernel/agent/turn_waiter.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::kernel {
namespace {

// {} the estimate in thousands of tokens, then the window in thousands.
constexpr i18n::UiText kOverWindowAdvisory{i18n::TextKey::OverWindowAdvisory};
// {} the number of empty replies (then, for the last one, the estimate and the window in
// thousands of tokens).
constexpr i18n::UiText kEmptyUnparsable{i18n::TextKey::EmptyRepliesUnparsable};
constexpr i18n::UiText kEmptyNotWindow{i18n::TextKey::EmptyRepliesNotWindow};
// Used when the turn already gave the over-window advisory, so the figures are not passed again.
constexpr i18n::UiText kEmptyNearWindowAdvised{i18n::TextKey::EmptyRepliesNearWindowAdvised};
constexpr i18n::UiText kEmptyNearWindow{i18n::TextKey::EmptyRepliesNearWindow};

constexpr std::string_view kTimeoutAfterSafeContinuation =
    "stream timed out again after one safe continuation; current progress was preserved; send "
    "'continue' to resume";
constexpr std::string_view kTimeoutAfterPartial =
    "stream timeout after partial response; to avoid duplicate output or tool execution, the "
    "request was not replayed; partial response preserved";
constexpr std::string_view kTimeoutBeforeOutput = "stream timeout after automatic reconnects";
constexpr std::string_view kRecoveryPrompt =
    "[The previous assistant stream was interrupted. The preserved assistant messages and paired "
    "tool results above are authoritative. Continue from that saved progress. Do not repeat "
    "completed tool calls or restart the task.]";
// {} the round, then the overflow compactions so far.
constexpr std::string_view kOverflowCompacting =
    "context overflow on round {} (attempt {}); compacting and retrying";
// {} the wait in seconds, the empty retries, then their limit.
constexpr i18n::UiText kEmptyRetryUnparsable{i18n::TextKey::EmptyReplyRetryUnparsable};
constexpr i18n::UiText kEmptyRetry{i18n::TextKey::EmptyReplyRetry};

constexpr i18n::UiText kReasonUnavailable{i18n::TextKey::RetryReasonUnavailable};
constexpr i18n::UiText kReasonRateLimited{i18n::TextKey::RetryReasonRateLimited};
constexpr i18n::UiText kReasonTimeout{i18n::TextKey::RetryReasonTimeout};
constexpr i18n::UiText kReasonNetwork{i18n::TextKey::RetryReasonNetwork};

constexpr std::string_view kStreamIdleTimeoutCode = "stream_idle_timeout";
constexpr std::string_view kStreamInterruptedCode = "stream_transport_interrupted";
constexpr std::string_view kOpenTimeoutCode = "open_timeout";
// Lower case, because it is looked up in a lowered message; the trailing space makes the digits
// follow at once.
constexpr std::string_view kTryAgainIn = "try again in ";

// Codes and phrases of a quota or balance that is spent: waiting does not help.
constexpr std::string_view kTerminalCodes[] = {"1113", "payment_required", "insufficient_quota",
                                               "insufficient_balance",
                                               "billing_hard_limit_reached"};
// The ASCII phrases must stay lower case, since the message is lowered before the search. The
// others are matched byte for byte.
constexpr std::string_view kTerminalPhrases[] = {"insufficient quota", "insufficient balance",
                                                 "billing hard limit", "payment required",
                                                 "credit balance",     "余额不足",
                                                 "无可用资源包",       "请充值"};

constexpr std::uint16_t kTooManyRequests = 429;
constexpr std::uint16_t kUnavailableStatuses[] = {500, 502, 503, 504, 529};

// Caps only the provider's hint in `round_retry_delay`; waits for a rate limit are not held to it.
constexpr Duration kMaxRetryAfter = std::chrono::seconds(60);
constexpr std::uint32_t kRetryBackoffBaseSecs = 3;
// Keeps the shift in `round_retry_delay` far below 64 bits, where it would be undefined, however
// many retries are configured.
constexpr std::uint32_t kMaxRetryDoublings = 20;
constexpr Duration kMaxRetryBackoff = std::chrono::seconds(30);
constexpr Duration kIdleRetryBase = std::chrono::milliseconds(200);
// A first rate limit without a retry-after is often a burst: a short, silent pause first.
constexpr Duration kFirstRateLimitPause = std::chrono::seconds(1);

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Fractions are dropped and negative durations become 0: 1900 ms is 1 and 200 ms is 0, so a short
// pause is reported as 0 seconds.
std::uint64_t whole_secs(Duration duration) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(duration).count(), 0));
}

// `on_error`, then an Error event carrying the provider's fields, then the finishing step.
TurnStep fail_with_provider_error(Turn& turn, ProviderError error, StopReason reason) {
  // The hook has to read the message before the event below moves it away.
  turn.hooks().on_error(error.message);
  turn.emit(AgentEvent::Error{std::move(error.message), std::move(error.code), error.http_status,
                              /*in_turn=*/true, error.retryable});
  return TurnStep::finish(reason);
}

void persist_partial(Turn& turn, const ReplyAccumulator& reply) {
  RunningAgent::persist_partial_assistant(turn.conversation, reply.text, reply.reasoning,
                                          reply.reasoning_blocks, reply.tool_calls, reply.hidden);
}

// A budget spent exactly to its end counts as gone, and a budget of zero rules out even the first
// retry that asks here.
bool budget_left(const Turn& turn) {
  return turn.retry_wait_spent < turn.settings().retry_budget;
}

std::uint64_t budget_left_secs(const Turn& turn) {
  return budget_left(turn) ? whole_secs(turn.settings().retry_budget - turn.retry_wait_spent) : 0;
}

// Waits `delay` on the agent's clock; cancellation wins over a timer that fired at the same
// moment. None: the wait ran out.
std::optional<TurnStep> wait_out(Turn& turn, Duration delay) {
  const TimePoint deadline = turn.agent.clock().now() + delay;
  switch (turn.waiter.wait(nullptr, deadline, WaitOrder::CancelFirst)) {
  case Wake::Cancelled: return TurnStep::cancel();
  case Wake::Dropped: return TurnStep::drop();
  // `Ready` is treated like the deadline: nothing interrupted the turn, so the caller goes on.
  case Wake::TimedOut:
  case Wake::Ready: break;
  }
  return std::nullopt;
}

TurnStep wait_then_retry(Turn& turn, Duration delay) {
  // A cancelled or dropped wait must return its own step; retrying here would reopen the stream
  // for a turn that is ending.
  if (std::optional<TurnStep> interrupted = wait_out(turn, delay)) return *interrupted;
  return TurnStep::retry_round();
}

// The delay the budget allows, counted as spent. Only called while some budget is left.
Duration draw_on_budget(Turn& turn, Duration delay) {
  // Charges the shortened delay, not the requested one, so the spending recorded here never passes
  // the budget.
  const Duration used = clamp_to_budget(delay, turn.retry_wait_spent, turn.settings().retry_budget)
                            .value_or(Duration::zero());
  turn.retry_wait_spent += used;
  return used;
}

// The one continuation per turn after an interrupted stream: the model is told to go on from
// what was preserved, and confirmed tool results of the last batch are replayed rather than run
// again if it asks for them once more.
TurnStep safe_continuation(Turn& turn) {
  // Callers store the partial reply before coming here, because the prompt pushed below refers to
  // the messages above it.
  turn.replay_confirmed = turn.last_batch_confirmed;
  ++turn.safe_continuations;
  turn.emit(AgentEvent::StreamRecovery{turn.safe_continuations, kMaxSafeContinuations, false});
  turn.conversation.push(Message::synthetic_user(std::string(kRecoveryPrompt)));
  // The new round gets its idle retries back, but `round_retries` and the time already spent stay
  // as they are, so the budget still bounds the whole turn.
  turn.idle_retries = 0;
  // The continuation is a round of its own: the round number is not taken back.
  return TurnStep::next_round();
}

// `reply` is null when the stream never opened; otherwise it holds what arrived before the limit
// struck.
TurnStep rate_limited(Turn& turn, const ProviderError& error, const ReplyAccumulator* reply) {
  // The pause carries the number this wait would have, hence the + 1; the counter itself is raised
  // only once the turn is really going to wait.
  const RateLimitPause pause{effective_retry_after(error), error.http_status,
                             turn.rate_limit_waits + 1, is_terminal_rate_limit(error)};
  std::optional<std::string> server_message = rate_limit_server_message(error);
  const WallTime now = turn.agent.clock().wall_now();
  std::optional<RateLimitDecision> decided;
  // A spent quota is not the hooks' to wait out.
  if (!pause.terminal) decided = turn.hooks().on_rate_limit(pause);
  // A decision from the hooks goes before the one derived from the hint. `wait` and `stop` point
  // into this object, and the code below the `stop` branch relies on a decision being one or the
  // other.
  const RateLimitDecision decision =
      decided ? std::move(*decided) : RateLimitDecision::from_hint(pause, now);
  const auto* wait = decision.get_if<RateLimitDecision::Wait>();
  const auto* stop = decision.get_if<RateLimitDecision::Stop>();

  // Resuming after partial output could repeat what the user has already seen, or a tool call.
  if (reply != nullptr && reply->output_seen) {
    persist_partial(turn, *reply);
    AgentEvent::RateLimited event{std::nullopt, {}, {}, std::move(server_message), false};
    // The turn ends here even when the decision was to wait; the seconds only tell the user when
    // trying again makes sense.
    if (wait != nullptr) event.secs_until_reset = wait->secs;
    if (stop != nullptr) {
      event.secs_until_reset = stop->secs_until_reset;
      event.reset_at_display = stop->reset_at_display;
      event.reset_label = stop->reset_label;
    }
    turn.emit(std::move(event));
    return TurnStep::finish(StopReason::RateLimited);
  }
  if (stop != nullptr) {
    turn.emit(AgentEvent::RateLimited{stop->secs_until_reset, stop->reset_at_display,
                                      stop->reset_label, std::move(server_message), false});
    return TurnStep::finish(StopReason::RateLimited);
  }

  ++turn.rate_limit_waits;
  // The counter was raised just above, so exactly `kMaxRateLimitWaits` waits are possible and the
  // next rate limit finishes the turn.
  if (turn.rate_limit_waits > kMaxRateLimitWaits) {
    turn.emit(AgentEvent::RateLimited{std::nullopt, {}, {}, std::move(server_message), false});
    return TurnStep::finish(StopReason::RateLimited);
  }
  Duration delay = std::chrono::seconds(wait->secs);
  // Only the first limit without a hint gets the short pause and no event. Later ones, and those
  // with a hint or a spent quota, wait the decided seconds and announce them.
  if (turn.rate_limit_waits == 1 && !pause.retry_after && !pause.terminal) {
    delay = kFirstRateLimitPause;
  } else {
    turn.emit(AgentEvent::RateLimited{wait->secs, {}, {}, std::nullopt, true});
  }
  if (std::optional<TurnStep> interrupted = wait_out(turn, delay)) return *interrupted;
  // After the wait the round has its full count of ordinary retries again. The waiting time is not
  // charged to `retry_wait_spent`.
  turn.round_retries = 0;
  return TurnStep::retry_round();
}

TurnStep end_with_timeout(Turn& turn, bool output_seen) {
  std::string_view message = kTimeoutBeforeOutput;
  // Checked before `output_seen`, so a turn that used its continuation says so whether or not the
  // last stream produced anything.
  if (turn.safe_continuations > 0) {
    message = kTimeoutAfterSafeContinuation;
  } else if (output_seen) {
    message = kTimeoutAfterPartial;
  }
  return fail_turn(turn, std::string(message), StopReason::Timeout);
}

}  // namespace

std::optional<std::string> over_window_advisory(std::uint64_t estimate, std::uint32_t window,
                                                std::uint64_t usable_budget) {
  // An estimate equal to the usable budget already earns the advisory. A window of 0 never does,
  // as there is nothing to compare with.
  if (window == 0 || estimate < usable_budget) return std::nullopt;
  return text::fill_text(kOverWindowAdvisory,
                         {std::to_string(estimate / 1000), std::to_string(window / 1000)});
}

std::string empty_exhaustion_message(bool unparsable, std::uint64_t estimate, std::uint32_t window,
                                     std::uint32_t limit, bool advisory_given) {
  const std::string count = std::to_string(limit);
  // Undecodable chunks explain the empty replies by themselves, so the size of the request is not
  // looked at.
  if (unparsable) return text::fill_text(kEmptyUnparsable, {count});
  // Tests for nine tenths of the window in whole numbers: with a window of 200000, an estimate of
  // 179999 is below the line and 180000 is not. The cast keeps a large window times 9 from
  // overflowing 32 bits.
  if (window == 0 || estimate * 10 < static_cast<std::uint64_t>(window) * 9) {
    return text::fill_text(kEmptyNotWindow, {count});
  }
  if (advisory_given) return text::fill_text(kEmptyNearWindowAdvised, {count});
  return text::fill_text(kEmptyNearWindow,
                         {count, std::to_string(estimate / 1000), std::to_string(window / 1000)});
}

std::string retry_reason(const ProviderError& error) {
  // The status decides before the wording: a 503 whose message mentions a timeout is still
  // reported as unavailable. A status in neither group falls through to the message.
  if (error.http_status) {
    const std::uint16_t status = *error.http_status;
    if (std::find(std::begin(kUnavailableStatuses), std::end(kUnavailableStatuses), status) !=
        std::end(kUnavailableStatuses)) {
      return std::string(kReasonUnavailable);
    }
    if (status == kTooManyRequests) return std::string(kReasonRateLimited);
  }
  const std::string message = text::ascii_lower(error.message);
  // Comparing an absent code with a string is simply false, so no separate check is needed.
  if (error.code == kOpenTimeoutCode || contains(message, "timeout") ||
      contains(message, "timed out")) {
    return std::string(kReasonTimeout);
  }
  return std::string(kReasonNetwork);
}

std::optional<std::uint64_t> effective_retry_after(const ProviderError& error) {
  // The provider's own field wins, even when it is 0; the message is searched only without it.
  if (error.retry_after) return error.retry_after;
  const std::string message = text::ascii_lower(error.message);
  const std::size_t at = message.find(kTryAgainIn);
  if (at == std::string::npos) return std::nullopt;
  const char* first = message.data() + at + kTryAgainIn.size();
  const char* last = message.data() + message.size();
  std::uint64_t secs = 0;
  // "Try again in 20s" gives 20 and "try again in 1.5s" gives 1. Text without a digit right after
  // the phrase, or a number too large for 64 bits, gives none.
  const auto [end, failure] = std::from_chars(first, last, secs);
  // from_chars takes no sign, so the run it read is exactly the ASCII digits.
  if (failure != std::errc() || end == first) return std::nullopt;
  return secs;
}

bool is_terminal_rate_limit(const ProviderError& error) {
  if (error.code) {
    const std::string code = text::ascii_lower(*error.code);
    for (std::string_view terminal : kTerminalCodes) {
      // Codes must match whole, unlike the phrases below, so a longer code that merely contains
      // one of them is not taken for a spent quota.
      if (code == terminal) return true;
    }
  }
  const std::string message = text::ascii_lower(error.message);
  return std::any_of(std::begin(kTerminalPhrases), std::end(kTerminalPhrases),
                     [&](std::string_view phrase) { return contains(message, phrase); });
}

std::optional<std::string> rate_limit_server_message(const ProviderError& error) {
  // Cuts the status off the front: "HTTP 429: slow down" becomes "slow down". An error without a
  // status is treated as a 429, and a prefix with a different number stays.
  const std::string prefix =
      "HTTP " + std::to_string(error.http_status.value_or(kTooManyRequests)) + ": ";
  std::string_view message = error.message;
  if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
  message = utf8::trim(message);
  // None rather than a blank string, so the event carries a message only when there is something
  // to read.
  if (message.empty()) return std::nullopt;
  return std::string(message);
}

std::optional<Duration> clamp_to_budget(Duration delay, Duration spent, Duration budget) {
  if (spent >= budget) return std::nullopt;
  // With 55 s spent of a 60 s budget, a delay of 12 s is cut to 5 s. None is kept for a budget
  // that is used up, which differs from a delay of zero.
  return std::min(delay, budget - spent);
}

Duration round_retry_delay(const ProviderError& error, std::uint32_t retries_before) {
  if (error.retry_after) {
    // A hint of 0 still waits 1 s, so the provider is not called again at once, and a hint of 300
    // is cut to 60. The hint replaces the backoff, so it does not grow with the retries.
    const std::uint64_t secs = std::max<std::uint64_t>(*error.retry_after, 1);
    const std::uint64_t max_secs = whole_secs(kMaxRetryAfter);
    return std::chrono::seconds(std::min(secs, max_secs));
  }
  // Without a hint the delays run 3, 6, 12 and 24 s, and from the fifth retry on they stay at 30
  // s.
  const std::uint64_t secs = std::uint64_t{kRetryBackoffBaseSecs}
                             << std::min(retries_before, kMaxRetryDoublings);
  return std::min<Duration>(std::chrono::seconds(secs), kMaxRetryBackoff);
}

TurnStep on_open_failed(Turn& turn, ProviderError error) {
  // Overflow is handled first because resending the same context would not help. Once the
  // compactions are used up, the error goes through the ordinary checks below.
  if (error.is_context_overflow() && turn.overflow_compactions < kMaxOverflowCompactions) {
    turn.emit(AgentEvent::Warning{
        text::fill_text(kOverflowCompacting,
                        {std::to_string(turn.round), std::to_string(turn.overflow_compactions)})});
    (void)compact_in_turn(
        turn, CompactionTrigger::Overflow{static_cast<std::uint8_t>(turn.overflow_compactions)});
    // Raised after the compaction, so the warning and the trigger both carry the number of earlier
    // attempts, 0 the first time. The result of the compaction is ignored; this counter is what
    // ends the loop.
    ++turn.overflow_compactions;
    return TurnStep::retry_round();
  }
  if (error.http_status == kTooManyRequests) return rate_limited(turn, error, nullptr);

  const Agent& settings = turn.settings();
  // An error is retried only while it is marked retryable and both limits, the count and the time,
  // have room. Otherwise it ends the turn.
  if (error.retryable && turn.round_retries < settings.max_round_retries && budget_left(turn)) {
    const std::uint32_t retries_before = turn.round_retries++;
    // Read before the delay is drawn, so the event shows the budget as it stood before this wait.
    const std::uint64_t left_secs = budget_left_secs(turn);
    const Duration delay = draw_on_budget(turn, round_retry_delay(error, retries_before));
    const std::string reason = retry_reason(error);
    const std::uint64_t secs = whole_secs(delay);
    turn.emit(
        AgentEvent::RetryScheduled{reason, secs, turn.round_retries, settings.max_round_retries});
    // Adds the attempts the error reports, at least one, to the retries of this turn: a first
    // round retry after 3 reported attempts gives 0 + 1 + 3 = 4.
    const std::uint32_t attempt =
        turn.idle_retries + turn.round_retries + std::max<std::uint32_t>(error.attempts, 1);
    turn.emit(AgentEvent::RoundRetrying{attempt, reason, secs, left_secs});
    return wait_then_retry(turn, delay);
  }
  return fail_with_provider_error(turn, std::move(error), StopReason::ProviderError);
}

TurnStep on_stream_error(Turn& turn, const ReplyAccumulator& reply, ProviderError error) {
  // A 429 inside a stream is settled before any partial text is stored here, because
  // `rate_limited` stores it itself; doing both would append it twice.
  if (error.http_status == kTooManyRequests) return rate_limited(turn, error, &reply);

  // Continuing is safe only where nothing could run twice: the break was the transport's, and
  // the model was writing text (or the last batch's results are confirmed), not calling tools.
  const bool recoverable =
      (error.code == kStreamIdleTimeoutCode || error.code == kStreamInterruptedCode) &&
      !error.http_status && (!utf8::trim(reply.text).empty() || turn.last_batch_confirmed) &&
      !reply.tool_call_seen && turn.safe_continuations < kMaxSafeContinuations;
  // Stored whether or not the turn can continue, so a failing turn keeps its progress too, and
  // before the continuation prompt is pushed.
  if (reply.output_seen) persist_partial(turn, reply);
  if (recoverable) return safe_continuation(turn);
  const StopReason reason =
      error.code == kStreamIdleTimeoutCode ? StopReason::Timeout : StopReason::ProviderError;
  return fail_with_provider_error(turn, std::move(error), reason);
}

TurnStep on_idle_timeout(Turn& turn, const ReplyAccumulator& reply, Duration limit) {
  // The silence itself counts as waiting. A long limit can therefore use up the budget alone, and
  // then no retry follows below.
  turn.retry_wait_spent += limit;
  if (reply.output_seen) {
    const std::size_t before = turn.conversation.messages.size();
    persist_partial(turn, reply);
    // Output may have been nothing but filler, in which case no message is appended. The growth of
    // the list tells the two cases apart, since storing returns no result.
    const bool kept = turn.conversation.messages.size() > before;
    if (kept && turn.safe_continuations < kMaxSafeContinuations) return safe_continuation(turn);
    // A stream that showed output is never replayed, even if none of it was worth keeping.
    return end_with_timeout(turn, /*output_seen=*/true);
  }
  if (turn.idle_retries < kMaxIdleRetries && budget_left(turn)) {
    const std::uint32_t retries_before = turn.idle_retries++;
    const std::uint64_t left_secs = budget_left_secs(turn);
    // Doubles with each idle retry: 200 ms, then 400 ms, and so on, less when the budget runs
    // short.
    const Duration delay = draw_on_budget(turn, kIdleRetryBase * (1u << retries_before));
    // The counter is already raised, so the first idle retry without round retries is reported as
    // attempt 2.
    turn.emit(AgentEvent::RoundRetrying{turn.idle_retries + turn.round_retries + 1,
                                        std::string(kReasonTimeout), whole_secs(delay), left_secs});
    return wait_then_retry(turn, delay);
  }
  return end_with_timeout(turn, /*output_seen=*/false);
}

TurnStep on_empty_reply(Turn& turn, const ReplyAccumulator& reply) {
  if (turn.empty_retries < kMaxEmptyRetries && budget_left(turn)) {
    const std::uint32_t retries_before = turn.empty_retries++;
    // Integer division raises the pause on every second retry: 1, 1, 2, 2, 3 seconds.
    const Duration delay = draw_on_budget(turn, std::chrono::seconds(retries_before / 2 + 1));
    turn.emit(AgentEvent::Warning{
        text::fill_text(reply.unparsable ? kEmptyRetryUnparsable : kEmptyRetry,
                        {std::to_string(whole_secs(delay)), std::to_string(turn.empty_retries),
                         std::to_string(kMaxEmptyRetries)})});
    return wait_then_retry(turn, delay);
  }
  // With no retry left, the size of the last request against this window decides whether the
  // message blames a nearly full context.
  const std::uint32_t window = turn.settings().provider->context_window();
  return fail_turn(turn,
                   empty_exhaustion_message(reply.unparsable, turn.outgoing_estimate, window,
                                            kMaxEmptyRetries, turn.advisory_given),
                   StopReason::ProviderError);
}

}  // namespace vintrel::kernel
