#include "engine/kernel/agent/round_recovery.h"

#include <string>
#include <utility>

#include "engine/kernel/agent/text_fill.h"

namespace vintrel::kernel {
namespace {

// {} the estimate in thousands of tokens, then the window in thousands.
constexpr std::string_view kOverWindowAdvisory =
    "请求约 {}K tokens 接近当前模型可用上限（窗口约 "
    "{}K，需为回复预留空间）：请精简输入或换用更大窗口的模型。";
// {} the number of empty replies (then, for the last one, the estimate and the window in
// thousands of tokens).
constexpr std::string_view kEmptyUnparsable =
    "模型连续 {} 次返回无法解析的响应（上游偶发）。可直接重试，或稍后再试。";
constexpr std::string_view kEmptyNotWindow =
    "模型连续 {} 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。";
constexpr std::string_view kEmptyNearWindowAdvised =
    "模型连续 {} 次返回空响应。如开头所述，本次请求已超过模型上下文窗口——请精简输入或 /compact "
    "后重试。";
constexpr std::string_view kEmptyNearWindow =
    "模型连续 {} 次返回空响应。当前请求约 {}K tokens，已接近或超过模型上下文窗口（约 "
    "{}K），很可能是请求过大所致。建议 /compact 或精简输入后重试。";

constexpr std::string_view kTimeoutAfterSafeContinuation =
    "stream timed out again after one safe continuation; current progress was preserved; send "
    "'continue' to resume";
constexpr std::string_view kTimeoutAfterPartial =
    "stream timeout after partial response; to avoid duplicate output or tool execution, the "
    "request was not replayed; partial response preserved";
constexpr std::string_view kTimeoutBeforeOutput = "stream timeout after automatic reconnects";

constexpr std::string_view kStreamIdleTimeoutCode = "stream_idle_timeout";

// `on_error`, then an Error event carrying the provider's fields, then the finishing step.
TurnStep fail_with_provider_error(Turn& turn, ProviderError error, StopReason reason) {
  turn.hooks().on_error(error.message);
  turn.emit(AgentEvent::Error{std::move(error.message), std::move(error.code), error.http_status,
                              /*in_turn=*/true, error.retryable});
  return TurnStep::finish(reason);
}

void persist_partial(Turn& turn, const ReplyAccumulator& reply) {
  RunningAgent::persist_partial_assistant(turn.conversation, reply.text, reply.reasoning,
                                          reply.reasoning_blocks, reply.tool_calls, reply.hidden);
}

}  // namespace

std::optional<std::string> over_window_advisory(std::uint64_t estimate, std::uint32_t window,
                                                std::uint64_t usable_budget) {
  if (window == 0 || estimate < usable_budget) return std::nullopt;
  return fill_text(kOverWindowAdvisory,
                   {std::to_string(estimate / 1000), std::to_string(window / 1000)});
}

std::string empty_exhaustion_message(bool unparsable, std::uint64_t estimate, std::uint32_t window,
                                     std::uint32_t empty_replies, bool advisory_given) {
  const std::string count = std::to_string(empty_replies);
  if (unparsable) return fill_text(kEmptyUnparsable, {count});
  if (window == 0 || estimate * 10 < static_cast<std::uint64_t>(window) * 9) {
    return fill_text(kEmptyNotWindow, {count});
  }
  if (advisory_given) return fill_text(kEmptyNearWindowAdvised, {count});
  return fill_text(kEmptyNearWindow,
                   {count, std::to_string(estimate / 1000), std::to_string(window / 1000)});
}

TurnStep on_open_failed(Turn& turn, ProviderError error) {
  // Compacting after a context overflow, the rate-limit procedure and the back-off retries of
  // retryable failures go before this: what is left ends the turn.
  return fail_with_provider_error(turn, std::move(error), StopReason::ProviderError);
}

TurnStep on_stream_error(Turn& turn, const ReplyAccumulator& reply, ProviderError error) {
  // A rate limit inside the stream takes the rate-limit procedure, and an interruption after
  // visible text may be continued once; both go before this.
  if (reply.output_seen) persist_partial(turn, reply);
  const StopReason reason =
      error.code == kStreamIdleTimeoutCode ? StopReason::Timeout : StopReason::ProviderError;
  return fail_with_provider_error(turn, std::move(error), reason);
}

TurnStep on_idle_timeout(Turn& turn, const ReplyAccumulator& reply, Duration limit) {
  turn.retry_wait_spent += limit;
  // Reconnects of a stream that stayed silent from the start, and the safe continuation of one
  // that fell silent after output, go before this.
  if (reply.output_seen) persist_partial(turn, reply);
  std::string_view message = kTimeoutBeforeOutput;
  if (turn.safe_continuations > 0) {
    message = kTimeoutAfterSafeContinuation;
  } else if (reply.output_seen) {
    message = kTimeoutAfterPartial;
  }
  return fail_turn(turn, std::string(message), StopReason::Timeout);
}

TurnStep on_empty_reply(Turn& turn, const ReplyAccumulator& reply) {
  // Retries of empty replies, with their waits, go before this; this reply is the last of the
  // `empty_retries + 1` empty ones in a row.
  const std::uint32_t window = turn.settings().provider->context_window();
  return fail_turn(turn,
                   empty_exhaustion_message(reply.unparsable, turn.outgoing_estimate, window,
                                            turn.empty_retries + 1, turn.advisory_given),
                   StopReason::ProviderError);
}

}  // namespace vintrel::kernel
