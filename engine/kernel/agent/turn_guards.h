// How a turn goes on between its rounds, and how it ends when cancelled.
//
// After a tool batch the guards against a model that repeats itself run; after a reply without
// tool calls the turn continues when steering input waits, when a reply cut by the output limit
// is continued automatically, when a hook offers a continuation or when the host agrees at a
// checkpoint, and otherwise ends with `Stopped`. The round cap and the cancellation step are here
// too. The repeat guards, the continuations and the host checkpoints are not in place yet: a
// batch always leads to the next round, a reply without calls ends the turn unless steering input
// waits, and the round cap stops the turn without asking the host.
//
//   if (turn.round_cap && turn.round > *turn.round_cap) return on_round_cap(turn);
#pragma once

#include <vector>

#include "engine/kernel/agent/tool_loop_state.h"
#include "engine/kernel/agent/turn.h"

namespace vintrel::kernel {

// The round number went past the round cap.
[[nodiscard]] TurnStep on_round_cap(Turn& turn);

// A tool batch ended without ending the turn. `fingerprints` is the batch's sorted list for the
// tool-loop guard; empty when the batch does not qualify.
[[nodiscard]] TurnStep after_tool_batch(Turn& turn,
                                        std::vector<ToolLoopCallFingerprint> fingerprints);

// A reply without tool calls was stored.
[[nodiscard]] TurnStep after_reply_without_calls(Turn& turn, bool cut_by_output_limit);

// The cancellation step: cut the conversation back (or close the unanswered calls), leave the
// interruption marker unless the turn was abandoned, emit TurnCancelled, then finish the turn
// with `Cancelled`.
void cancel_turn(Turn& turn);

}  // namespace vintrel::kernel
