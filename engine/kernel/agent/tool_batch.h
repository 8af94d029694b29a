// The tool batch of a round: every call of a reply, answered in call order with one tool result
// each, before the next round.
//
// The batch plans every call in the order the model gave them, on the turn's side: a repeated
// call id gets no result, and calls of a reply cut by the output limit, calls after a policy
// stop, duplicates of a call already planned (same tool, same canonical arguments), calls of
// tools that are not mounted and calls a middleware denies are answered without running. The
// other calls run on threads of their own (tool_call.h), parallel-safe ones side by side up to
// the concurrency limit, every other one alone. Once all are done the results are handled one
// after another in call order: the middleware `after` chain, the size cap, the bookkeeping of
// confirmed results (for a round replayed after a stream interruption) and of fingerprints (for
// the tool-loop guard), the result event and the tool message. A batch of two or more distinct
// calls is announced with ToolBatchStarted and closed with ToolBatchCompleted.
//
//   if (!reply.tool_calls.empty()) return run_tool_batch(turn, calls, cut_by_output_limit);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/kernel/agent/turn.h"
#include "engine/kernel/message.h"
#include "engine/kernel/tool.h"

namespace vintrel::kernel {

inline constexpr std::size_t kDefaultMaxParallelTools = 4;
inline constexpr std::size_t kMaxParallelToolsCeiling = 256;
// What the turn keeps for replays after a stream interruption, at most.
inline constexpr std::size_t kReplayCacheMaxResults = 128;
inline constexpr std::uint64_t kReplayCacheMaxBytes = 8388608;

[[nodiscard]] TurnStep run_tool_batch(Turn& turn, const std::vector<ToolCall>& calls,
                                      bool cut_by_output_limit);

// VINTREL_MAX_PARALLEL_TOOLS as an unsigned decimal number (a leading "+" allowed); 4 when it is
// unset, not such a number, or 0.
[[nodiscard]] std::size_t env_max_parallel_tools();

// How many calls of a batch may run at once: the agent's limit, else the environment's; at least
// 1 and at most 256.
[[nodiscard]] std::size_t batch_parallel_limit(std::optional<std::size_t> max_parallel_tools);

// Keeps the head and the tail of a text longer than `cap` bytes (0: no cap) around a marker
// saying how much was left out; never splits a character.
void cap_tool_result(ToolResult& result, std::uint64_t cap);

// True when the turn may keep `batch` beside the results it confirmed already: at most 128
// results and 8 MiB of canonical arguments and result text in all.
[[nodiscard]] bool fits_replay_cache(const std::vector<ConfirmedToolResult>& kept,
                                     const std::vector<ConfirmedToolResult>& batch);

}  // namespace vintrel::kernel
