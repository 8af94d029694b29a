// Boundaries of a compaction: how much of the recent conversation stays untouched, and the small
// lookups every strategy shares.
//
// A conversation is read as turns: each message the user typed (a user message that is not
// synthetic) starts one, and it runs to the next. The recent part that stays is made of whole
// turns, newest first, for as long as they fit a token budget; the newest turn always stays.
// Nothing below the floor (the system prompt and the opening task) is ever counted as compactable.
//
//   std::size_t budget = keep_budget(input.context_window);
//   std::size_t keep_from = recent_keep_boundary(input.messages, budget, input.floor, counter);
//   // messages [input.floor, keep_from) may be stubbed, stripped or summarised
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/capabilities/compaction/token_counter.h"
#include "engine/kernel/message.h"

namespace vintrel::compaction {

// The recent part's token budget for a context window: a quarter of it, at least 8,000, but never
// more than half the window nor more than 256,000 (so a window of 0 keeps nothing).
[[nodiscard]] std::size_t keep_budget(std::uint32_t context_window);

// The indices of the messages the user typed, oldest first.
[[nodiscard]] std::vector<std::size_t> turn_starts(std::span<const kernel::Message> messages);

// The index from which whole recent turns stay untouched under `budget`; the newest turn stays
// whatever its size. Never below `floor`; `floor` itself when the conversation has no turn.
[[nodiscard]] std::size_t recent_keep_boundary(std::span<const kernel::Message> messages,
                                               std::size_t budget, std::size_t floor,
                                               const TokenCounter* counter);

// As `recent_keep_boundary`, but cuts into the newest turn when that turn alone is over the
// budget. The part that stays never begins with a tool result, so no result loses its call.
[[nodiscard]] std::size_t recent_keep_boundary_splitting(std::span<const kernel::Message> messages,
                                                         std::size_t budget, std::size_t floor,
                                                         const TokenCounter* counter);

// The indices in [from, to) of assistant messages that carry reasoning text or blocks.
[[nodiscard]] std::vector<std::size_t> reasoning_indices(std::span<const kernel::Message> messages,
                                                         std::size_t from, std::size_t to);

// Tool name by tool-call id, from every assistant message's calls (a later call wins).
using ToolNames = std::unordered_map<std::string, std::string>;
[[nodiscard]] ToolNames tool_names_by_call_id(std::span<const kernel::Message> messages);

// The name of the tool that produced `result`: "tool" when its call is unknown.
[[nodiscard]] std::string_view tool_result_name(const ToolNames& names,
                                                const kernel::Message& result);

}  // namespace vintrel::compaction
