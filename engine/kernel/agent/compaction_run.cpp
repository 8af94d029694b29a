#include "engine/kernel/agent/compaction_run.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "engine/kernel/agent/job.h"
#include "engine/kernel/agent/running_agent.h"
#include "engine/kernel/agent/turn_waiter.h"

namespace vintrel::kernel {
namespace {

CompactionInput compaction_input(const Conversation& conversation, const CompactionTrigger& trigger,
                                 std::uint32_t provider_window) {
  const CompactionFigures figures = compaction_figures(conversation, provider_window);
  return CompactionInput{trigger,        conversation.messages, conversation.sacred_floor(),
                         figures.window, figures.used_tokens,   figures.pressure};
}

}  // namespace

CompactionFigures compaction_figures(const Conversation& conversation,
                                     std::uint32_t provider_window) {
  CompactionFigures figures;
  const auto newest = std::find_if(conversation.messages.rbegin(), conversation.messages.rend(),
                                   [](const Message& m) { return m.role == Role::Assistant; });
  std::uint32_t recorded_window = 0;
  if (newest != conversation.messages.rend() && newest->meta) {
    figures.has_meta = true;
    figures.used_tokens = newest->meta->used_tokens;
    recorded_window = newest->meta->ctx_window;
  }
  figures.window =
      provider_window != 0 ? provider_window : std::min(recorded_window, kMaxRecordedContextWindow);
  if (figures.window != 0) {
    figures.pressure = static_cast<float>(figures.used_tokens) / static_cast<float>(figures.window);
  }
  return figures;
}

std::optional<CompactionTrigger>
RunningAgent::should_compact(const Conversation& conversation) const {
  if (!agent.compact_threshold) return std::nullopt;
  const CompactionFigures figures =
      compaction_figures(conversation, agent.provider->context_window());
  if (!figures.has_meta || figures.window == 0) return std::nullopt;
  if (figures.pressure < *agent.compact_threshold) return std::nullopt;
  return CompactionTrigger::Auto{figures.pressure};
}

std::optional<std::vector<std::size_t>>
RunningAgent::run_compaction(Conversation& conversation, const CompactionTrigger& trigger,
                             TurnWaiter* waiter) {
  const CompactionInput input =
      compaction_input(conversation, trigger, agent.provider->context_window());
  CompactionStrategy& strategy = *agent.compaction;
  if (strategy.will_summarize(input)) requests.emit(AgentEvent::CompactionStarted{trigger});

  std::optional<CompactionPlan> plan;
  if (waiter == nullptr) {
    plan = strategy.plan(input);
  } else {
    // Inside a turn the session keeps serving commands while a summary is written.
    Job<CompactionPlan> job(
        "vintrel-compact", CancellationToken(),
        [&strategy, &input](const CancellationToken&) { return strategy.plan(input); });
    // A driver that went away leaves the conversation as it is.
    if (waiter->wait(&job, std::nullopt, WaitOrder::IgnoreCancel) == Wake::Dropped) {
      return std::nullopt;
    }
    plan = job.take();
  }

  PreparedCompaction prepared = conversation.prepare_plan(*plan, input.floor);
  std::optional<SessionSnapshot> snapshot;
  if (prepared.committed && trigger.is<CompactionTrigger::Manual>()) {
    if (!prepared.messages) {
      requests.emit(AgentEvent::CompactionFailed{std::string(kNoCompactionCandidate), trigger});
      return std::nullopt;
    }
    snapshot = sync_snapshot(Conversation(*prepared.messages, prepared.epoch_after));
    if (agent.compaction_checkpoint != nullptr) {
      auto saved = agent.compaction_checkpoint->save(*snapshot);
      if (!saved) {
        requests.emit(AgentEvent::CompactionFailed{std::move(saved.error().message), trigger});
        return std::nullopt;
      }
    }
  }
  const bool committed = prepared.committed && prepared.messages.has_value();
  std::optional<std::vector<std::size_t>> origins;
  if (committed) {
    conversation.messages = std::move(*prepared.messages);
    conversation.epoch = prepared.epoch_after;
    origins = std::move(prepared.origins);
  }
  requests.emit(AgentEvent::Compacted{std::move(snapshot), trigger, prepared.epoch_after,
                                      prepared.removed, prepared.bytes_before, prepared.bytes_after,
                                      committed});
  return origins;
}

void maybe_compact(Turn& turn) {
  RunningAgent& agent = turn.agent;
  const std::optional<CompactionTrigger> trigger = agent.should_compact(turn.conversation);
  if (!trigger) return;
  const CompactionInput input =
      compaction_input(turn.conversation, *trigger, agent.agent.provider->context_window());
  bool& already = agent.agent.compaction->will_summarize(input) ? turn.compacted_summarizing
                                                                : turn.compacted_plain;
  if (already) return;
  already = true;
  (void)compact_in_turn(turn, *trigger);
}

bool compact_in_turn(Turn& turn, const CompactionTrigger& trigger) {
  const std::size_t cut = std::min(turn.cut_point, turn.conversation.messages.size());
  const std::optional<std::vector<std::size_t>> origins =
      turn.agent.run_compaction(turn.conversation, trigger, &turn.waiter);
  if (!origins) return false;
  turn.cut_point = cut_point_after_compaction(*origins, cut);
  return true;
}

std::size_t cut_point_after_compaction(std::span<const std::size_t> origins, std::size_t cut) {
  // Whatever stands for a message from before the turn stays, the turn's own messages go. The
  // summary of a range that began before the turn counts as older (it carries their content even
  // when it also covers the start of the turn); the trailer and a summary of the turn's messages
  // alone come after the cut.
  std::size_t point = 0;
  for (std::size_t at = 0; at < origins.size(); ++at) {
    if (origins[at] < cut) point = at + 1;
  }
  return point;
}

}  // namespace vintrel::kernel
