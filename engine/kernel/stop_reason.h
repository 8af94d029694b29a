// Why a turn ended: every turn of an agent ends with exactly one `StopReason`, reported in its
// `AgentEvent::TurnComplete` and handed to the lifecycle hooks.
//
//   if (reason == StopReason::MaxRounds) log::line("host", stop_reason_name(reason));
#pragma once

#include <cstdint>
#include <string_view>

namespace vintrel::kernel {

// Why a turn ended. The names printed for a reason are the enumerators' names exactly.
enum class StopReason : std::uint8_t {
  Stopped = 0,
  MaxRounds = 1,
  MaxContinuations = 2,
  RepeatLoop = 3,
  ToolLoopDetected = 4,
  ProviderError = 5,
  InternalError = 6,
  Timeout = 7,
  Cancelled = 8,
  PromptRejected = 9,
  PolicyDenied = 10,
  RateLimited = 11,
  StoppedByPolicy = 12,
  RunawayFuse = 13,
  InvariantViolated = 14,
};

// "Stopped", "MaxRounds", ...
[[nodiscard]] std::string_view stop_reason_name(StopReason reason);

}  // namespace vintrel::kernel
