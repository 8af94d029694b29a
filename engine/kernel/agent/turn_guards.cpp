#include "engine/kernel/agent/turn_guards.h"

#include <algorithm>
#include <string>

#include "engine/kernel/agent/reply.h"
#include "engine/kernel/agent/text_fill.h"
#include "engine/kernel/agent/turn_loop.h"

namespace vintrel::kernel {
namespace {

// {} the round cap.
constexpr std::string_view kMaxRoundsReached = "max rounds ({}) reached";
constexpr std::string_view kCancelledResult = "(cancelled)";

}  // namespace

TurnStep on_round_cap(Turn& turn) {
  // With host checkpoints the host is asked first whether to raise the cap; that comes with the
  // checkpoints themselves.
  return fail_turn(turn, fill_text(kMaxRoundsReached, {std::to_string(*turn.round_cap)}),
                   StopReason::MaxRounds);
}

TurnStep after_tool_batch(Turn&, std::vector<ToolLoopCallFingerprint>) {
  // The tool-loop guard and the repeat guard decide here once they exist.
  return TurnStep::next_round();
}

TurnStep after_reply_without_calls(Turn& turn, bool) {
  if (turn.tool_loop != nullptr) turn.tool_loop->reset();
  turn.repeat_guard.reset();
  // The user's message waiting in the queue is answered in another round of this turn.
  if (turn.steering->size() > 0) return TurnStep::next_round();
  // Automatic continuation of a reply cut by the output limit, continuations offered by the
  // hooks and the output-truncation checkpoint come before the turn stops.
  return TurnStep::finish(StopReason::Stopped);
}

void cancel_turn(Turn& turn) {
  std::vector<Message>& messages = turn.conversation.messages;
  const std::size_t start = std::min(turn.start_count, messages.size());
  const bool produced = std::any_of(
      messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end(),
      [](const Message& m) { return m.role == Role::Assistant || m.role == Role::Tool; });
  if (!produced || !turn.settings().keep_partial_on_cancel) {
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end());
  } else {
    close_unanswered_calls(turn.conversation, kCancelledResult);
  }
  if (!turn.abandon->load()) turn.conversation.push(Message::user_interruption());
  turn.emit(AgentEvent::TurnCancelled{});
  finish_turn(turn, StopReason::Cancelled);
}

}  // namespace vintrel::kernel
