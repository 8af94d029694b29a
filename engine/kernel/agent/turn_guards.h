// How a turn goes on between its rounds, and how it ends when cancelled.
//
// After a tool batch two guards watch for a model that repeats itself: the tool-loop guard
// compares the batch's fingerprints (same calls, same results) with the previous batch's, and the
// repeat guard compares the calls the replies ask for, round after round. After a reply without
// tool calls the turn continues when steering input waits, when a reply cut by the output limit
// is continued automatically, when a hook offers a continuation or when the host agrees at a
// checkpoint, and otherwise ends with `Stopped`. The round cap and the cancellation step are here
// too.
//
//   if (turn.round_cap && turn.round > *turn.round_cap) {
//     if (std::optional<TurnStep> stop = on_round_cap(turn)) return *stop;
//   }
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/agent/tool_loop_state.h"
#include "engine/kernel/agent/turn.h"

namespace vintrel::kernel {

inline constexpr std::uint32_t kMaxOutputLimitContinuations = 4;

// The notice shown when a reply cut by the output limit is not continued.
[[nodiscard]] std::string_view output_limit_notice();

// What identifies the calls of one reply for the repeat guard: each call's name and raw
// arguments, in an order that does not depend on the order of the calls.
[[nodiscard]] std::string round_tool_signature(std::span<const ToolCall> calls);

// True when `next`, a reply cut by the output limit, starts the same output as `previous` again
// instead of continuing it: both have at least 64 characters after leading white space and their
// first 400 characters are equal.
[[nodiscard]] bool truncation_is_redump(std::string_view previous, std::string_view next);

// The round number went past the round cap. None: the host raised the cap and the round goes on.
[[nodiscard]] std::optional<TurnStep> on_round_cap(Turn& turn);

// A tool batch ended without ending the turn. `signature` is the reply's `round_tool_signature`,
// `fingerprints` the batch's sorted list for the tool-loop guard (empty when the batch does not
// qualify). The batch of a reply cut by the output limit counts as one of the turn's automatic
// continuations; past their limit the turn ends as a cut reply that is not continued does.
[[nodiscard]] TurnStep after_tool_batch(Turn& turn, const std::string& signature,
                                        std::vector<ToolLoopCallFingerprint> fingerprints,
                                        bool cut_by_output_limit);

// A reply without tool calls was stored; `text` is its text.
[[nodiscard]] TurnStep after_reply_without_calls(Turn& turn, std::string_view text,
                                                 bool cut_by_output_limit);

// The cancellation step: cut the conversation back (or close the unanswered calls), leave the
// interruption marker unless the turn was abandoned, emit TurnCancelled, then finish the turn
// with `Cancelled`.
void cancel_turn(Turn& turn);

}  // namespace vintrel::kernel
