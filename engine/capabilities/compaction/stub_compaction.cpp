/*
 * Plans how to shrink the stretch from the floor up to the recent part: one pass picks the tool
 * outputs to stub, and the same boundary then limits which reasoning is stripped. The messages
 * themselves are only read; the plan names them by index.
 */
#include "engine/capabilities/compaction/stub_compaction.h"

#include <algorithm>

#include "engine/capabilities/compaction/boundaries.h"

namespace vintrel::compaction {
namespace {

using kernel::Message;
using kernel::Role;

bool is_read_tool(std::string_view name) {
  return name == "read_file" || name == "use_skill";
}

}  // namespace

kernel::CompactionPlan StubCompaction::plan(const kernel::CompactionInput& input) {
  const std::span<const Message> messages = input.messages;
  const std::size_t budget = keep_recent_tokens.value_or(keep_budget(input.context_window));
  const std::size_t boundary =
      recent_keep_boundary(messages, budget, input.floor, token_counter.get());
  if (boundary <= input.floor) return {};

  kernel::CompactionPlan plan;
  // Names are gathered from the whole conversation, so a result above the floor can still find a
  // call made below it.
  const ToolNames names = tool_names_by_call_id(messages);
  for (std::size_t i = input.floor; i < std::min(boundary, messages.size()); ++i) {
    const Message& message = messages[i];
    if (message.role != Role::Tool || message.text.size() <= kStubMinOutputBytes) continue;
    const std::string_view name = tool_result_name(names, message);
    if (preserve_reads && is_read_tool(name)) continue;
    plan.stub_rewrites.emplace_back(
        i, kernel::build_compact_stub(name, message.text, !message.is_error));
  }
  plan.strip_reasoning = reasoning_indices(messages, input.floor, boundary);
  return plan;
}

}  // namespace vintrel::compaction
