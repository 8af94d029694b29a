// What a round does when its request or its stream fails: the provider refused to open, the
// stream reported an error, the stream fell silent, or the reply came back empty.
//
// Each function decides how the turn goes on: retry the round after a wait, compact and retry
// after a context overflow, wait out a rate limit, continue once from the output an interrupted
// stream preserved, or end the turn. Every wait is a timer on the agent's clock raced against the
// turn's cancellation, and the waits before retries all draw on the turn's one retry budget
// (rate-limit waits have their own limit instead). Failures that end the turn report exactly one
// Error event, after the `on_error` hooks; output received before a break is kept through
// `RunningAgent::persist_partial_assistant`.
//
//   if (!opened) return on_open_failed(turn, std::move(opened).error());
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/kernel/agent/reply.h"
#include "engine/kernel/agent/turn.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/provider_error.h"

namespace vintrel::kernel {

// Safe continuations of an interrupted stream allowed in one turn.
inline constexpr std::uint32_t kMaxSafeContinuations = 1;
inline constexpr std::uint32_t kMaxIdleRetries = 5;
inline constexpr std::uint32_t kMaxEmptyRetries = 5;
// Rate-limit waits in a row before the turn gives up.
inline constexpr std::uint32_t kMaxRateLimitWaits = 5;
// Compactions after context-overflow refusals since the last opened stream.
inline constexpr std::uint32_t kMaxOverflowCompactions = 3;

// The notice shown once per turn when a request is about as large as the model can take; none
// when `window` is 0 or the estimate is below the usable budget.
[[nodiscard]] std::optional<std::string>
over_window_advisory(std::uint64_t estimate, std::uint32_t window, std::uint64_t usable_budget);

// The error that ends a turn after `limit` empty replies in a row.
[[nodiscard]] std::string empty_exhaustion_message(bool unparsable, std::uint64_t estimate,
                                                   std::uint32_t window, std::uint32_t limit,
                                                   bool advisory_given);

// The reason shown with a retry: an unavailable service, a rate limit, a time-out, or else the
// network.
[[nodiscard]] std::string retry_reason(const ProviderError& error);

// The seconds the service asked to wait: the error's retry-after, else the number after
// "try again in " in its message.
[[nodiscard]] std::optional<std::uint64_t> effective_retry_after(const ProviderError& error);

// True when the rate limit is a spent quota or balance, which waiting does not lift.
[[nodiscard]] bool is_terminal_rate_limit(const ProviderError& error);

// The service's own words about a rate limit: the message without its "HTTP 429: " prefix.
[[nodiscard]] std::optional<std::string> rate_limit_server_message(const ProviderError& error);

// The part of `delay` the budget still allows; none once `spent` has used it up.
[[nodiscard]] std::optional<Duration> clamp_to_budget(Duration delay, Duration spent,
                                                      Duration budget);

// The wait before retrying a retryable failure, `retries_before` retries having been made: the
// service's retry-after (at least 1 s, at most 60 s), else 3 s doubling per retry up to 30 s.
[[nodiscard]] Duration round_retry_delay(const ProviderError& error, std::uint32_t retries_before);

// `chat_stream` failed.
[[nodiscard]] TurnStep on_open_failed(Turn& turn, ProviderError error);
// The stream reported an error; `reply` is what it produced before.
[[nodiscard]] TurnStep on_stream_error(Turn& turn, const ReplyAccumulator& reply,
                                       ProviderError error);
// The stream was silent for `limit`.
[[nodiscard]] TurnStep on_idle_timeout(Turn& turn, const ReplyAccumulator& reply, Duration limit);
// The reply ended without anything in it.
[[nodiscard]] TurnStep on_empty_reply(Turn& turn, const ReplyAccumulator& reply);

}  // namespace vintrel::kernel
