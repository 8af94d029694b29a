// Compaction runs of a session: before a turn when the context pressure says so, for the Compact
// command, and inside a round whose request would not fit the model's window.
//
// The strategy is not consulted yet: a compaction leaves the conversation exactly as it is and
// reports that (Compacted, not committed). What comes here is the run itself: announcing a
// summarising compaction, asking the strategy for a plan, storing a requested compaction through
// the checkpoint, committing it and reporting the outcome.

#include <cstddef>

#include "engine/kernel/agent/running_agent.h"

namespace vintrel::kernel {

std::optional<CompactionTrigger> RunningAgent::should_compact(const Conversation&) const {
  // Compaction by context pressure (`compact_threshold`) is decided here with the run.
  return std::nullopt;
}

void RunningAgent::run_compaction(Conversation& conversation, const CompactionTrigger& trigger) {
  std::size_t bytes = 0;
  for (const Message& message : conversation.messages) bytes += message_size(message);
  requests.emit(AgentEvent::Compacted{std::nullopt, trigger, conversation.epoch, 0, bytes, bytes,
                                      /*committed=*/false});
}

}  // namespace vintrel::kernel
