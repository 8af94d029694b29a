// Turn: the state of one running turn, shared by the round frame (turn_loop.cpp), the reading of
// each reply (stream_consumer.cpp), the tool batches (tool_batch.cpp), the round recoveries
// (round_recovery.cpp) and the guards that decide how the turn goes on (turn_guards.cpp).
//
// Every step of a round says how the turn goes on with a `TurnStep`:
//
//   TurnStep step = consume_reply(turn, options);
//   if (step.kind == TurnStep::Kind::Finish) return finish_turn(turn, step.reason);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/agent/running_agent.h"
#include "engine/kernel/agent/tool_call.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/event.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/message.h"
#include "engine/kernel/tool.h"

namespace vintrel::kernel {

// How the turn goes on after a step.
struct TurnStep {
  enum class Kind : std::uint8_t {
    NextRound,   // start the next round
    RetryRound,  // run the same round again (it keeps its number)
    Finish,      // finish the turn with `reason`
    Cancel,      // the cancellation step, then finish with `Cancelled`
    Drop,        // the command channel closed: return at once, emitting nothing more
  };

  Kind kind = Kind::NextRound;
  StopReason reason = StopReason::Stopped;

  static TurnStep next_round() { return {Kind::NextRound, StopReason::Stopped}; }
  static TurnStep retry_round() { return {Kind::RetryRound, StopReason::Stopped}; }
  static TurnStep finish(StopReason reason) { return {Kind::Finish, reason}; }
  static TurnStep cancel() { return {Kind::Cancel, StopReason::Cancelled}; }
  static TurnStep drop() { return {Kind::Drop, StopReason::Stopped}; }
};

// The guard against a model that issues the same calls round after round.
struct RepeatGuard {
  std::optional<std::string> signature;
  std::uint32_t count = 0;
  bool nudge_given = false;

  void reset() { *this = RepeatGuard{}; }
};

struct Turn {
  Turn(RunningAgent& agent, TurnInputs inputs)
      : agent(agent), conversation(inputs.conversation), cancel(std::move(inputs.cancel)),
        abandon(std::move(inputs.abandon)), cut_point(inputs.start_count),
        steering(std::move(inputs.steering)), tool_loop(inputs.tool_loop), waiter(inputs.waiter),
        keep_turn(std::move(inputs.keep_turn)), round_cap(agent.agent.max_rounds) {}

  void emit(AgentEvent event) const { agent.requests.emit(std::move(event)); }
  [[nodiscard]] const Agent& settings() const { return agent.agent; }
  [[nodiscard]] LifecycleHooks& hooks() const { return *agent.agent.hooks; }

  RunningAgent& agent;
  Conversation& conversation;
  const CancellationToken cancel;
  const std::shared_ptr<std::atomic<bool>> abandon;
  // Where a cancelled turn cuts the conversation back to: the message count before the turn's
  // prompt, moved by every compaction of the turn so that what lies before it stands for the
  // messages from before the turn and what lies from it on is the turn's own.
  std::size_t cut_point;
  const std::shared_ptr<SteeringQueue> steering;
  ToolLoopState* const tool_loop;
  TurnWaiter& waiter;
  // Null when nothing can ask for it.
  const std::shared_ptr<std::atomic<bool>> keep_turn;

  std::uint64_t turn_id = 0;
  std::uint32_t round = 0;
  // Starts as `max_rounds`; a host checkpoint may raise it.
  std::optional<std::uint32_t> round_cap;
  // Taken once at turn start: tools mounted or unmounted meanwhile count from the next turn.
  std::shared_ptr<const MountedToolsSnapshot> tools;
  std::uint32_t continuations_used = 0;
  std::uint32_t output_limit_continuations = 0;
  Duration retry_wait_spent{0};
  std::uint32_t round_retries = 0;
  std::uint32_t idle_retries = 0;
  std::uint32_t empty_retries = 0;
  std::uint32_t rate_limit_waits = 0;
  std::uint32_t safe_continuations = 0;
  // Compactions after the provider refused a request as too long, since the last opened stream.
  std::uint32_t overflow_compactions = 0;
  bool advisory_given = false;
  bool image_notice_given = false;
  // How the round after an accepted typed continuation runs; cleared once its reply is stored.
  std::optional<RoundMode> round_mode;
  std::vector<ConfirmedToolResult> confirmed_results;
  bool last_batch_confirmed = false;
  // Set by a stream recovery that followed a batch whose results were all confirmed: from then on
  // a call identical to a confirmed one gets the stored result instead of running again.
  bool replay_confirmed = false;
  RepeatGuard repeat_guard;
  std::optional<std::string> previous_cut_text;
  // The two "already compacted" flags of the in-turn automatic compaction check.
  bool compacted_summarizing = false;
  bool compacted_plain = false;

  // The current round.
  RoundContext round_context;
  std::uint64_t round_start_ms = 0;
  std::uint64_t request_start_ms = 0;
  // The messages sent with this round's request and their token estimate.
  std::vector<Message> outgoing;
  std::uint64_t outgoing_estimate = 0;
};

// The error that ends the turn: `on_error`, then the Error event, then the finishing step.
TurnStep fail_turn(Turn& turn, std::string message, StopReason reason);

// Sum of the token estimates of `messages`.
[[nodiscard]] std::uint64_t estimate_tokens(std::span<const Message> messages);

}  // namespace vintrel::kernel
