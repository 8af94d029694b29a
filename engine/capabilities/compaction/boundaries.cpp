/*
 * Decides where the untouched recent part of a conversation begins and provides lookups for
 * reasoning and tool names. The keep budget feeds the boundary search, which walks back over whole
 * turns; the splitting variant starts from that result and cuts inside the newest turn only when
 * it is over budget. Positions are indices into the message list passed in, so they go stale when
 * it changes.
 */
#include "engine/capabilities/compaction/boundaries.h"

#include <algorithm>

namespace vintrel::compaction {
namespace {

using kernel::Message;
using kernel::Role;

constexpr std::size_t kMinKeepTokens = 8000;
constexpr std::size_t kMaxKeepTokens = 256000;
constexpr std::string_view kUnknownToolName = "tool";

std::size_t tokens_between(std::span<const Message> messages, std::size_t from, std::size_t to,
                           const TokenCounter* counter) {
  std::size_t sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += count_tokens(counter, messages[i]);
  return sum;
}

}  // namespace

// The order of the limits matters, as half the window must override the minimum. A window of
// 20,000 gives 5,000, raised to 8,000; a window of 8,000 gives 2,000, raised to 8,000, then cut to
// 4,000.
std::size_t keep_budget(std::uint32_t context_window) {
  const std::size_t window = context_window;
  std::size_t budget = std::max(window / 4, kMinKeepTokens);
  budget = std::min(budget, window / 2);
  return std::min(budget, kMaxKeepTokens);
}

std::vector<std::size_t> turn_starts(std::span<const Message> messages) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == Role::User && !messages[i].synthetic) starts.push_back(i);
  }
  return starts;
}

std::size_t recent_keep_boundary(std::span<const Message> messages, std::size_t budget,
                                 std::size_t floor, const TokenCounter* counter) {
  const std::vector<std::size_t> starts = turn_starts(messages);
  if (starts.empty()) return floor;

  std::size_t boundary = starts.back();
  std::size_t sum = tokens_between(messages, boundary, messages.size(), counter);
  // With turns of 3,000, 4,000 and 5,000 tokens and a budget of 10,000, the sum goes 5,000, 9,000,
  // 12,000, so the boundary stays at the middle turn. With a single turn the loop does not run.
  for (std::size_t k = starts.size() - 1; k-- > 0;) {
    const std::size_t start = starts[k];
    if (start < floor) break;
    sum += tokens_between(messages, start, starts[k + 1], counter);
    if (sum > budget) break;
    boundary = start;
  }
  return std::max(boundary, floor);
}

std::size_t recent_keep_boundary_splitting(std::span<const Message> messages, std::size_t budget,
                                           std::size_t floor, const TokenCounter* counter) {
  const std::size_t n = messages.size();
  const std::size_t whole = recent_keep_boundary(messages, budget, floor, counter);
  // Without a turn the user typed there is nothing to cut into: the floor stands.
  if (turn_starts(messages).empty()) return whole;
  if (whole >= n || tokens_between(messages, whole, n, counter) <= budget) return whole;

  // The last message is taken whatever its size, then earlier ones while they fit. For messages of
  // 1,000, 6,000, 3,000 and 2,000 tokens and a budget of 8,000, the cut lands on the third.
  std::size_t cut = n - 1;
  std::size_t sum = count_tokens(counter, messages[cut]);
  while (cut > whole) {
    const std::size_t next = sum + count_tokens(counter, messages[cut - 1]);
    if (next > budget) break;
    sum = next;
    --cut;
  }

  // A kept tool result without its call would be an orphan the pairing repair throws away.
  std::size_t result = cut;
  while (result < n && messages[result].role == Role::Tool) ++result;
  // Only tool results followed the cut, so the message before their run is kept with them, even
  // over budget. With results at 8 and 9 of 10 messages, the boundary becomes 7. If the run
  // reaches down to the floor, n is returned and nothing is kept.
  if (result == n) {
    std::size_t last = n;
    while (last > floor && messages[last - 1].role == Role::Tool) --last;
    result = last > floor ? last - 1 : n;
  }
  return std::clamp(result, floor, n);
}

std::vector<std::size_t> reasoning_indices(std::span<const Message> messages, std::size_t from,
                                           std::size_t to) {
  std::vector<std::size_t> indices;
  for (std::size_t i = from; i < std::min(to, messages.size()); ++i) {
    const Message& message = messages[i];
    if (message.role != Role::Assistant) continue;
    const bool has_text = message.reasoning.has_value() && !message.reasoning->empty();
    if (has_text || !message.reasoning_blocks.empty()) indices.push_back(i);
  }
  return indices;
}

ToolNames tool_names_by_call_id(std::span<const Message> messages) {
  ToolNames names;
  for (const Message& message : messages) {
    if (message.role != Role::Assistant) continue;
    for (const kernel::ToolCall& call : message.tool_calls) names[call.id] = call.name;
  }
  return names;
}

// The view points into `names` or at a constant, so `names` must outlive it.
std::string_view tool_result_name(const ToolNames& names, const Message& result) {
  if (!result.tool_call_id) return kUnknownToolName;
  const auto found = names.find(*result.tool_call_id);
  return found != names.end() ? std::string_view(found->second) : kUnknownToolName;
}

}  // namespace vintrel::compaction
