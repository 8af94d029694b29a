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
void compact_in_turn(Turn& turn, const CompactionTrigger& trigger);

// Where the messages a turn added begin in `compacted`, given `added`, the messages the turn had
// added before the compaction. Those of them still at the end of `compacted` count; a message the
// compaction removed or rewrote ends the match, so the point never moves before what the turn
// added.
[[nodiscard]] std::size_t cut_point_after_compaction(std::span<const Message> added,
                                                     std::span<const Message> compacted);

}  // namespace vintrel::kernel
