// What a round does when its request or its stream fails: the provider refused to open, the
// stream reported an error, the stream fell silent, or the reply came back empty.
//
// Each function decides how the turn goes on. Failures that end the turn report exactly one Error
// event, after the `on_error` hooks; output received before a break is kept through
// `RunningAgent::persist_partial_assistant`. Retrying the round is decided here too, on the
// turn's retry budget: compacting and retrying after a context overflow, the rate-limit
// procedure, the back-off retries of retryable failures, reconnecting a silent stream, the one
// safe continuation after an interrupted reply, and retries of empty replies. Until those exist,
// every failure takes the branch that ends the turn.
//
//   if (!opened) return on_open_failed(turn, std::move(opened).error());
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/kernel/agent/reply.h"
#include "engine/kernel/agent/turn.h"
#include "engine/kernel/provider_error.h"

namespace vintrel::kernel {

// The notice shown once per turn when a request is about as large as the model can take; none
// when `window` is 0 or the estimate is below the usable budget.
[[nodiscard]] std::optional<std::string>
over_window_advisory(std::uint64_t estimate, std::uint32_t window, std::uint64_t usable_budget);

// The error that ends a turn after `empty_replies` empty replies in a row.
[[nodiscard]] std::string empty_exhaustion_message(bool unparsable, std::uint64_t estimate,
                                                   std::uint32_t window,
                                                   std::uint32_t empty_replies,
                                                   bool advisory_given);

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
