// The turn loop's frame: the start of a turn, the steps of a round up to the opening of the
// provider stream, and the finishing step every turn ends with.
//
// `RunningAgent::run_turn` (declared with the agent) drives it: turn start, then rounds until a
// step says to finish, cancel or drop the turn. What follows the provider call is the reading of
// the reply (stream_consumer.h), the tool batch (tool_batch.h) and the decisions of
// round_recovery.h and turn_guards.h.
//
//   RequestBudget budget = request_budget(provider.context_window(), pressure.ctx_window,
//                                         options.max_output_tokens);
//   if (estimate >= budget.usable) ...  // compact before sending
#pragma once

#include <cstdint>
#include <optional>

#include "engine/kernel/agent/turn.h"

namespace vintrel::kernel {

// The context window a request is measured against, the room kept for the reply, and what is left
// for the request itself.
struct RequestBudget {
  std::uint32_t window = 0;
  std::uint64_t reserve = 0;
  std::uint64_t usable = 0;

  friend bool operator==(const RequestBudget&, const RequestBudget&) = default;
};

// `provider_window` is the provider's context window (0: unknown), `newest_window` the window
// recorded with the newest reply, used when the provider does not know its own.
[[nodiscard]] RequestBudget request_budget(std::uint32_t provider_window,
                                           std::uint32_t newest_window,
                                           std::optional<std::uint32_t> max_output_tokens);

// `turn_complete`, then the TurnComplete event.
void finish_turn(Turn& turn, StopReason reason);

}  // namespace vintrel::kernel
