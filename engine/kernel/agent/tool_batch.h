// The tool batch of a round: every call of a reply, answered in call order with one tool result
// each, before the next round.
//
// What runs now is the simplest sound form of a batch: calls one after another, each through the
// middleware `before` chain and then the tool, on its own thread while the session keeps serving
// commands (so an approval asked by a middleware or a tool can be answered). Calls with a repeated
// id get no result; calls of a reply cut by the output limit, of tools that are not mounted, and
// calls denied by a middleware are answered without running. Still to come: the batch events,
// duplicate detection, parallel-safe calls side by side under the concurrency limit, the
// middleware `after` chain, the result cap, confirmed results for replays and the fingerprints
// of the repeated-call detector.
//
//   if (!reply.tool_calls.empty()) return run_tool_batch(turn, calls, cut_by_output_limit);
#pragma once

#include <vector>

#include "engine/kernel/agent/turn.h"
#include "engine/kernel/message.h"

namespace vintrel::kernel {

[[nodiscard]] TurnStep run_tool_batch(Turn& turn, const std::vector<ToolCall>& calls,
                                      bool cut_by_output_limit);

}  // namespace vintrel::kernel
