// Compaction runs of a session: before a turn when the context pressure says so, for the Compact
// command, and inside a turn (a request that would not fit the model's window, and the automatic
// check at the turn's continuations).
//
// A run builds the strategy's input from the newest reply's figures, announces a compaction that
// asks a model for a summary, asks the strategy for a plan and prepares it. A compaction the host
// asked for (`Manual`) is stored through the checkpoint before it is committed, so a session that
// is resumed later never finds a conversation the host does not know about; when storing fails the
// conversation stays as it was. Every run ends with exactly one Compacted or CompactionFailed.
//
//   if (auto trigger = agent.should_compact(conversation)) agent.run_compaction(conversation,
//   *trigger); maybe_compact(turn);  // inside a turn: at most once per kind (summarising or not)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/kernel/agent/turn.h"
#include "engine/kernel/conversation.h"

namespace vintrel::kernel {

// Without a window from the provider, the window recorded with the newest reply counts, up to this.
inline constexpr std::uint32_t kMaxRecordedContextWindow = 128000;

inline constexpr std::string_view kNoCompactionCandidate =
    "committed compaction did not produce a candidate";

// The figures compaction is decided on, from the newest assistant message.
struct CompactionFigures {
  bool has_meta = false;  // the newest assistant message exists and has metadata
  std::uint32_t window = 0;
  std::uint32_t used_tokens = 0;
  float pressure = 0.0f;  // used / window; 0 when the window is 0
};

// `provider_window` is the provider's context window (0: unknown).
[[nodiscard]] CompactionFigures compaction_figures(const Conversation& conversation,
                                                   std::uint32_t provider_window);

// The in-turn automatic check: compacts when `should_compact` says so, unless a compaction of the
// same kind (summarising or not) already ran in this turn.
void maybe_compact(Turn& turn);

// A compaction run inside a turn. When it commits, the turn's cut-back point moves to where the
// turn's own messages now begin, so a cancellation afterwards never removes what came before.
// True when it changed the conversation (a committed compaction always makes it smaller): one
// that changed nothing would change nothing again, so callers do not repeat it.
bool compact_in_turn(Turn& turn, const CompactionTrigger& trigger);

// Where a turn whose own messages began at `cut` in the old list cuts back to in the compacted
// one, given the compaction's `origins` (`PreparedCompaction::origins`): one past the last message
// that stands for a message from before the turn. Nothing older is ever cut away, and all of the
// turn's messages that survived (rewritten or not) lie beyond the point; when the compaction
// summarised older messages together with the start of the turn, the point is just after the
// summary.
[[nodiscard]] std::size_t cut_point_after_compaction(std::span<const std::size_t> origins,
                                                     std::size_t cut);

}  // namespace vintrel::kernel
